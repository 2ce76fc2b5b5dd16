// Records read as objects or as arrays of their fields, as every JSON file of
// the system reads them.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/json_reader.h"

namespace velkor::json {
namespace {

constexpr std::array<std::string_view, 1> kSizeAliases = {"length"};
// a: required; b: optional, also spelled "length"; c: required after an optional one.
constexpr std::array<RecordField, 3> kFields = {
    {{"a"}, {"b", false, kSizeAliases}, {"c"}}};

// "a=.. b=.. c=.. seen=abc", or the error with its position.
std::string read(std::string_view text) {
  std::vector<int64_t> values(3, -1);
  auto seen = read_document(text, [&](Reader& r) {
    return read_record(r, "struct Rec", kFields, [&](size_t f) -> Status {
      VELKOR_TRY(v, r.read_i64());
      values[f] = v;
      return ok();
    });
  });
  if (!seen) return seen.error().message();
  std::string out;
  for (size_t f = 0; f < 3; ++f) out += std::string(kFields[f].name) + "=" + std::to_string(values[f]) + " ";
  out += "seen=";
  for (size_t f = 0; f < 3; ++f)
    if (seen->seen(f)) out += kFields[f].name;
  return out;
}

TEST(JsonRecord, ObjectAndArrayForms) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"c":3,"x":{"deep":[1]},"a":1})", "a=1 b=-1 c=3 seen=ac"},
      {R"({"a":1,"length":2,"c":3})", "a=1 b=2 c=3 seen=abc"},
      {R"([1,2,3])", "a=1 b=2 c=3 seen=abc"},
      {R"({"a":1})", "missing field `c` at line 1 column 7"},
      {R"({"a":1,"b":2,"length":4,"c":3})", "duplicate field `b` at line 1 column 21"},
      // The array stops before a required field: the length is that field's index.
      {R"([1])", "invalid length 2, expected struct Rec with 3 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      {R"([1,2,3,4])", "trailing characters at line 1 column 8"},
      {R"("a")", "invalid type: string \"a\", expected struct Rec at line 1 column 3"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << text;
}

}  // namespace
}  // namespace velkor::json
