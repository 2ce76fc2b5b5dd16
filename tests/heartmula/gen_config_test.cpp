/*
 * Checks how the four token ids of a generation config are read from JSON. The first two tests
 * feed texts straight to parse_heartmula_gen_config and look at the values or at the message. The
 * last one goes through load_heartmula_gen_config with files in a temporary directory and looks at
 * how the text is split between an error and its cause.
 */
#include "heartmula/gen_config.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace velkor::heartmula {
namespace {

TEST(HeartmulaGenConfig, AcceptedForms) {
  const HeartmulaGenConfig want{10, 11, 12, 0};
  // All three texts carry the same ids: an object, an array read in field order, and an object
  // with shuffled keys, outer whitespace and an unknown key. The unknown key has to be skipped
  // whole, with the nested object and array inside it.
  const std::vector<std::string> same = {
      R"({"text_bos_id": 10, "text_eos_id": 11, "audio_eos_id": 12, "empty_id": 0})",
      "[10, 11, 12, 0]",
      " \n\t{\"empty_id\": 0, \"version\": {\"a\": [1, {\"b\": null}]}, \"audio_eos_id\": 12, \"text_eos_id\": 11,"
      " \"text_bos_id\": 10}\r\n",
  };
  for (const std::string& text : same) {
    auto c = parse_heartmula_gen_config(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_EQ(*c, want);
  }
  // Both ends of the signed 64-bit range must come through exactly. A detour through double would
  // round 9223372036854775807 and fail here.
  auto neg = parse_heartmula_gen_config(R"({"text_bos_id": -9223372036854775808, "text_eos_id": 9223372036854775807,)"
                                        R"( "audio_eos_id": 8193, "empty_id": -1})");
  ASSERT_TRUE(neg) << neg.error().message();
  EXPECT_EQ(neg->text_bos_id, INT64_MIN);
  EXPECT_EQ(neg->text_eos_id, INT64_MAX);
  EXPECT_EQ(neg->empty_id, -1);
}

TEST(HeartmulaGenConfig, RejectedForms) {
  // Each wanted text is searched for inside the message, so a position at its end need not be
  // listed. Integers are strict: 12.0 and 1e3 are refused although their values are whole, and
  // 9223372036854775808 is one past INT64_MAX.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"text_bos_id": 1, "text_eos_id": 2, "empty_id": 0})", "missing field `audio_eos_id`"},
      {R"({"text_eos_id": 2, "audio_eos_id": 3})", "missing field `text_bos_id`"},
      {R"({"text_eos_id": 2, "text_eos_id": 2, "text_bos_id": 1, "audio_eos_id": 3, "empty_id": 0})",
       "duplicate field `text_eos_id`"},
      {"[1, 2, 3]", "invalid length 3, expected struct HeartmulaGenConfig with 4 elements"},
      {"[1, 2, 3, 4, 5]", "trailing characters"},
      {R"({"text_bos_id": 1, "text_eos_id": 2, "audio_eos_id": 12.0, "empty_id": 0})", "invalid type"},
      {R"({"text_bos_id": 1e3, "text_eos_id": 2, "audio_eos_id": 1, "empty_id": 0})", "invalid type"},
      {R"({"text_bos_id": 9223372036854775808, "text_eos_id": 2, "audio_eos_id": 1, "empty_id": 0})", "invalid"},
      {"\"x\"", "invalid type: string \"x\", expected struct HeartmulaGenConfig"},
      {"[1, 2, 3, 4] x", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, want] : cases) {
    auto c = parse_heartmula_gen_config(text);
    ASSERT_FALSE(c) << text;
    EXPECT_NE(c.error().message().find(want), std::string::npos) << text << ": " << c.error().message();
  }
}

TEST(HeartmulaGenConfig, FileErrorsNameThePath) {
  std::string dir = velkor::testing::make_temp_dir();
  auto missing = load_heartmula_gen_config(dir + "/gen_config.json");
  ASSERT_FALSE(missing);
  // The outer message gives only the path and the reason sits in the cause, so a caller that
  // prints just the message loses the reason.
  EXPECT_EQ(missing.error().message(), "failed to read " + dir + "/gen_config.json");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");
  velkor::testing::write_file(dir + "/bad.json", "[1, 2]");
  auto bad = load_heartmula_gen_config(dir + "/bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse " + dir + "/bad.json");
  ASSERT_NE(bad.error().cause(), nullptr);
  // The text "[1, 2]" has six characters, so column 6 is the closing bracket, where the array
  // turns out to be two elements short.
  EXPECT_EQ(bad.error().cause()->message(),
            "invalid length 2, expected struct HeartmulaGenConfig with 4 elements at line 1 column 6");
  velkor::testing::write_file(dir + "/good.json", "[5, 6, 7, 8]");
  auto good = load_heartmula_gen_config(dir + "/good.json");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (HeartmulaGenConfig{5, 6, 7, 8}));
}

}  // namespace
}  // namespace velkor::heartmula
