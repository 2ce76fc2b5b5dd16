// The three configuration records: object and array forms, defaults, missing,
// duplicate and unknown keys, number rules, trailing text, and the file messages.
#include <gtest/gtest.h>

#include "acestep/config.h"
#include "acestep_test_util.h"

namespace velkor::acestep {
namespace {

using namespace testing;

// Feeds JSON texts to the three configuration parsers and checks the values, defaults and error
// messages that come back. Valid texts are built from a shared base, either this fragment wrapped
// by qwen3() or the object from dit_config(), and each case adds, removes or changes a few keys.
// Messages are mostly compared by their beginning, so that details after the fixed part may vary.
// The last test goes through real files and checks how read and parse failures are wrapped.
const char* kQwen3Required =
    R"("hidden_size": 1024, "intermediate_size": 3072, "num_hidden_layers": 28, "num_attention_heads": 16,
       "num_key_value_heads": 8)";

// The fragment ends without a comma, so extra must begin with one. An empty extra gives valid JSON
// that lacks only vocab_size among the required keys.
std::string qwen3(const std::string& extra) { return std::string("{") + kQwen3Required + extra + "}"; }

TEST(AceStepConfig, Qwen3DefaultsAndValues) {
  auto c = parse_qwen3_config(qwen3(R"(, "vocab_size": 151936)"));
  ASSERT_TRUE(c) << chain(c.error());
  EXPECT_EQ(c->head_dim, 0u);
  EXPECT_EQ(c->rms_norm_eps, 1e-6);
  EXPECT_EQ(c->rope_theta, 1000000.0);
  EXPECT_EQ(c->max_position_embeddings, 32768u);
  EXPECT_FALSE(c->tie_word_embeddings);
  // 4294967296 is 2^32, so vocab_size must be held in more than 32 bits here. The integer 10000 is
  // accepted for a floating-point field, and the nested unknown value has to be skipped as a
  // whole.
  auto d = parse_qwen3_config(qwen3(R"(, "vocab_size": 4294967296, "rope_theta": 10000, "head_dim": 128,
                                      "unknown": {"deep": [null, 1.5]}, "tie_word_embeddings": true)"));
  ASSERT_TRUE(d) << chain(d.error());
  EXPECT_EQ(d->vocab_size, 4294967296u);
  EXPECT_EQ(d->rope_theta, 10000.0);
  EXPECT_EQ(d->head_dim, 128u);
  EXPECT_TRUE(d->tie_word_embeddings);
  // The array form: nine elements are enough, the last two take their defaults.
  auto a = parse_qwen3_config("[16, 24, 1, 2, 1, 8, 1e-5, 100.0, 64]");
  ASSERT_TRUE(a) << chain(a.error());
  // Elements are taken by position, and vocab_size is the ninth, which is why nine is the shortest
  // array accepted.
  EXPECT_EQ(a->vocab_size, 64u);
  EXPECT_EQ(a->max_position_embeddings, 32768u);
  // Whitespace after the value is fine, unlike the second value among the rejections below.
  EXPECT_TRUE(parse_qwen3_config(qwen3(R"(, "vocab_size": 5)") + "\n\r\t \n"));
}

struct Bad {
  const char* what;
  std::string text;
  const char* message;  // the reader's message starts with it
};

TEST(AceStepConfig, Qwen3Rejections) {
  // The order of checks matters in some cases. When two fields are missing, hidden_size is
  // reported before vocab_size. A wrong type is reported as soon as the value is read, so 1024.0
  // fails before the other missing keys are noticed. With twelve elements the reader stops after
  // the eleventh and finds more text where the array should end.
  const Bad cases[] = {
      {"no vocab_size", qwen3(""), "missing field `vocab_size`"},
      {"neither hidden_size nor vocab_size", R"({"intermediate_size": 1, "num_hidden_layers": 1,
         "num_attention_heads": 1, "num_key_value_heads": 1})", "missing field `hidden_size`"},
      {"head_dim null", qwen3(R"(, "vocab_size": 5, "head_dim": null)"), "invalid type"},
      {"hidden_size as 1024.0", R"({"hidden_size": 1024.0})", "invalid type"},
      {"negative size", qwen3(R"(, "vocab_size": -1)"), "invalid value"},
      {"duplicate key", qwen3(R"(, "vocab_size": 5, "vocab_size": 6)"), "duplicate field `vocab_size`"},
      {"eight elements", "[16, 24, 1, 2, 1, 8, 1e-5, 100.0]", "invalid length 8, expected struct Qwen3Config with 11 elements"},
      {"twelve elements", "[16, 24, 1, 2, 1, 8, 1e-5, 100.0, 64, 5, true, 1]", "trailing characters"},
      {"a string", R"("config")", "invalid type"},
      {"a second value", qwen3(R"(, "vocab_size": 5)") + " {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_qwen3_config(c.text);
    ASSERT_FALSE(r) << c.what;
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.what << ": " << r.error().message();
  }
  // Checked apart from the table because the struct's name stands somewhere inside the message,
  // not at its start.
  auto s = parse_qwen3_config("7");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("struct Qwen3Config"), std::string::npos) << s.error().message();
}

// A complete record with every key present, so a test that erases or changes one key fails for
// that key alone.
nlohmann::json dit_config() {
  return {{"hidden_size", 32},
          {"intermediate_size", 48},
          {"num_hidden_layers", 2},
          {"num_attention_heads", 4},
          {"num_key_value_heads", 2},
          {"head_dim", 8},
          {"rms_norm_eps", 1e-6},
          {"rope_theta", 10000},
          {"sliding_window", 128},
          {"in_channels", 192},
          {"audio_acoustic_hidden_dim", 64},
          {"patch_size", 2},
          {"text_hidden_dim", 1024},
          {"num_lyric_encoder_hidden_layers", 2},
          {"num_timbre_encoder_hidden_layers", 2},
          {"timbre_fix_frame", 750},
          {"pool_window_size", 5},
          {"num_attention_pooler_hidden_layers", 2},
          {"fsq_dim", 2048},
          {"fsq_input_levels", {8, 8, 8, 5, 5, 5}},
          {"vocab_size", 64000},
          {"layer_types", {"sliding_attention", "full_attention"}},
          {"is_turbo", true}};
}

TEST(AceStepConfig, DitAndVaeRecords) {
  auto c = parse_acestep_config(dit_config().dump());
  ASSERT_TRUE(c) << chain(c.error());
  EXPECT_EQ(c->layer_types, (std::vector<std::string>{"sliding_attention", "full_attention"}));
  EXPECT_EQ(c->fsq_input_levels, (std::vector<uint32_t>{8, 8, 8, 5, 5, 5}));
  EXPECT_EQ(c->rope_theta, 10000.0);
  EXPECT_TRUE(c->is_turbo);
  auto no_turbo = dit_config();
  no_turbo.erase("is_turbo");
  // The unknown key is harmless by itself; the error must still name the missing is_turbo.
  no_turbo["anything"] = {{"nested", {1, 2}}};
  auto m = parse_acestep_config(no_turbo.dump());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message().rfind("missing field `is_turbo`", 0), 0u) << m.error().message();
  auto big = dit_config();
  // One past the largest 32-bit value. It is rejected here, although the Qwen3 record accepts the
  // same number for its vocab_size.
  big["vocab_size"] = 4294967296ull;
  EXPECT_FALSE(parse_acestep_config(big.dump()));
  auto level = dit_config();
  // The same limit holds for each element of a list.
  level["fsq_input_levels"] = {8, 4294967296ull};
  EXPECT_FALSE(parse_acestep_config(level.dump()));
  // All 23 fields in the order of dit_config(), so in_channels is the tenth element, 192.
  auto array_form = parse_acestep_config(
      R"([32, 48, 2, 4, 2, 8, 1e-6, 10000, 128, 192, 64, 2, 1024, 2, 2, 750, 5, 2, 2048, [8, 8, 8, 5, 5, 5], 64000,
          ["full_attention"], false])");
  ASSERT_TRUE(array_form) << chain(array_form.error());
  EXPECT_EQ(array_form->in_channels, 192u);
  EXPECT_FALSE(array_form->is_turbo);

  auto v = parse_oobleck_vae_config(
      R"({"decoder_input_channels": 64, "decoder_channels": 128, "channel_multiples": [1, 2, 4, 8, 16],
          "downsampling_ratios": [2, 4, 4, 6, 10], "audio_channels": 2, "sampling_rate": 48000})");
  ASSERT_TRUE(v) << chain(v.error());
  EXPECT_EQ(v->downsampling_ratios, (std::vector<uint64_t>{2, 4, 4, 6, 10}));
  // Four of the six elements; the error gives both counts.
  auto short_array = parse_oobleck_vae_config("[64, 128, [1], [2]]");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message().rfind("invalid length 4, expected struct OobleckVaeConfig with 6 elements", 0), 0u)
      << short_array.error().message();
}

TEST(AceStepConfig, FileMessages) {
  std::string dir = velkor::testing::make_temp_dir();
  const std::string absent = dir + "/absent.json", bad = dir + "/bad.json", latin1 = dir + "/latin1.json";
  velkor::testing::write_file(bad, "{]");
  // The byte E9 followed by a quote is not valid UTF-8, so this file fails in the read step and
  // never reaches the JSON parser.
  velkor::testing::write_file(latin1, "{\"hidden_size\": 1, \"x\": \"\xe9\"}");
  struct Case {
    std::string got, want;
  };
  // A generic lambda, since the three readers return different result types.
  auto msg = [](auto r) { return r ? std::string("ok") : chain(r.error()); };
  const Case cases[] = {
      {msg(read_qwen3_config(absent)), "failed to read Qwen3 config from " + absent + " | No such file or directory (os error 2)"},
      {msg(read_qwen3_config(latin1)), "failed to read Qwen3 config from " + latin1 + " | stream did not contain valid UTF-8"},
      {msg(read_qwen3_config(bad)), "failed to parse Qwen3 config from " + bad + " | "},
      {msg(read_acestep_config(absent)), "failed to read " + absent + " | No such file or directory (os error 2)"},
      {msg(read_acestep_config(bad)), "failed to parse AceStep config " + bad + " | "},
      {msg(read_oobleck_vae_config(absent)), "failed to read VAE config from " + absent + " | No such file"},
      {msg(read_oobleck_vae_config(bad)), "failed to parse VAE config from " + bad + " | "},
  };
  // Only the length of want is compared. For a parse error it ends at the separator, which checks
  // that a cause follows without fixing the parser's wording.
  for (const auto& c : cases) EXPECT_EQ(c.got.substr(0, c.want.size()), c.want);
}

}  // namespace
}  // namespace velkor::acestep
