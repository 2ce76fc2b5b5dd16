/*
 * Turns the front of a weight file into a checked list of tensor snapshots, reading no tensor data
 * on the way. `list` reads the fixed header, then the CBOR metadata, which `decode_metadata` walks
 * with one forward-only reader into descriptors. It then sorts these, makes their offsets absolute
 * and checks them before building snapshots. The reader's position is the state shared by the
 * decoding helpers, so each callback must consume exactly the value it is handed. The first failed
 * check ends the whole listing.
 */
#include "weights/burnpack.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "weights/cbor.h"

namespace velkor::weights::burnpack {

namespace {

// One tensor as the metadata declares it, not yet checked against the file. `list` turns it into a
// TensorSnapshot.
struct Descriptor {
  std::string path;
  ElementType dtype = ElementType::F32;
  // Kept apart from `dtype` because one type can have several widths: Bool is stored in 1 or 4
  // bytes. Zero means no fixed width, as for QFloat.
  uint32_t element_bytes = 4;
  std::vector<uint64_t> shape;
  // Relative to the data section, not to the file; `list` adds the section's start.
  uint64_t start = 0, end = 0;
};

// The decoding helpers return bare messages, and `list` passes them through here once, so they
// must not add the prefix themselves.
Unexpected metadata_error(const Error& e) { return fail("Metadata deserialization error: {}", e.message()); }

// Runs fn(i) for each element of a container whose header gave `count` (nullopt:
// indefinite length, ended by a break).
template <typename F>
Status for_each_item(cbor::Reader& r, std::optional<uint64_t> count, F&& fn) {
  // `i` counts elements in both forms. With a count, the loop stops before reading element
  // `count`, so a count of 0 never calls fn.
  for (uint64_t i = 0;; ++i) {
    if (count) {
      if (i == *count) break;
    } else {
      // The break is looked for before each element, so an empty indefinite container ends at
      // once. It must also be consumed, or the enclosing container would meet it as its next item.
      VELKOR_TRY(brk, r.at_break());
      if (brk) return r.read_break();
    }
    VELKOR_CHECK(fn(i));
  }
  return ok();
}

// Iterates the entries of a map (definite or indefinite), calling fn(key) with the
// reader positioned at the value; fn must consume the value.
template <typename F>
Status for_each_entry(cbor::Reader& r, const char* what, F&& fn) {
  VELKOR_TRY(count, r.read_map_header());
  return for_each_item(r, count, [&](uint64_t) -> Status {
    // Peeking first lets the error give the offset at which the bad key starts.
    VELKOR_TRY(kind, r.peek());
    if (kind != cbor::Kind::Text) return fail("invalid key in {} at offset {}: expected text string", what, r.position());
    VELKOR_TRY(key, r.read_text());
    return fn(key);
  });
}

// fn gets the element's index and must consume that one element.
template <typename F>
Status for_each_element(cbor::Reader& r, F&& fn) {
  VELKOR_TRY(count, r.read_array_header());
  return for_each_item(r, count, fn);
}

// Matches the whole name, case included, so "f32" gives nullopt.
std::optional<ElementType> plain_dtype(std::string_view name) {
  static const std::pair<std::string_view, ElementType> kNames[] = {
      {"F64", ElementType::F64},   {"F32", ElementType::F32},     {"Flex32", ElementType::Flex32},
      {"F16", ElementType::F16},   {"BF16", ElementType::BF16},   {"I64", ElementType::I64},
      {"I32", ElementType::I32},   {"I16", ElementType::I16},     {"I8", ElementType::I8},
      {"U64", ElementType::U64},   {"U32", ElementType::U32},     {"U16", ElementType::U16},
      {"U8", ElementType::U8},     {"Bool", ElementType::Bool},   {"QFloat", ElementType::QFloat},
  };
  for (auto& [n, t] : kNames)
    if (n == name) return t;
  return std::nullopt;
}

// "F32" as text; "Bool" or {"Bool": "Native" | "U8" | "U32"}; "QFloat" or
// {"QFloat": scheme}.
Status read_dtype(cbor::Reader& r, Descriptor& d) {
  VELKOR_TRY(kind, r.peek());
  if (kind == cbor::Kind::Text) {
    VELKOR_TRY(name, r.read_text());
    auto t = plain_dtype(name);
    if (!t) return fail("unknown dtype `{}`", name);
    d.dtype = *t;
    // A type without a fixed element size gets 0 here.
    d.element_bytes = element_size(*t).value_or(0);
    return ok();
  }
  if (kind != cbor::Kind::Map) return fail("invalid dtype at offset {}: expected text or map", r.position());
  bool seen = false;
  VELKOR_CHECK(for_each_entry(r, "dtype", [&](const std::string& variant) -> Status {
    // Without this a second entry would silently overwrite the type chosen by the first.
    if (seen) return fail("dtype map with more than one entry");
    seen = true;
    if (variant == "Bool") {
      d.dtype = ElementType::Bool;
      VELKOR_TRY(storage, r.read_text());
      if (storage == "Native" || storage == "U8") {
        d.element_bytes = 1;
      } else if (storage == "U32") {
        d.element_bytes = 4;
      } else {
        return fail("unknown Bool storage `{}`", storage);
      }
      return ok();
    }
    if (variant == "QFloat") {
      d.dtype = ElementType::QFloat;
      // The scheme is skipped unread. With 0 bytes per element no length can be worked out from
      // the shape, which is why `list` leaves QFloat out of its size check.
      d.element_bytes = 0;
      return r.skip();
    }
    return fail("unknown dtype `{}`", variant);
  }));
  // An empty map names no type; it must not pass as the default one.
  if (!seen) return fail("empty dtype map in tensor '{}'", d.path);
  return ok();
}

// Fields may come in any order. `dtype`, `shape` and `data_offsets` are required, `param_id` is
// optional, and a repeat of any of the four is an error.
Status read_descriptor(cbor::Reader& r, Descriptor& d) {
  bool have_dtype = false, have_shape = false, have_offsets = false, have_param_id = false;
  VELKOR_CHECK(for_each_entry(r, "tensor descriptor", [&](const std::string& key) -> Status {
    auto once = [&](bool& seen) -> Status {
      if (seen) return fail("duplicate field `{}` in tensor '{}'", key, d.path);
      seen = true;
      return ok();
    };
    if (key == "dtype") {
      VELKOR_CHECK(once(have_dtype));
      return read_dtype(r, d);
    }
    if (key == "shape") {
      // Dimensions are appended, so a repeated `shape` would otherwise run on from the first:
      // [2,3] and [4] would become [2,3,4].
      VELKOR_CHECK(once(have_shape));
      return for_each_element(r, [&](uint64_t) -> Status {
        VELKOR_TRY(dim, r.read_unsigned());
        d.shape.push_back(dim);
        return ok();
      });
    }
    if (key == "data_offsets") {
      VELKOR_CHECK(once(have_offsets));
      uint64_t v[2];
      uint64_t n = 0;
      VELKOR_CHECK(for_each_element(r, [&](uint64_t i) -> Status {
        // Must come before the write to `v[i]`, which has room for two values only.
        if (i >= 2) return fail("data_offsets of tensor '{}' has more than 2 elements", d.path);
        VELKOR_TRY(x, r.read_unsigned());
        v[i] = x;
        n = i + 1;
        return ok();
      }));
      // An empty array leaves `n` at 0 and a single element leaves it at 1, so `v` is read only
      // once both slots are filled.
      if (n != 2) return fail("data_offsets of tensor '{}' has {} elements, expected 2", d.path, n);
      d.start = v[0];
      d.end = v[1];
      return ok();
    }
    if (key == "param_id") {
      VELKOR_CHECK(once(have_param_id));
      // The number is checked for form and then dropped.
      return r.read_unsigned().has_value() ? ok() : Status(fail("invalid param_id of tensor '{}'", d.path));
    }
    // An unknown field is tolerated, but its value must still be consumed or it would be read as
    // the next key.
    return r.skip();
  }));
  if (!have_dtype) return fail("missing field `dtype` in tensor '{}'", d.path);
  if (!have_shape) return fail("missing field `shape` in tensor '{}'", d.path);
  if (!have_offsets) return fail("missing field `data_offsets` in tensor '{}'", d.path);
  return ok();
}

struct Metadata {
  std::vector<Descriptor> tensors;  // the first kMaxTensorCount of them
  uint64_t tensor_count = 0;        // all of them
};

// Repeated tensor paths are not noticed here; `list` finds them after sorting.
Result<Metadata> decode_metadata(std::span<const std::byte> bytes) {
  cbor::Reader r(bytes);
  Metadata out;
  bool have_tensors = false, have_scalars = false, have_metadata = false;
  VELKOR_CHECK(for_each_entry(r, "metadata", [&](const std::string& key) -> Status {
    auto once = [&](bool& seen) -> Status {
      if (seen) return fail("duplicate field `{}`", key);
      seen = true;
      return ok();
    };
    if (key == "tensors") {
      VELKOR_CHECK(once(have_tensors));
      return for_each_entry(r, "tensors", [&](const std::string& path) -> Status {
        Descriptor d;
        d.path = path;
        VELKOR_CHECK(read_descriptor(r, d));
        // Past the limit every descriptor is still decoded (a malformed one is
        // reported first) but only counted, so a hostile file cannot make us hold
        // more than the limit's worth.
        if (++out.tensor_count <= kMaxTensorCount) out.tensors.push_back(std::move(d));
        return ok();
      });
    }
    if (key == "scalars" || key == "metadata") {
      VELKOR_CHECK(once(key == "scalars" ? have_scalars : have_metadata));
      VELKOR_TRY(kind, r.peek());
      // Only the outer kind is checked; the contents are skipped and not kept.
      if (kind != cbor::Kind::Map) return fail("invalid type for `{}` at offset {}: expected map", key, r.position());
      return r.skip();
    }
    return r.skip();
  }));
  // The key must be present, but its map may be empty, which gives an empty list.
  if (!have_tensors) return fail("missing field `tensors`");
  // Bytes after the item (inside L) are not part of it and are ignored.
  return out;
}

}  // namespace

// "model" becomes "model.bpk", while "model.v1" stays as it is because ".v1" counts as an
// extension. A path ending in a separator has no filename and is also left alone.
std::string with_default_extension(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.has_extension() && p.has_filename()) return path + ".bpk";
  return path;
}

Result<std::vector<TensorSnapshot>> open_and_list(const std::string& path) {
  std::string actual = with_default_extension(path);
  auto file = FileSource::open(actual);
  // Names the path actually tried, including an added extension.
  if (!file) return fail("I/O error: cannot open '{}': {}", actual, file.error().message());
  return list(std::move(*file));
}

Result<std::vector<TensorSnapshot>> list(std::shared_ptr<const ByteSource> source) {
  const uint64_t file_size = source->size();
  if (file_size > kMaxFileSize)
    return fail("Validation error: File size {} bytes exceeds maximum allowed size of {} bytes", file_size,
                kMaxFileSize);

  VELKOR_TRY(header, source->read_exact(0, kHeaderSize));
  // Assembles the value byte by byte, so the host's byte order does not matter.
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(header.data[at]) | static_cast<uint8_t>(header.data[at + 1]) << 8);
  };
  // The casts come before the shift because a uint16_t would be promoted to int, where a high half
  // of 0x8000 or more does not fit after shifting by 16. For the magic, the halves 0x524E and
  // 0x4255 give 0x4255524E.
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16; };
  if (u32(0) != kMagic) return fail("Invalid magic number");
  if (u16(4) > kMaxVersion) return fail("Unsupported version");
  // The length fills bytes 6 to 9, right after the magic (0 to 3) and the version (4 and 5). It is
  // bounded before it is used as a read size.
  const uint64_t metadata_length = u32(6);
  if (metadata_length > kMaxMetadataSize)
    return fail(
        "Validation error: Metadata size {} exceeds maximum allowed size of {} bytes (potential DoS attack)",
        metadata_length, kMaxMetadataSize);

  if (metadata_length > file_size - kHeaderSize)
    return fail("I/O error: unexpected end of file (wanted {} bytes of metadata, the file has {} after the header)",
                metadata_length, file_size - kHeaderSize);
  VELKOR_TRY(metadata, source->read_exact(kHeaderSize, metadata_length));
  auto decoded = decode_metadata({metadata.data, metadata.size});
  if (!decoded) return metadata_error(decoded.error());
  // The descriptors hold their own strings and shapes, so the raw metadata is no longer needed.
  metadata = {};
  if (decoded->tensor_count > kMaxTensorCount)
    return fail("Validation error: File contains {} tensors, exceeding maximum of {} (potential DoS attack)",
                decoded->tensor_count, kMaxTensorCount);
  std::vector<Descriptor> descriptors = std::move(decoded->tensors);

  // Besides fixing the result's order, sorting puts equal paths next to each other, so the loop
  // below need only compare neighbours.
  std::sort(descriptors.begin(), descriptors.end(),
            [](const Descriptor& a, const Descriptor& b) { return a.path < b.path; });
  for (size_t i = 1; i < descriptors.size(); ++i)
    if (descriptors[i].path == descriptors[i - 1].path)
      return fail("Metadata deserialization error: duplicate tensor path '{}'", descriptors[i].path);

  // The header and metadata end at 10 + L, rounded up to a multiple of 256: L = 246 gives 256, L =
  // 247 gives 512.
  const uint64_t data_start = data_offset(metadata_length);
  uint64_t max_end = 0;
  std::vector<TensorSnapshot> snapshots;
  snapshots.reserve(descriptors.size());
  for (Descriptor& d : descriptors) {
    uint64_t abs_start, abs_end;
    // The offsets come straight from the file, and an unsigned sum that wrapped could look like a
    // small, valid position.
    if (__builtin_add_overflow(data_start, d.start, &abs_start) || __builtin_add_overflow(data_start, d.end, &abs_end))
      return fail("Validation error: Tensor '{}' has corrupted offset data: overflow", d.path);
    if (abs_end < abs_start)
      return fail("Validation error: Tensor '{}' has corrupted offset data: end {} < start {}", d.path, abs_end,
                  abs_start);
    // Cannot wrap, since the end was just shown not to lie before the start. Equal offsets give an
    // empty tensor.
    const uint64_t length = abs_end - abs_start;
    if (length > kMaxTensorSize)
      return fail(
          "Validation error: Tensor '{}' size {} exceeds maximum allowed size of {} bytes (potential DoS attack)",
          d.path, length, kMaxTensorSize);
    // The declared range must match the shape exactly: F32 with shape [2,3] needs 6 * 4 = 24
    // bytes, and Bool stored as U32 with shape [3] needs 12.
    if (d.dtype != ElementType::QFloat) {
      auto count = checked_element_count(d.shape);
      uint64_t needed;
      if (!count || __builtin_mul_overflow(*count, uint64_t{d.element_bytes}, &needed))
        return fail("Validation error: tensor '{}' byte length calculation overflows u64 for shape {} and dtype {}",
                    d.path, format_shape(d.shape), element_type_name(d.dtype));
      if (needed != length)
        return fail("Validation error: tensor '{}' declares {} bytes but its shape {} and dtype {} need {}", d.path,
                    length, format_shape(d.shape), element_type_name(d.dtype), needed);
    }
    max_end = std::max(max_end, abs_end);
    TensorSnapshot s;
    // The path and shape are moved out only after the last check that prints them.
    s.path = std::move(d.path);
    s.dtype = d.dtype;
    s.shape = std::move(d.shape);
    s.element_bytes = d.element_bytes;
    s.begin = abs_start;
    s.end = abs_end;
    // Copied rather than moved, because later snapshots need the same source.
    s.source = source;
    snapshots.push_back(std::move(s));
  }
  // No start lies past its end, so comparing the furthest end covers every range. With no tensors
  // `max_end` stays 0 and the file passes even if it stops before the data section.
  if (max_end > file_size)
    return fail("Validation error: File truncated: expected at least {} bytes, got {} bytes", max_end, file_size);
  return snapshots;
}

Result<TensorData> read_tensor(const TensorSnapshot& snapshot) { return snapshot.read(); }

Result<TensorData> map_tensor(const TensorSnapshot& snapshot) { return snapshot.view(); }

}  // namespace velkor::weights::burnpack
