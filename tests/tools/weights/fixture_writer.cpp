/*
 * Turns a list of described tensors into burnpack or safetensors data, either as one buffer or as
 * a sparse file. Both formats go through the same steps: lay_out gives each tensor a range in the
 * data section, a format-specific prefix function writes those ranges into its header, and the
 * data follows. The prefix must be built after the layout because it records the offsets, and its
 * length decides where the data section begins in the file. The *_bytes functions expand the
 * layout into a full buffer, while the write_* functions leave zeros out. The CBOR encoder and
 * assemble_burnpack sit below this and check nothing, so malformed files can be built from them
 * too.
 */
#include "fixture_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "weights/burnpack.h"
#include "weights/safetensors.h"

namespace velkor::weights::fixtures {

namespace {

// Advances the caller's state by a fixed step and mixes a copy of it into the result, so one seed
// always gives one sequence and successive calls continue it.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The index counts elements of T, not bytes, so callers must cast the value to the exact stored
// width first. The buffer must already hold element i, and memcpy writes it in host byte order.
template <typename T>
void put(std::vector<std::byte>& out, size_t i, T v) {
  std::memcpy(out.data() + i * sizeof(T), &v, sizeof(T));
}

}  // namespace

uint16_t f32_to_bf16_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  // Plain truncation could turn a NaN into infinity: 0x7F800001 >> 16 is 0x7F80. Setting 0x40
  // keeps the fraction non-zero and gives 0x7FC0.
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x40);  // quiet NaN
  // Adding 0x7FFF, plus one when the lowest kept bit is odd, settles ties towards even. 0x3F808000
  // becomes 0x3F80, while 0x3F818000 becomes 0x3F82. A carry may run into the exponent, so the
  // largest finite float becomes infinity.
  uint32_t rounding = 0x7FFFu + ((x >> 16) & 1u);
  return static_cast<uint16_t>((x + rounding) >> 16);
}

uint16_t f32_to_f16_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t ax = x & 0x7FFFFFFFu;
  // The NaN payload is dropped and just the sign is kept.
  if (ax > 0x7F800000u) return sign | 0x7E00u;
  // 65520 lies halfway between 65504, the largest finite half, and 65536. The tie goes to
  // infinity, so the normal path below cannot overflow.
  if (ax >= 0x477FF000u) return sign | 0x7C00u;  // rounds to infinity (>= 65520)
  // 0x38800000 is 2^-14, the smallest normal half.
  if (ax < 0x38800000u) {
    // Result is subnormal or zero: scale to units of 2^-24 and round to nearest even.
    float a;
    std::memcpy(&a, &ax, 4);
    float scaled = a * 16777216.0f;  // exact (power of two)
    // nearbyint follows the current rounding mode, which is nearest-even by default: 2^-25 scales
    // to 0.5 and gives 0, 3 * 2^-25 scales to 1.5 and gives 2. A result of 1024 is 0x0400, which
    // is already the correct encoding of the smallest normal half.
    uint32_t q = static_cast<uint32_t>(std::nearbyint(scaled));
    return sign | static_cast<uint16_t>(q);
  }
  uint32_t mant = ax & 0x7FFFFFu;
  // Changes the exponent bias from 127 to 15. For 1.0f the stored 127 becomes 15, and h below
  // becomes 0x3C00.
  uint32_t exp = (ax >> 23) - 112;
  uint32_t h = (exp << 10) | (mant >> 13);
  uint32_t rem = mant & 0x1FFFu;
  // rem holds the 13 dropped bits and 0x1000 is exactly half of a unit. If the mantissa is full,
  // the increment carries into the exponent, which is the right next value.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
  return sign | static_cast<uint16_t>(h);
}

Result<std::vector<std::byte>> fill_bytes(ElementType dtype, uint64_t count, const Fill& fill) {
  auto esize = element_size(dtype);
  if (!esize) return fail("cannot fill a {} tensor", element_type_name(dtype));
  uint64_t total;
  // The overflow test has to come first, since a wrapped product could pass the 2^36 byte (64 GiB)
  // limit.
  if (__builtin_mul_overflow(count, uint64_t{*esize}, &total) || total > (uint64_t{1} << 36))
    return fail("fixture tensor of {} elements is too large", count);
  std::vector<std::byte> out(static_cast<size_t>(total));
  // The vector starts zeroed, so a zero fill needs no loop.
  if (fill.kind == FillKind::Zeros) return out;
  uint64_t state = fill.seed;
  for (uint64_t i = 0; i < count; ++i) {
    const bool random = fill.kind == FillKind::Random;
    // One draw is made per element for every dtype, though half floats take their bits from later
    // draws. Removing it for them would change the bytes that a seed gives.
    const uint64_t r = random ? splitmix64(state) : 0;
    // The top 53 bits fit a double exactly. r = 0 gives -1, and the largest r gives 1 - 2^-52.
    const double u = static_cast<double>(r >> 11) * 0x1.0p-53 * 2.0 - 1.0;  // [-1, 1)
    const double v = random ? u : fill.value;
    switch (dtype) {
      case ElementType::F64: put(out, i, v); break;
      case ElementType::F32:
      case ElementType::Flex32: put(out, i, static_cast<float>(v)); break;
      case ElementType::F16:
      case ElementType::BF16: {
        uint16_t bits;
        if (random) {
          // Random finite patterns: every exponent, subnormals included.
          do {
            // Patterns with all exponent bits set are infinities or NaNs, so they are drawn again.
            // The number of draws per element therefore varies.
            bits = static_cast<uint16_t>(splitmix64(state));
          } while (dtype == ElementType::F16 ? (bits & 0x7C00u) == 0x7C00u : (bits & 0x7F80u) == 0x7F80u);
        } else {
          bits = dtype == ElementType::F16 ? f32_to_f16_bits(static_cast<float>(v)) : f32_to_bf16_bits(static_cast<float>(v));
        }
        put(out, i, bits);
        break;
      }
      case ElementType::I64:
      // A negative constant goes through int64_t because converting a negative double straight to
      // an unsigned type is undefined. -3 becomes 0xFFFFFFFFFFFFFFFD, and the narrower cases keep
      // its low bits.
      case ElementType::U64: put(out, i, random ? r : static_cast<uint64_t>(static_cast<int64_t>(v))); break;
      case ElementType::I32:
      case ElementType::U32: put(out, i, static_cast<uint32_t>(random ? r : static_cast<uint64_t>(static_cast<int64_t>(v)))); break;
      case ElementType::I16:
      case ElementType::U16: put(out, i, static_cast<uint16_t>(random ? r : static_cast<uint64_t>(static_cast<int64_t>(v)))); break;
      case ElementType::I8:
      case ElementType::U8:
      case ElementType::F8E5M2:
      case ElementType::F8E4M3: put(out, i, static_cast<uint8_t>(random ? r : static_cast<uint64_t>(static_cast<int64_t>(v)))); break;
      case ElementType::Bool: put(out, i, static_cast<uint8_t>(random ? (r & 1) : (v != 0.0))); break;
      case ElementType::QFloat: break;
    }
  }
  return out;
}

// ---- layout shared by both writers ----------------------------------------------

namespace {

// Half-open range: end is one past the last byte, and start == end for an empty tensor.
struct Placed {
  uint64_t start = 0, end = 0;
};

// Bytes of one range; zero-filled ranges hold no bytes (written as holes).
struct Piece {
  // Counted from the data section, so write_sparse has to add the prefix size to get a file
  // position.
  uint64_t start = 0;
  std::vector<std::byte> bytes;
};

// ranges runs parallel to the input tensors by index. pieces does not: zero fills, empty tensors
// and later members of a share group add none.
struct Layout {
  std::vector<Placed> ranges;  // per tensor, relative to the data section
  std::vector<Piece> pieces;
  uint64_t size = 0;  // of the data section
};

// Works in two passes, because the first member of a share group must reserve room for the largest
// one, which may come later. With alignment 64, separate tensors of 24 and 8 bytes get 0-24 and
// 64-72, and size is 72.
Result<Layout> lay_out(const std::vector<FixtureTensor>& tensors, uint64_t alignment) {
  Layout layout;
  std::map<std::string, uint64_t> group_size;
  std::vector<uint64_t> lengths;
  for (const auto& t : tensors) {
    auto count = checked_element_count(t.shape);
    auto esize = element_size(t.dtype);
    uint64_t len;
    if (!count || !esize || __builtin_mul_overflow(*count, uint64_t{*esize}, &len))
      return fail("fixture tensor '{}' has no byte length", t.path);
    lengths.push_back(len);
    // A new group starts at 0 through operator[], so the maximum also works for its first member.
    if (!t.share.empty()) group_size[t.share] = std::max(group_size[t.share], len);
  }
  // Places a range and records its fill; zeros stay implicit.
  auto place = [&](const FixtureTensor& t, uint64_t len) -> Result<uint64_t> {
    uint64_t start = layout.size;
    // Rounds up by division, so the alignment need not be a power of two. Values 0 and 1 pack the
    // ranges tightly.
    if (alignment > 1) start = (start + alignment - 1) / alignment * alignment;
    layout.size = start + len;
    if (t.fill.kind != FillKind::Zeros && len > 0) {
      // For a shared range, len is the length of the whole group, counted here in elements of the
      // first member's dtype.
      VELKOR_TRY(bytes, fill_bytes(t.dtype, len / *element_size(t.dtype), t.fill));
      layout.pieces.push_back({start, std::move(bytes)});
    }
    return start;
  };
  std::map<std::string, uint64_t> group_start;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    uint64_t start;
    if (!t.share.empty()) {
      auto it = group_start.find(t.share);
      if (it == group_start.end()) {
        VELKOR_TRY(s, place(t, group_size[t.share]));
        start = s;
        group_start.emplace(t.share, start);
      } else {
        start = it->second;
      }
    } else {
      VELKOR_TRY(s, place(t, lengths[i]));
      start = s;
    }
    // Uses the tensor's own length, so a smaller group member ends inside the shared range.
    layout.ranges.push_back({start, start + lengths[i]});
  }
  return layout;
}

// The data section as one buffer (small fixtures only).
std::vector<std::byte> materialize(const Layout& layout) {
  // The zeroed buffer supplies both the zero-filled tensors and the alignment gaps, since neither
  // has a piece.
  std::vector<std::byte> out(static_cast<size_t>(layout.size));
  for (const auto& p : layout.pieces) std::memcpy(out.data() + p.start, p.bytes.data(), p.bytes.size());
  return out;
}

Result<std::vector<std::byte>> burnpack_prefix(const std::vector<FixtureTensor>& tensors, const Layout& layout,
                                               const BurnpackOptions& options) {
  std::vector<RawDescriptor> raw;
  for (size_t i = 0; i < tensors.size(); ++i)
    raw.push_back({tensors[i].path, std::string(element_type_name(tensors[i].dtype)), tensors[i].shape,
                   layout.ranges[i].start, layout.ranges[i].end});
  auto metadata = burnpack_metadata(raw, {"metadata"});
  // With empty data the result ends exactly where the data section starts, so callers can append
  // the data or use the size as its file offset.
  return assemble_burnpack(metadata, {}, options.version);
}

Result<std::vector<std::byte>> safetensors_prefix(const std::vector<FixtureTensor>& tensors, const Layout& layout) {
  // The ordered variant keeps the header in input order. A repeated path would replace the earlier
  // entry.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  for (size_t i = 0; i < tensors.size(); ++i) {
    std::string_view name = safetensors::dtype_name(tensors[i].dtype);
    if (name.empty()) return fail("{} has no safetensors dtype", element_type_name(tensors[i].dtype));
    // nlohmann turns a list of pairs that each begin with a string into an object, while the two
    // offsets stay an array.
    header[tensors[i].path] = {{"dtype", std::string(name)},
                               {"shape", tensors[i].shape},
                               {"data_offsets", {layout.ranges[i].start, layout.ranges[i].end}}};
  }
  // The loop pads with spaces, which JSON allows after a value, so that the data starts on a
  // multiple of 8. 61 bytes of text give 69 with the length field, and three spaces make it 72.
  // The length is written after padding and counts the spaces.
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');
  std::vector<std::byte> out;
  for (int s = 0; s < 64; s += 8) out.push_back(static_cast<std::byte>((uint64_t{text.size()} >> s) & 0xFF));
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

// Writes the prefix, then each piece at its place; zero ranges are left as holes
// (the file is extended to its full length), so large zero tensors cost no disk.
Status write_sparse(const std::string& path, const std::vector<std::byte>& prefix, const Layout& layout) {
  // Truncating first matters: bytes of an older file would otherwise show through where the holes
  // should be.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(io_error_from_errno(errno).context(fmt::format("failed to create {}", path)));
  auto write_at = [&](const std::byte* p, size_t n, uint64_t at) -> bool {
    while (n > 0) {
      // pwrite may store fewer bytes than asked, so the loop moves on by what was written and
      // retries after a signal.
      ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
      at += static_cast<uint64_t>(w);
    }
    return true;
  };
  bool good = write_at(prefix.data(), prefix.size(), 0);
  for (const auto& piece : layout.pieces)
    good = good && write_at(piece.bytes.data(), piece.bytes.size(), prefix.size() + piece.start);
  // Needed when the data section ends in zeros, because no write reaches that far. After an
  // earlier failure the && chain skips this call, which leaves errno as the failing call set it.
  good = good && ::ftruncate(fd, static_cast<off_t>(prefix.size() + layout.size)) == 0;
  // Saved before close, which may overwrite errno. A close error is reported only if nothing
  // failed earlier.
  int err = errno;
  if (::close(fd) != 0 && good) {
    good = false;
    err = errno;
  }
  if (!good) return fail(io_error_from_errno(err).context(fmt::format("failed to write {}", path)));
  return ok();
}

}  // namespace

// ---- CBOR -----------------------------------------------------------------------

CborWriter& CborWriter::head(uint8_t major, uint64_t arg) {
  // The first byte holds the major type in its top 3 bits and either a small argument or a code in
  // the low 5. Codes 24 to 27 announce 1, 2, 4 or 8 big-endian bytes. head(4, 1000) gives 0x99
  // 0x03 0xE8.
  auto b = [&](uint64_t x) { out_.push_back(static_cast<std::byte>(x & 0xFF)); };
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    b(m | arg);
  } else if (arg <= 0xFF) {
    b(m | 24);
    b(arg);
  } else if (arg <= 0xFFFF) {
    b(m | 25);
    for (int s = 8; s >= 0; s -= 8) b(arg >> s);
  } else if (arg <= 0xFFFFFFFFull) {
    b(m | 26);
    for (int s = 24; s >= 0; s -= 8) b(arg >> s);
  } else {
    b(m | 27);
    for (int s = 56; s >= 0; s -= 8) b(arg >> s);
  }
  return *this;
}

CborWriter& CborWriter::bytes(std::span<const std::byte> b) {
  head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

CborWriter& CborWriter::text(std::string_view s) {
  head(3, s.size());
  // The bytes are not checked to be UTF-8, which lets a test write an invalid path.
  for (char c : s) out_.push_back(static_cast<std::byte>(c));
  return *this;
}

CborWriter& CborWriter::raw(std::initializer_list<uint8_t> b) {
  for (uint8_t x : b) out_.push_back(static_cast<std::byte>(x));
  return *this;
}

std::vector<std::byte> burnpack_metadata(const std::vector<RawDescriptor>& tensors,
                                         const std::vector<std::string>& extra) {
  CborWriter w;
  // Definite-length maps state their pair count up front, so this number, and the 4 per descriptor
  // below, must match the pairs that follow.
  w.map(1 + extra.size());
  w.text("tensors").map(tensors.size());
  uint64_t id = 0;
  for (const auto& t : tensors) {
    w.text(t.path).map(4);
    w.text("dtype").text(t.dtype);
    w.text("shape").array(t.shape.size());
    for (uint64_t d : t.shape) w.unsigned_int(d);
    w.text("data_offsets").array(2).unsigned_int(t.start).unsigned_int(t.end);
    w.text("param_id").unsigned_int(id++);
  }
  for (const auto& k : extra) w.text(k).map(0);
  return w.data();
}

std::vector<std::byte> assemble_burnpack(std::span<const std::byte> metadata, std::span<const std::byte> data,
                                         uint16_t version, uint32_t magic) {
  std::vector<std::byte> out;
  auto b = [&](uint64_t x) { out.push_back(static_cast<std::byte>(x & 0xFF)); };
  // Header integers are little-endian, unlike CBOR's: the default magic is stored as 4E 52 55 42.
  for (int s = 0; s < 32; s += 8) b(magic >> s);
  b(version);
  b(version >> 8);
  const uint64_t len = metadata.size();
  for (int s = 0; s < 32; s += 8) b(len >> s);
  out.insert(out.end(), metadata.begin(), metadata.end());
  // Asks the reader's own data_offset for the start of the data, so both sides agree. The bytes
  // added by resize are zero.
  out.resize(static_cast<size_t>(burnpack::data_offset(len)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<std::vector<std::byte>> burnpack_bytes(const std::vector<FixtureTensor>& tensors,
                                              const BurnpackOptions& options) {
  VELKOR_TRY(layout, lay_out(tensors, options.alignment));
  VELKOR_TRY(out, burnpack_prefix(tensors, layout, options));
  auto data = materialize(layout);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<std::vector<std::byte>> safetensors_bytes(const std::vector<FixtureTensor>& tensors) {
  // Ranges are aligned to 8, which matches the padding of the header.
  VELKOR_TRY(layout, lay_out(tensors, 8));
  VELKOR_TRY(out, safetensors_prefix(tensors, layout));
  auto data = materialize(layout);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Status write_file(const std::string& path, std::span<const std::byte> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(io_error_from_errno(errno).context(fmt::format("failed to create {}", path)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close can change it, so the message gives the reason the write failed.
      int err = errno;
      ::close(fd);
      return fail(io_error_from_errno(err).context(fmt::format("failed to write {}", path)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(io_error_from_errno(errno).context(fmt::format("failed to write {}", path)));
  return ok();
}

Status write_burnpack(const std::string& path, const std::vector<FixtureTensor>& tensors,
                      const BurnpackOptions& options) {
  VELKOR_TRY(layout, lay_out(tensors, options.alignment));
  VELKOR_TRY(prefix, burnpack_prefix(tensors, layout, options));
  // The prefix already includes the padding, so its size is the file offset that the layout's
  // ranges are relative to.
  return write_sparse(path, prefix, layout);
}

Status write_safetensors(const std::string& path, const std::vector<FixtureTensor>& tensors) {
  VELKOR_TRY(layout, lay_out(tensors, 8));
  VELKOR_TRY(prefix, safetensors_prefix(tensors, layout));
  return write_sparse(path, prefix, layout);
}

}  // namespace velkor::weights::fixtures
