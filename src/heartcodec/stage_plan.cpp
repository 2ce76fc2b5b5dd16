/*
 * Writes and reads a binary file that carries a sample count and a list of windows, each with
 * three dimensions and its float values. Writing brings tensors to the host, encodes them
 * little-endian and passes them through a small buffer, which has to be flushed before the output
 * file is committed. Reading walks the same layout in order and keeps a running offset, so that
 * counts can be held against the file size before memory is taken for them. A change to the layout
 * has to be made in write_stage_plan, stage_plan_bytes and read_stage_plan together.
 */
#include "heartcodec/stage_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/output_file.h"
#include "common/worker_pool.h"
#include "heartcodec/files.h"

namespace velkor::heartcodec {

namespace {

constexpr size_t kBufferBytes = 8192;
// 32768 values are 128 KiB of encoded bytes. Each task writes only its own range of the
// destination, so the tasks need no locking.
constexpr size_t kLeGrain = 1 << 15;  // values per pool task

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Writes through a fixed buffer into the output file; data at least as large
// as the buffer goes to the file in one write once the buffer is emptied.
class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(OutputFile& file) : file_(file) {}
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  Status write(const uint8_t* data, size_t n) {
    // Buffered bytes must reach the file before anything that does not fit beside them, or the
    // order would break. With 8000 bytes held, 32 more still fit, while 200 more would make 8200
    // and cause a flush first.
    if (used_ + n > kBufferBytes) VELKOR_CHECK(flush());
    // The buffer is empty whenever this branch is taken: with even one byte held, 8192 or more
    // would have exceeded the limit above and been flushed.
    if (n >= kBufferBytes) return file_.write(data, n);
    std::memcpy(buf_ + used_, data, n);
    used_ += n;
    return ok();
  }

  // Has to be called after the last write, since no destructor does it and bytes still held would
  // be lost.
  Status flush() {
    size_t n = used_;
    // Cleared before the write, so a failed flush drops these bytes and a later one does not send
    // them again.
    used_ = 0;
    return file_.write(buf_, n);
  }

 private:
  OutputFile& file_;
  uint8_t buf_[kBufferBytes];
  size_t used_ = 0;
};

// Reads through a fixed buffer; a file that ends early is the end-of-file I/O error.
class BufferedFileReader {
 public:
  explicit BufferedFileReader(int fd) : fd_(fd) {}
  // The reader owns the descriptor and closes it on destruction; a copy would close it twice.
  BufferedFileReader(const BufferedFileReader&) = delete;
  BufferedFileReader& operator=(const BufferedFileReader&) = delete;
  ~BufferedFileReader() { ::close(fd_); }

  Status read_exact(uint8_t* dst, size_t n) {
    while (n > 0) {
      // The file is touched only once the buffer is used up, so a direct read into dst cannot
      // overtake bytes already buffered.
      if (pos_ == end_) {
        if (n >= kBufferBytes) {  // large reads bypass the buffer
          VELKOR_TRY(got, read_some(dst, n));
          if (got == 0) return fail(unexpected_eof_error());
          dst += got;
          n -= got;
          continue;
        }
        VELKOR_TRY(got, read_some(buf_, kBufferBytes));
        if (got == 0) return fail(unexpected_eof_error());
        pos_ = 0;
        end_ = got;
      }
      // A request may span a refill: with 10 bytes left and n = 32, this pass copies 10 and the
      // next one refills and copies 22.
      size_t take = std::min(n, end_ - pos_);
      std::memcpy(dst, buf_ + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return ok();
  }

  Result<uint64_t> read_u64() {
    uint8_t b[8];
    VELKOR_CHECK(read_exact(b, 8));
    return get_u64(b);
  }

 private:
  Result<size_t> read_some(uint8_t* dst, size_t n) {
    // A read interrupted by a signal is repeated. Zero is returned as a normal result meaning end
    // of file, which read_exact turns into an error.
    for (;;) {
      ssize_t r = ::read(fd_, dst, n);
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return fail(wrap_io_error(errno));
    }
  }

  int fd_;
  uint8_t buf_[kBufferBytes];
  size_t pos_ = 0, end_ = 0;
};

// Dividing first detects overflow without causing it, and the test for zero avoids a division by
// zero. The check runs left to right: {0, 2^40, 2^40} gives 0, while {2^40, 2^40, 0} gives nullopt
// at the second factor.
std::optional<uint64_t> checked_product(const std::array<uint64_t, 3>& d) {
  uint64_t p = 1;
  for (uint64_t x : d) {
    if (x != 0 && p > UINT64_MAX / x) return std::nullopt;
    p *= x;
  }
  return p;
}

}  // namespace

Result<std::string> stage_plan_path_from_env() {
  const char* v = std::getenv(kStagePlanEnv);
  if (v == nullptr) return fail("missing {} for staged HeartCodec decode", kStagePlanEnv);
  return std::string(v);
}

void write_le_values(std::span<const float> values, std::span<uint8_t> bytes) {
  worker_pool().parallel_for(values.size(), kLeGrain, [&](size_t begin, size_t end) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bytes.data() + 4 * begin, values.data() + begin, 4 * (end - begin));
    } else {
      for (size_t i = begin; i < end; ++i) {
        // Only the bit pattern is moved, so NaN payloads and negative zero survive. 1.0f is
        // 0x3F800000 and becomes the bytes 00 00 80 3F.
        uint32_t u = std::bit_cast<uint32_t>(values[i]);
        for (int b = 0; b < 4; ++b) bytes[4 * i + size_t(b)] = uint8_t(u >> (8 * b));
      }
    }
  });
}

void copy_le_values(std::span<const uint8_t> bytes, std::span<float> values) {
  worker_pool().parallel_for(values.size(), kLeGrain, [&](size_t begin, size_t end) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(values.data() + begin, bytes.data() + 4 * begin, 4 * (end - begin));
    } else {
      for (size_t i = begin; i < end; ++i) {
        uint32_t u = 0;
        for (int b = 0; b < 4; ++b) u |= uint32_t(bytes[4 * i + size_t(b)]) << (8 * b);
        values[i] = std::bit_cast<float>(u);
      }
    }
  });
}

Status write_stage_plan(const std::string& path, uint64_t target_samples,
                        std::span<const tensor::Tensor> windows) {
  // All windows are checked before the file is created, so a refused window leaves an existing
  // file at this path as it was.
  for (size_t i = 0; i < windows.size(); ++i) {
    const tensor::Tensor& w = windows[i];
    if (!w.defined() || w.rank() != 3 || !tensor::is_float(w.dtype()))
      return fail("stage plan window {} must be a rank-3 float tensor, got {} {}", i,
                  w.defined() ? tensor::dtype_name(w.dtype()) : "undefined", w.shape().to_string());
  }
  auto file = OutputFile::create(path);
  if (!file) return fail(std::move(file).error().context(fmt::format("failed to create {}", display_path(path))));
  BufferedFileWriter out(*file);
  uint8_t head[kStagePlanHeaderBytes];
  std::memcpy(head, kStagePlanMagic.data(), 8);
  put_u64(head + 8, target_samples);
  put_u64(head + 16, target_samples);
  put_u64(head + 24, windows.size());
  VELKOR_CHECK(out.write(head, sizeof head));
  for (const tensor::Tensor& w : windows) {
    // One window at a time is held on the host, as floats and again as bytes; both are released
    // before the next is fetched.
    std::vector<float> values = w.to_f32_vector();
    uint8_t rec[kStagePlanRecordHeaderBytes];
    for (int d = 0; d < 3; ++d) put_u64(rec + 8 * d, uint64_t(w.dim(d)));
    put_u64(rec + 24, values.size());
    VELKOR_CHECK(out.write(rec, sizeof rec));
    std::vector<uint8_t> bytes(4 * values.size());
    write_le_values(values, bytes);
    VELKOR_CHECK(out.write(bytes.data(), bytes.size()));
  }
  // The tail of the plan may still sit in the buffer, so the flush has to precede the commit.
  if (auto s = out.flush(); !s) return fail(std::move(s).error().context(fmt::format("failed to flush {}", display_path(path))));
  if (auto s = file->commit(); !s) return fail(std::move(s).error().context(fmt::format("failed to flush {}", display_path(path))));
  return ok();
}

// Dimensions and values are written as given, without comparing them; read_stage_plan refuses a
// window whose count differs from the product of its dimensions.
std::string stage_plan_bytes(uint64_t target_samples, std::span<const StagePlanWindow> windows) {
  std::string out;
  auto u64 = [&](uint64_t v) {
    uint8_t b[8];
    put_u64(b, v);
    out.append(reinterpret_cast<const char*>(b), 8);
  };
  out += kStagePlanMagic;
  u64(target_samples);
  u64(target_samples);
  u64(windows.size());
  for (const StagePlanWindow& w : windows) {
    for (uint64_t d : w.dims) u64(d);
    u64(w.values.size());
    std::vector<uint8_t> bytes(4 * w.values.size());
    write_le_values(w.values, bytes);
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

Result<StagePlan> read_stage_plan(const std::string& path) {
  const std::string shown = display_path(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(wrap_io_error(errno).context(fmt::format("failed to open {}", shown)));
  // Only a regular file has a size to hold the counts against; anything else is
  // read chunk by chunk, so memory still grows only with the bytes that arrive.
  std::optional<uint64_t> size;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = uint64_t(st.st_size);
  // From here on the reader closes the descriptor on every return path.
  BufferedFileReader in(fd);

  uint8_t magic[8];
  if (auto s = in.read_exact(magic, 8); !s)
    return fail(std::move(s).error().context(fmt::format("failed to read {}", shown)));
  if (std::memcmp(magic, kStagePlanMagic.data(), 8) != 0)
    return fail("invalid HeartCodec stage plan format in {}", shown);

  StagePlan plan;
  VELKOR_TRY(target, in.read_u64());
  // Consumes the 8 bytes of the repeated count, so that the next read lands on window_count at
  // byte 24.
  VELKOR_TRY(target_copy, in.read_u64());
  (void)target_copy;
  VELKOR_TRY(window_count, in.read_u64());
  plan.target_samples = target;
  // Counts the bytes the layout has used so far. Taking the smaller of size and offset keeps the
  // subtraction from wrapping when the file is shorter. A 100-byte file leaves 68 after the
  // header, enough for at most 2 record heads.
  uint64_t offset = kStagePlanHeaderBytes;
  // Every record takes at least its 32-byte head: more windows than that cannot be there.
  if (size && window_count > (*size - std::min(*size, offset)) / kStagePlanRecordHeaderBytes)
    return fail(unexpected_eof_error());
  // Capped because the count is unverified when the size is unknown; beyond 4096 windows the
  // vector grows as they arrive.
  plan.windows.reserve(size_t(std::min<uint64_t>(window_count, 4096)));

  for (uint64_t i = 0; i < window_count; ++i) {
    StagePlanWindow w;
    for (int d = 0; d < 3; ++d) {
      VELKOR_TRY(v, in.read_u64());
      w.dims[size_t(d)] = v;
    }
    VELKOR_TRY(value_count, in.read_u64());
    offset += kStagePlanRecordHeaderBytes;
    std::optional<uint64_t> product = checked_product(w.dims);
    if (!product)
      return fail("stage plan window {} has dimensions [{}, {}, {}], whose product overflows", i, w.dims[0],
                  w.dims[1], w.dims[2]);
    if (value_count != *product)
      return fail("stage plan window {} holds {} values, but its dimensions [{}, {}, {}] need {}", i, value_count,
                  w.dims[0], w.dims[1], w.dims[2], *product);
    if (size) {
      // Dividing what remains avoids multiplying an unchecked count by 4. At offset 64 of a
      // 100-byte file 36 bytes remain, so 9 values pass and 10 are refused.
      uint64_t remaining = *size - std::min(*size, offset);
      if (value_count > remaining / 4) return fail(unexpected_eof_error());
    } else if (value_count > (uint64_t(SIZE_MAX) / 4)) {
      return fail(unexpected_eof_error());
    }
    // Chunks of at most 1 MiB, so a count the file does not back never allocates much.
    std::vector<uint8_t> bytes;
    // Cannot wrap, since either branch above limits the count to a quarter of a representable
    // size.
    uint64_t want = 4 * value_count;
    while (bytes.size() < want) {
      size_t have = bytes.size();
      // The chunk limit applies only when the size is unknown; otherwise the count has already
      // been checked and the payload is read in one piece.
      size_t chunk = size ? size_t(want - have) : size_t(std::min<uint64_t>(want - have, 1u << 20));
      bytes.resize(have + chunk);
      VELKOR_CHECK(in.read_exact(bytes.data() + have, chunk));
    }
    offset += want;
    w.values.resize(size_t(value_count));
    copy_le_values(bytes, w.values);
    plan.windows.push_back(std::move(w));
  }
  return plan;
}

}  // namespace velkor::heartcodec
