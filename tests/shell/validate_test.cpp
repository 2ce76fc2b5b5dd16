// Request validation, musical parameters and the White_Space helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>

#include "shell/text.h"
#include "shell/validate.h"

namespace velkor::shell {
namespace {

// Checks which generation requests are accepted, the exact message for each refusal, and the
// trimmed values an accepted request carries. Tests start from a request whose only set field is a
// prompt, so the defaults must pass by themselves and a refusal comes from the fields a test
// edits. Separate tables then exercise the parsing and white space helpers directly, where bad
// input shows up as an empty optional instead of a message.
GenerateRequest base() {
  GenerateRequest r;
  r.prompt = "x";
  return r;
}

// One row: the edit is applied to a fresh valid request, and the error is the whole expected
// message, not a part of it.
struct Case {
  const char* name;
  std::function<void(GenerateRequest&)> edit;
  const char* error;  // nullptr: passes
};

// Only one error is reported, so the order of the checks matters. The row that sets cfg_scale to
// NaN and length to 0 expects the cfg-scale message, which fixes that check ahead of the length
// check.
TEST(Validate, FirstFailingCheckWins) {
  // Float limits are compared by value. For cfg_scale, -0.0 equals zero and passes while -1e-40 is
  // below zero and fails. midi_length_seconds must be above zero, so -0.0 fails and the tiny 1e-45
  // passes. Both bpm limits, 20 and 400, are allowed. In key_scale the note letter may have either
  // case, but a flat must be a lower-case b, so "CB major" fails. Both parts of a time signature
  // must lie in 1 to 255, with a leading plus or zeros allowed.
  const std::vector<Case> table = {
      {"blank_prompt", [](auto& r) { r.prompt = " \n\t "; }, "prompt argument cannot be empty"},
      {"blank_prompt_decode_only", [](auto& r) { r.prompt = " \n"; r.decode_only = true; r.frames_json = "f"; }, nullptr},
      {"cfg_negative_zero", [](auto& r) { r.cfg_scale = -0.0f; }, nullptr},
      {"cfg_negative_subnormal", [](auto& r) { r.cfg_scale = -1e-40f; }, "cfg-scale must be a finite non-negative number"},
      {"cfg_nan_before_length", [](auto& r) { r.cfg_scale = NAN; r.length = 0; }, "cfg-scale must be a finite non-negative number"},
      {"length_zero", [](auto& r) { r.length = 0; }, "length must be greater than zero"},
      {"empty_output_midi", [](auto& r) { r.output_path = ""; r.model = ModelKind::TextToMidi; }, "output path cannot be empty"},
      {"midi_length_zero_any_model", [](auto& r) { r.midi_length_seconds = 0.0f; }, "midi-length must be a positive finite number"},
      {"midi_length_subnormal", [](auto& r) { r.midi_length_seconds = 1e-45f; }, nullptr},
      {"midi_length_neg_zero", [](auto& r) { r.midi_length_seconds = -0.0f; }, "midi-length must be a positive finite number"},
      {"midi_max_tokens_zero", [](auto& r) { r.midi_max_tokens = 0; }, "midi-max-tokens must be greater than zero"},
      {"top_p_zero", [](auto& r) { r.midi_top_p = 0.0f; }, nullptr},
      {"top_p_one", [](auto& r) { r.midi_top_p = 1.0f; }, nullptr},
      {"top_p_nan", [](auto& r) { r.midi_top_p = NAN; }, "midi-top-p must be between 0 and 1"},
      {"decode_only_without_frames", [](auto& r) { r.decode_only = true; }, "--decode-only requires --frames-json"},
      {"frames_without_decode_only", [](auto& r) { r.frames_json = "f"; }, "--frames-json can only be used with --decode-only"},
      {"decode_threads_zero", [](auto& r) { r.decode_threads = 0; }, "--decode-threads must be greater than zero"},
      {"bpm_20", [](auto& r) { r.bpm = 20.0f; }, nullptr},
      {"bpm_400", [](auto& r) { r.bpm = 400.0f; }, nullptr},
      {"bpm_19_99", [](auto& r) { r.bpm = 19.99f; }, "bpm must be a finite number between 20 and 400"},
      {"bpm_400_01", [](auto& r) { r.bpm = 400.01f; }, "bpm must be a finite number between 20 and 400"},
      {"bpm_nan", [](auto& r) { r.bpm = NAN; }, "bpm must be a finite number between 20 and 400"},
      {"key_mixed_case", [](auto& r) { r.key_scale = " c   MINOR "; }, nullptr},
      {"key_flat", [](auto& r) { r.key_scale = "Bb major"; }, nullptr},
      {"key_sharp", [](auto& r) { r.key_scale = "f# minor"; }, nullptr},
      {"key_alone", [](auto& r) { r.key_scale = "C"; }, "key-scale must be formatted as \"<note> <major|minor>\", e.g. \"C major\""},
      {"key_three_words", [](auto& r) { r.key_scale = "C major x"; }, "key-scale must be formatted as \"<note> <major|minor>\", e.g. \"C major\""},
      {"key_h", [](auto& r) { r.key_scale = "H major"; }, "key-scale root must be a note letter A-G, got 'H'"},
      {"key_digit", [](auto& r) { r.key_scale = "1 major"; }, "key-scale root must be a note letter A-G, got '1'"},
      {"key_capital_b", [](auto& r) { r.key_scale = "CB major"; }, "key-scale root may only have a '#' or 'b' accidental, got 'CB'"},
      {"key_double_sharp", [](auto& r) { r.key_scale = "C## major"; }, "key-scale root may only have a '#' or 'b' accidental, got 'C##'"},
      {"key_double_flat", [](auto& r) { r.key_scale = "Cbb major"; }, "key-scale root may only have a '#' or 'b' accidental, got 'Cbb'"},
      {"key_dorian", [](auto& r) { r.key_scale = "C Dorian"; }, "key-scale mode must be 'major' or 'minor', got 'Dorian'"},
      {"key_non_ascii_letter", [](auto& r) { r.key_scale = "\xc3\x89 major"; }, "key-scale root must be a note letter A-G, got '\xc3\x89'"},
      {"ts_4_4", [](auto& r) { r.time_signature = "4/4"; }, nullptr},
      {"ts_plus", [](auto& r) { r.time_signature = "+6/+8"; }, nullptr},
      {"ts_leading_zeros", [](auto& r) { r.time_signature = "07/008"; }, nullptr},
      {"ts_255", [](auto& r) { r.time_signature = "255/255"; }, nullptr},
      {"ts_7_3", [](auto& r) { r.time_signature = "7/3"; }, nullptr},
      {"ts_no_slash", [](auto& r) { r.time_signature = "4"; }, "time-signature must be formatted as \"N/D\", e.g. \"4/4\""},
      {"ts_empty_num", [](auto& r) { r.time_signature = "/4"; }, "time-signature numerator must be a whole number"},
      {"ts_minus", [](auto& r) { r.time_signature = "-4/4"; }, "time-signature numerator must be a whole number"},
      {"ts_256", [](auto& r) { r.time_signature = "256/4"; }, "time-signature numerator must be a whole number"},
      {"ts_space_before_slash", [](auto& r) { r.time_signature = "4 /4"; }, "time-signature numerator must be a whole number"},
      {"ts_empty_den", [](auto& r) { r.time_signature = "4/"; }, "time-signature denominator must be a whole number"},
      {"ts_negative_den", [](auto& r) { r.time_signature = "4/-4"; }, "time-signature denominator must be a whole number"},
      {"ts_two_slashes", [](auto& r) { r.time_signature = "4/4/4"; }, "time-signature denominator must be a whole number"},
      {"ts_zero_num", [](auto& r) { r.time_signature = "0/4"; }, "time-signature numerator and denominator must be greater than zero"},
      {"ts_zero_den", [](auto& r) { r.time_signature = "4/0"; }, "time-signature numerator and denominator must be greater than zero"},
  };
  for (const Case& c : table) {
    // A new request for each row keeps one row's edits from reaching the next.
    GenerateRequest r = base();
    c.edit(r);
    auto v = validate_request(r);
    if (c.error == nullptr) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      // Must be an ASSERT because error() is read right after it. A failure here ends the whole
      // test, so later rows do not run.
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
      // Validation errors stand alone, with no underlying error chained behind them.
      EXPECT_EQ(v.error().cause(), nullptr) << c.name;
    }
  }
}

// Trimming works on Unicode white space, not just ASCII. Only the ends are cut: the three inner
// spaces and the capitals of "c   MINOR" survive, so code that uses key_scale must still cope with
// both.
TEST(Validate, Normalisation) {
  GenerateRequest r = base();
  r.prompt = "\u3000 hello\u2028";
  r.tags = "  rock, pop \t";
  r.key_scale = "  c   MINOR ";
  r.time_signature = " \u00a0";
  auto v = validate_request(r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->prompt, "hello");
  EXPECT_EQ(v->tags, "rock, pop");
  EXPECT_EQ(v->key_scale, "c   MINOR");
  // An optional field holding nothing but white space becomes unset instead of an empty string, so
  // it is not refused as malformed.
  EXPECT_FALSE(v->time_signature);

  // Starts over from a valid request to try the other two optional fields blank.
  r = base();
  r.tags = " \n ";
  r.key_scale = "\u2003";
  v = validate_request(r);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->tags);
  EXPECT_FALSE(v->key_scale);
}

TEST(Validate, MidiModelsDefaultToOutputMid) {
  for (ModelKind m : {ModelKind::TextToMidi, ModelKind::MidiLlm}) {
    GenerateRequest r = base();
    r.model = m;
    // The path was left at its default and is not marked explicit, so the MIDI models swap it for
    // a .mid name.
    EXPECT_EQ(validate_request(r)->output_path, "output.mid");
    r.output_path = "song.mid";
    // The flag travels with the path: a caller that sets a path of its own marks it explicit, and
    // the path is then kept.
    r.output_path_explicit = true;
    EXPECT_EQ(validate_request(r)->output_path, "song.mid");
  }
  GenerateRequest r = base();
  r.model = ModelKind::AceStepTurbo;
  // For this audio model the default path stays as it was.
  EXPECT_EQ(validate_request(r)->output_path, "output.wav");
}

TEST(Validate, HostTemperatureCheck) {
  GenerateRequest r = base();
  for (float t : {0.0f, -0.0f, 1.0f}) {
    r.temperature = t;
    EXPECT_TRUE(check_host_request(r)) << t;
  }
  for (float t : {NAN, INFINITY, -1e-40f, -0.5f}) {
    r.temperature = t;
    auto s = check_host_request(r);
    ASSERT_FALSE(s) << t;
    EXPECT_EQ(s.error().message(), "temperature must be a finite non-negative number");
  }
}

// Here spaces around the slash are accepted, so "4 / 4" gives 4 and 4, while validate_request
// refuses "4 /4". The two must not be taken as accepting the same text.
TEST(ParseTimeSignature, Table) {
  using P = std::optional<std::pair<uint8_t, uint8_t>>;
  // The pair is numerator, then denominator. Each is a uint8_t, so 255 fits and 256 gives an empty
  // result, as does a zero denominator.
  const std::vector<std::pair<std::string, P>> table = {
      {"4 / 4", P({4, 4})}, {"+7/8", P({7, 8})}, {"\u00a03/4\u3000", P({3, 4})}, {"255/1", P({255, 1})},
      {"4", std::nullopt},  {"4/0", std::nullopt}, {"x/4", std::nullopt},     {"4/4/4", std::nullopt},
      {"+/4", std::nullopt}, {"256/4", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, expected] : table) EXPECT_EQ(parse_time_signature(text), expected) << text;
}

// The second column is the largest value allowed, itself included. The limit applies to the value
// and not to the digit count: with a limit of 255, "0000255" passes and "2550" fails.
// 18446744073709551616 is one past the uint64_t range and must fail rather than wrap to 0. One
// leading plus is allowed, but a minus is refused even on zero, and so is a trailing space, so
// callers have to trim first.
TEST(Text, UnsignedDecimal) {
  using U = std::optional<uint64_t>;
  const std::vector<std::tuple<std::string, uint64_t, U>> table = {
      {"18446744073709551615", UINT64_MAX, U(UINT64_MAX)}, {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"+007", UINT64_MAX, U(7)}, {"+", UINT64_MAX, std::nullopt}, {"", UINT64_MAX, std::nullopt},
      {"-0", UINT64_MAX, std::nullopt}, {"1 ", UINT64_MAX, std::nullopt}, {"++1", UINT64_MAX, std::nullopt},
      {"255", 255, U(255)}, {"256", 255, std::nullopt}, {"0000255", 255, U(255)}, {"2550", 255, std::nullopt},
  };
  for (const auto& [text, max, expected] : table) EXPECT_EQ(parse_unsigned_decimal(text, max), expected) << text;
}

TEST(Text, WhiteSpaceAndUtf8) {
  // Multi-byte white space goes from both ends, while the space between a and b stays.
  EXPECT_EQ(trim_white_space("\x0b\x0c\xc2\x85\xe1\x9a\x80 a b \xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f"), "a b");
  // U+200B (zero width space) is not White_Space.
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");
  // A byte that is not valid UTF-8 is no white space: trimming stops at it and keeps it.
  EXPECT_EQ(trim_white_space("a\xff "), "a\xff");
  // A run of mixed white space separates words once, so no empty pieces appear.
  EXPECT_EQ(split_white_space("  c \u3000 minor  "), (std::vector<std::string_view>{"c", "minor"}));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x8e\xb5"));
  // In order: a byte that never occurs in UTF-8, a lead byte without its continuation, an overlong
  // form, a surrogate, a value above U+10FFFF, and a three-byte sequence cut after two.
  for (const char* bad : {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  // The cut sequence of two bytes becomes a single U+FFFD, not one for each byte, and the letter
  // after it is kept.
  EXPECT_EQ(utf8_lossy("a\xff" "b\xe2\x82" "c"), "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c");
}

}  // namespace
}  // namespace velkor::shell
