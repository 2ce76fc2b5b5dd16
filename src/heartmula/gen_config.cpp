/*
 * Reads the four token ids from JSON, as an object or as a plain array, and adds the file path to
 * errors when loading from disk. Both forms store through one index-to-member mapping that follows
 * the order of kFields.
 */
#include "heartmula/gen_config.h"

#include <array>

#include "common/json_reader.h"
#include "heartmula/read_file.h"

namespace velkor::heartmula {

namespace {

constexpr std::string_view kStructName = "struct HeartmulaGenConfig";
constexpr std::string_view kArrayExpected = "struct HeartmulaGenConfig with 4 elements";
// The order is also that of the array form and of the cases in `field_ref`; change them together.
constexpr std::array<std::string_view, 4> kFields = {"text_bos_id", "text_eos_id", "audio_eos_id", "empty_id"};

// Maps a kFields index to its member. Index 3 takes the default branch, so a fifth field would
// need its own case or it would overwrite empty_id.
int64_t& field_ref(HeartmulaGenConfig& c, size_t f) {
  switch (f) {
    case 0: return c.text_bos_id;
    case 1: return c.text_eos_id;
    case 2: return c.audio_eos_id;
    default: return c.empty_id;
  }
}

Result<HeartmulaGenConfig> read_record(json::Reader& r) {
  HeartmulaGenConfig c;
  auto first = r.peek();
  if (first && *first == '[') {
    VELKOR_CHECK(r.begin_array(kStructName));
    for (size_t f = 0; f < kFields.size(); ++f) {
      VELKOR_TRY(more, r.next_element());
      // `f` is the number of ids read so far, so [1, 2] fails with length 2.
      if (!more) return fail(r.invalid_length(f, kArrayExpected));
      VELKOR_TRY(v, r.read_i64());
      field_ref(c, f) = v;
    }
    VELKOR_CHECK(r.end_array());
    return c;
  }
  VELKOR_CHECK(r.begin_object(kStructName));
  json::SeenFields seen(kFields.size());
  while (true) {
    VELKOR_TRY(key, r.next_key());
    if (!key) break;
    size_t f = 0;
    while (f < kFields.size() && kFields[f] != *key) ++f;
    if (f == kFields.size()) {
      // The unknown key's value must be passed over to reach the next key.
      VELKOR_CHECK(r.skip_value());
      continue;
    }
    VELKOR_CHECK(seen.mark(r, f, kFields[f]));
    VELKOR_TRY(v, r.read_i64());
    field_ref(c, f) = v;
  }
  // An absent id is an error; the zero defaults of the struct never stand in for it.
  for (size_t f = 0; f < kFields.size(); ++f) VELKOR_CHECK(seen.require(r, f, kFields[f]));
  return c;
}

}  // namespace

Result<HeartmulaGenConfig> parse_heartmula_gen_config(std::string_view bytes) {
  return json::read_document(bytes, read_record);
}

Result<HeartmulaGenConfig> load_heartmula_gen_config(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::move(bytes).error().context(fmt::format("failed to read {}", path));
  auto config = parse_heartmula_gen_config(*bytes);
  if (!config) return std::move(config).error().context(fmt::format("failed to parse {}", path));
  return config;
}

}  // namespace velkor::heartmula
