/*
 * Turns the header of a safetensors file into a list of tensor snapshots without reading tensor
 * data. The length prefix is bounded first, then the JSON is parsed under structural limits, and
 * then each entry is checked against the data section. The first bad entry rejects the whole file.
 * Snapshots share the byte source, so they can load their data later, even after the checkpoint
 * object is gone.
 */
#include "weights/safetensors.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velkor::weights::safetensors {

namespace {

// Thrown from the parser callback to abort parsing; returning false there would only discard the
// value and carry on.
struct HeaderShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Searched in both directions. Every type listed here needs a fixed element size, because the
// parser dereferences that size without a check.
const std::pair<std::string_view, ElementType> kDtypes[] = {
    {"BOOL", ElementType::Bool}, {"U8", ElementType::U8},       {"I8", ElementType::I8},
    {"F8_E5M2", ElementType::F8E5M2}, {"F8_E4M3", ElementType::F8E4M3}, {"I16", ElementType::I16},
    {"U16", ElementType::U16},   {"F16", ElementType::F16},     {"BF16", ElementType::BF16},
    {"I32", ElementType::I32},   {"U32", ElementType::U32},     {"F32", ElementType::F32},
    {"F64", ElementType::F64},   {"I64", ElementType::I64},     {"U64", ElementType::U64},
};

// Parses the header JSON with a nesting limit and with duplicate keys refused
// (the parser itself would keep the last one silently).
Result<nlohmann::json> parse_header_json(std::string_view text) {
  // One set of seen keys per open object or array. Arrays have no keys but still get a set, so the
  // vector's length is also the nesting depth.
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // Tested before the push: with a limit of 8, the ninth nested container is refused.
        if (keys.size() >= kMaxHeaderDepth) throw HeaderShapeError("header nesting is too deep");
        keys.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        // Dropping the set on close lets sibling objects use the same keys, as each tensor entry
        // has its own "dtype".
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key: {
        const std::string& k = parsed.get_ref<const std::string&>();
        if (!keys.empty() && !keys.back().insert(k).second)
          throw HeaderShapeError("duplicate key \"" + k + "\" in header");
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const HeaderShapeError& e) {
    return fail("invalid safetensors header: {}", e.what());
  } catch (const std::exception& e) {
    return fail("invalid safetensors header: {}", e.what());
  }
}

Result<std::vector<uint64_t>> unsigned_array(const nlohmann::json& v, const std::string& name, const char* field) {
  if (!v.is_array()) return fail("invalid safetensors header: \"{}\" of tensor '{}' is not an array", field, name);
  std::vector<uint64_t> out;
  out.reserve(v.size());
  for (const auto& x : v) {
    // Refuses -1 and 1.0, and also integers too large for 64 bits, which the JSON library parses
    // as floating point.
    if (!x.is_number_unsigned())
      return fail("invalid safetensors header: \"{}\" of tensor '{}' holds {}, not an unsigned integer", field, name,
                  x.dump());
    out.push_back(x.get<uint64_t>());
  }
  return out;
}

}  // namespace

Result<ElementType> parse_dtype(std::string_view name) {
  for (auto& [n, t] : kDtypes)
    if (n == name) return t;
  return fail("unknown dtype \"{}\"", name);
}

std::string_view dtype_name(ElementType t) {
  for (auto& [n, u] : kDtypes)
    if (u == t) return n;
  return {};
}

Result<Checkpoint> open(const std::string& path) {
  auto file = FileSource::open(path);
  if (!file) return fail("cannot open '{}': {}", path, file.error().message());
  return parse(std::move(*file));
}

Result<Checkpoint> parse(std::shared_ptr<const ByteSource> source) {
  const uint64_t file_size = source->size();
  // Also keeps the later subtraction of 8 from the file size from wrapping around.
  if (file_size < 8) return fail("invalid safetensors file: {} bytes, shorter than the 8-byte header length", file_size);
  VELKOR_TRY(prefix, source->read_exact(0, 8));
  uint64_t n = 0;
  // Starts at the most significant byte, the last one, so the result does not depend on the host's
  // byte order. Bytes 10 01 followed by six zeros (in hex) give 0x0110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(prefix.data[i]);
  // Both limits are tested before the header is read, so a wild length cannot cause a huge read.
  // The next test subtracts from the file size instead of adding to n, which avoids overflow.
  if (n > kMaxHeaderSize)
    return fail("invalid safetensors header: length {} exceeds the maximum of {} bytes", n, kMaxHeaderSize);
  if (n > file_size - 8)
    return fail("invalid safetensors header: length {} runs past the end of the {}-byte file", n, file_size);
  VELKOR_TRY(header_bytes, source->read_exact(8, n));
  std::string_view text(reinterpret_cast<const char*>(header_bytes.data), header_bytes.size);
  VELKOR_TRY(header, parse_header_json(text));
  // The parsed tree has its own copies of the strings, so the raw header can be released; the text
  // view must not be used from here on.
  header_bytes = {};
  if (!header.is_object()) return fail("invalid safetensors header: not a JSON object");

  Checkpoint ck;
  ck.source = source;
  ck.data_offset = 8 + n;
  const uint64_t data_size = file_size - ck.data_offset;
  for (auto& [name, desc] : header.items()) {
    // This key is reserved for string pairs; every other key is taken as a tensor name.
    if (name == "__metadata__") {
      if (!desc.is_object()) return fail("invalid safetensors header: \"__metadata__\" is not an object");
      for (auto& [k, v] : desc.items()) {
        if (!v.is_string()) return fail("invalid safetensors header: metadata value of \"{}\" is not a string", k);
        ck.metadata.emplace(k, v.get<std::string>());
      }
      continue;
    }
    if (!desc.is_object()) return fail("invalid safetensors header: entry '{}' is not an object", name);
    auto dt = desc.find("dtype");
    auto sh = desc.find("shape");
    auto off = desc.find("data_offsets");
    if (dt == desc.end() || !dt->is_string())
      return fail("invalid safetensors header: tensor '{}' has no \"dtype\" text", name);
    if (sh == desc.end()) return fail("invalid safetensors header: tensor '{}' has no \"shape\"", name);
    if (off == desc.end()) return fail("invalid safetensors header: tensor '{}' has no \"data_offsets\"", name);
    auto dtype = parse_dtype(dt->get_ref<const std::string&>());
    if (!dtype) return fail("invalid safetensors header: tensor '{}' has {}", name, dtype.error().message());
    VELKOR_TRY(shape, unsigned_array(*sh, name, "shape"));
    VELKOR_TRY(offsets, unsigned_array(*off, name, "data_offsets"));
    if (offsets.size() != 2)
      return fail("invalid safetensors header: \"data_offsets\" of tensor '{}' has {} elements, expected 2", name,
                  offsets.size());
    // Offsets count from the start of the data section, not of the file. Equal values are a valid
    // empty range.
    const uint64_t begin = offsets[0], end = offsets[1];
    if (end < begin) return fail("invalid safetensors header: tensor '{}' ends at {} before its start {}", name, end, begin);
    if (end > data_size)
      return fail("invalid safetensors header: tensor '{}' ends at {}, past the {}-byte data section", name, end,
                  data_size);
    const uint32_t size = *element_size(*dtype);
    // The product is checked for overflow, since a wrapped value could happen to equal the stored
    // length. F32 with shape [2, 3] needs 24 bytes, so offsets [0, 24] pass and [0, 20] fail.
    auto count = checked_element_count(shape);
    uint64_t needed;
    if (!count || __builtin_mul_overflow(*count, uint64_t{size}, &needed))
      return fail("invalid safetensors header: tensor '{}' byte length overflows for shape {}", name,
                  format_shape(shape));
    if (needed != end - begin)
      return fail("invalid safetensors header: tensor '{}' has {} bytes but its shape {} and dtype {} need {}", name,
                  end - begin, format_shape(shape), dtype_name(*dtype), needed);
    TensorSnapshot s;
    s.path = name;
    s.dtype = *dtype;
    s.shape = std::move(shape);
    s.element_bytes = size;
    // Made absolute for direct reads from the source: with a 272-byte header the data starts at
    // 280, so offsets [0, 24] become [280, 304].
    s.begin = ck.data_offset + begin;
    s.end = ck.data_offset + end;
    s.source = source;
    ck.tensors.push_back(std::move(s));
  }
  // Gives a name order that does not rely on how the JSON object iterates.
  std::sort(ck.tensors.begin(), ck.tensors.end(),
            [](const TensorSnapshot& a, const TensorSnapshot& b) { return a.path < b.path; });
  return ck;
}

}  // namespace velkor::weights::safetensors
