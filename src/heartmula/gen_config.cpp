/*
 * Turns the bytes of gen_config.json into a HeartmulaGenConfig. Loading reads the whole file,
 * passes its bytes to the parser and adds the path to an error from either step. Parsing runs the
 * shared record reader, whose callback stores one signed integer per field.
 */
#include "heartmula/gen_config.h"

#include <array>

#include "common/json_reader.h"
#include "common/read_file.h"

namespace velkor::heartmula {

namespace {

constexpr std::string_view kStructName = "struct HeartmulaGenConfig";
// The position in this table is the index that field_ref switches on, so both change together:
// index 2 is audio_eos_id in each.
constexpr std::array<json::RecordField, 4> kFields = {
    {{"text_bos_id"}, {"text_eos_id"}, {"audio_eos_id"}, {"empty_id"}}};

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
  VELKOR_CHECK(json::read_record(r, kStructName, kFields, [&](size_t f) -> Status {
    VELKOR_TRY(v, r.read_i64());
    field_ref(c, f) = v;
    return ok();
  }));
  return c;
}

}  // namespace

Result<HeartmulaGenConfig> parse_heartmula_gen_config(std::string_view bytes) {
  return json::read_document(bytes, read_record);
}

Result<HeartmulaGenConfig> load_heartmula_gen_config(const std::string& path) {
  auto bytes = read_whole_file(path, uint64_t{1} << 30);
  if (!bytes) return std::move(bytes).error().context(fmt::format("failed to read {}", path));
  auto config = parse_heartmula_gen_config(*bytes);
  if (!config) return std::move(config).error().context(fmt::format("failed to parse {}", path));
  return config;
}

}  // namespace velkor::heartmula
