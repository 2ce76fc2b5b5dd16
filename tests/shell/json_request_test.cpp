// The request's JSON form and the strict reader underneath it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "common/json_reader.h"
#include "support/process.h"
#include "shell/request_json.h"

namespace velkor::shell {
namespace {

// Members without the enclosing braces, so that tests can put further members before or after
// them. `prompt`, `cfg_scale` and `length` have no default, and leaving one out is an error.
const std::string kBase = R"("prompt":"x","backend":"cpu","cfg_scale":1,"length":5000)";

// `read_document` runs the request reader over the text, so syntax errors and errors about fields
// come back through the same Result.
Result<GenerateRequest> decode(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) { return read_generate_request(r); });
}

std::string decode_error(std::string_view text) {
  auto r = decode(text);
  // No expected message equals this marker, so input accepted by mistake shows up as a readable
  // mismatch.
  if (r) return "<ok>";
  return r.error().message();
}

TEST(RequestJson, MinimalObjectTakesEveryDefault) {
  auto r = decode("{" + kBase + "}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model, ModelKind::HappyNewYear);
  EXPECT_EQ(r->prompt, "x");
  EXPECT_EQ(r->output_path, "output.wav");
  // The path above is the default, and this flag records that the request did not give it.
  // `ArrayForm` passes the very same path and expects the flag to be true.
  EXPECT_FALSE(r->output_path_explicit);
  EXPECT_EQ(r->backend, BackendKind::Cpu);
  EXPECT_EQ(r->cfg_scale, 1.0f);
  EXPECT_EQ(r->length, 5000u);
  EXPECT_EQ(r->ode_steps, 10u);
  EXPECT_EQ(r->topk, 50u);
  EXPECT_EQ(r->temperature, 1.0f);
  EXPECT_EQ(r->acestep_lm, AceStepLmSize::Lm0_6B);
  EXPECT_EQ(r->midi_length_seconds, 10.0f);
  EXPECT_EQ(r->midi_max_tokens, 1024u);
  EXPECT_EQ(r->midi_top_p, 0.98f);
  EXPECT_EQ(r->decoder_seed, 0u);
  EXPECT_EQ(r->midi_seed, 0u);
  EXPECT_FALSE(r->model_dir || r->lyrics || r->tags || r->frames_json || r->decode_threads || r->bpm ||
               r->key_scale || r->time_signature);
  EXPECT_FALSE(r->inspect_only);
  EXPECT_FALSE(r->decode_only);
}

TEST(RequestJson, LengthAliases) {
  for (const char* key : {"length", "max_audio_length_ms", "seconds_total"}) {
    auto r = decode(std::string(R"({"prompt":"x","backend":"cpu","cfg_scale":1,")") + key + R"(":7})");
    ASSERT_TRUE(r) << key << ": " << r.error().message();
    EXPECT_EQ(r->length, 7u);
  }
  // Aliases share one slot, so two different spellings count as a repeat, and the message uses the
  // main name. Column 53 is the closing quote of `"seconds_total"`.
  EXPECT_EQ(decode_error(R"({"max_audio_length_ms":1,"prompt":"x","seconds_total":2})"),
            "duplicate field `length` at line 1 column 53");
  // The repeat is noticed at the key: the position is before its colon.
  EXPECT_EQ(decode_error("{\"prompt\":\"x\",\"prompt\"  :1}"), "duplicate field `prompt` at line 1 column 24");
}

TEST(RequestJson, ValuesOfEveryField) {
  // Covers the less usual spellings: enum values as a one-member object holding null, an explicit
  // null for an optional field, exponents, and an unknown key with nested content. The seed is the
  // largest 64-bit value, which a detour through double would round up to 2^64.
  auto r = decode(R"({"model":{"midi-llm":null},"prompt":"p\u00e9\n","model_dir":"/m","output_path":"o.mid",
    "inspect_only":true,"backend":{"metal":null},"cfg_scale":2.5,"length":1,"ode_steps":3,"lyrics":"l","tags":null,
    "topk":4,"temperature":0.5,"decode_only":true,"frames_json":"f","decode_threads":2,"decoder_seed":18446744073709551615,
    "bpm":120,"key_scale":"C major","time_signature":"3/4","acestep_lm":"4B","midi_length_seconds":1e-3,
    "midi_seed":9,"midi_max_tokens":5,"midi_top_p":-0.0,"unknown":{"a":[1,{"b":null}],"c":"\""}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model, ModelKind::MidiLlm);
  EXPECT_EQ(r->prompt, "p\xc3\xa9\n");
  EXPECT_EQ(r->model_dir, "/m");
  EXPECT_EQ(r->output_path, "o.mid");
  EXPECT_TRUE(r->output_path_explicit);
  EXPECT_TRUE(r->inspect_only);
  EXPECT_EQ(r->backend, BackendKind::Metal);
  EXPECT_EQ(r->cfg_scale, 2.5f);
  EXPECT_EQ(r->ode_steps, 3u);
  EXPECT_EQ(r->lyrics, "l");
  EXPECT_FALSE(r->tags);
  EXPECT_EQ(r->topk, 4u);
  EXPECT_EQ(r->temperature, 0.5f);
  EXPECT_TRUE(r->decode_only);
  EXPECT_EQ(r->frames_json, "f");
  EXPECT_EQ(r->decode_threads, 2u);
  EXPECT_EQ(r->decoder_seed, 18446744073709551615u);
  EXPECT_EQ(r->bpm, 120.0f);
  EXPECT_EQ(r->key_scale, "C major");
  EXPECT_EQ(r->time_signature, "3/4");
  EXPECT_EQ(r->acestep_lm, AceStepLmSize::Lm4B);
  EXPECT_EQ(r->midi_length_seconds, 1e-3f);
  EXPECT_EQ(r->midi_seed, 9u);
  EXPECT_EQ(r->midi_max_tokens, 5u);
  // An equality check would not do, because -0.0 equals 0.0; only the sign bit shows that the
  // minus survived.
  EXPECT_TRUE(std::signbit(r->midi_top_p));
}

TEST(RequestJson, FloatFields) {
  struct Case {
    std::string text;
    float expected;
  };
  // 16777217 is 2^24 + 1, midway between two floats, and goes to the even one, 16777216. Values
  // too large for a float but not for a double, such as 1e39, become infinity rather than an
  // error; compare 1e400 in `ErrorTexts`. Values too small become zero.
  const Case table[] = {
      {"1", 1.0f},
      {"16777217", 16777216.0f},  // nearest float, ties to even
      {"0.1", 0.1f},
      {"3.4028235677973366e38", INFINITY},  // FLT_MAX plus half an ulp rounds up
      {"3.4028235677973362e38", 3.4028234663852886e38f},
      {"1e39", INFINITY},
      {"-1e39", -INFINITY},
      {"1e-50", 0.0f},
      {"1e-310", 0.0f},
      {"0." + std::string(400, '0') + "1", 0.0f},
      {"1.401298464324817e-45", 1.4e-45f},
      {"-9223372036854775808", -9223372036854775808.0f},
  };
  for (const Case& c : table) {
    auto r = decode("{" + kBase + ",\"bpm\":" + c.text + "}");
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r->bpm, c.expected) << c.text;
  }
}

TEST(RequestJson, ArrayForm) {
  // The array form gives the fields by position. These eight reach as far as `length`, the last
  // one without a default, so the array may stop here and the rest take their defaults.
  auto r = decode(R"(["happy-new-year","x",null,"output.wav",false,"cpu",1.5,6000])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->length, 6000u);
  EXPECT_EQ(r->midi_top_p, 0.98f);
  EXPECT_TRUE(r->output_path_explicit);

  // All 25 elements, left without the closing bracket so that the cases below can add their own
  // ending.
  std::string full = R"(["RL","x",null,"o",false,"cpu",1.5,6000,10,null,null,50,1.0,false,null,null,0,null,null,null,"0.6B",10.0,0,1024,0.5)";
  auto f = decode(full + "]");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->model, ModelKind::RL);
  EXPECT_EQ(f->midi_top_p, 0.5f);
  // The open text is 115 bytes and the comma is the 116th, so column 117 is the character after
  // it. That character decides the message: a value means too many elements, a bracket a trailing
  // comma.
  EXPECT_EQ(decode_error(full + ",1]"), "trailing characters at line 1 column 117");
  EXPECT_EQ(decode_error(full + ",]"), "trailing comma at line 1 column 117");
  // The number in the message is how many elements were read, and the column is that of the
  // closing bracket. Arrays of five, six and seven elements each stop before a field that must be
  // given.
  EXPECT_EQ(decode_error(R"(["RL","x",null,"o",false])"),
            "invalid length 5, expected struct GenerateRequest with 25 elements at line 1 column 25");
  EXPECT_EQ(decode_error(R"(["RL","x",null,"o",false,"cpu"])"),
            "invalid length 6, expected struct GenerateRequest with 25 elements at line 1 column 31");
  EXPECT_EQ(decode_error(R"(["RL","x",null,"o",false,"cpu",1])"),
            "invalid length 7, expected struct GenerateRequest with 25 elements at line 1 column 33");
}

// Message texts and positions are compared exactly, so any change in wording, or in when the
// reader notices an error, shows up here.
TEST(RequestJson, ErrorTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> table = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct GenerateRequest at line 1 column 1"},
      {"null", "invalid type: null, expected struct GenerateRequest at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"prompt\":\"x\",}", "trailing comma at line 1 column 15"},
      {"{\"prompt\":\"x\" \"a\"}", "expected `,` or `}` at line 1 column 15"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"prompt\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"prompt\":\"\\q\"}", "invalid escape at line 1 column 13"},
      {"{\"prompt\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 18"},
      {"{\"prompt\":\"\\ud800\\n\"}", "unexpected end of hex escape at line 1 column 19"},
      {"{\"prompt\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 23"},
      {"{\"prompt\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 17"},
      {"{\"prompt\":\"\\uzz\"}\n", "invalid escape at line 1 column 17"},
      {"{\"prompt\":\"\\u12", "EOF while parsing a string at line 1 column 15"},
      {"{\"prompt\":\"\xff\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"prompt\":\"\xc3(\\n\\q\"}", "invalid escape at line 1 column 17"},
      {"{\"prompt\":\"\xe2\x82", "EOF while parsing a string at line 1 column 13"},
      {"{\"a\xff\":1}", "invalid unicode code point at line 1 column 5"},
      {"{\"prompt\":\"x", "EOF while parsing a string at line 1 column 12"},
      {"{\"prompt\":tru}", "expected ident at line 1 column 14"},
      {"{\"prompt\":nul", "EOF while parsing a value at line 1 column 13"},
      {"{\"prompt\":null}", "invalid type: null, expected a string at line 1 column 14"},
      {"{\"prompt\":[1]}", "invalid type: sequence, expected a string at line 1 column 10"},
      {"{\"prompt\":{}}", "invalid type: map, expected a string at line 1 column 10"},
      {"{\"inspect_only\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 17"},
      {"{\"output_path\":null}", "invalid type: null, expected path string at line 1 column 19"},
      {"{\"cfg_scale\":\"1\"}", "invalid type: string \"1\", expected f32 at line 1 column 16"},
      {"{\"length\":1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 13"},
      {"{\"length\":18446744073709551616}", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 30"},
      {"{\"length\":1e15}", "invalid type: floating point `1000000000000000.0`, expected u64 at line 1 column 14"},
      {"{\"length\":1e16}", "invalid type: floating point `1e16`, expected u64 at line 1 column 14"},
      {"{\"length\":1e-5}", "invalid type: floating point `0.00001`, expected u64 at line 1 column 14"},
      {"{\"length\":-1.5e-6}", "invalid type: floating point `-1.5e-6`, expected u64 at line 1 column 17"},
      {"{\"length\":-0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 12"},
      {"{\"length\":01}", "invalid number at line 1 column 12"},
      {"{\"length\":-}", "invalid number at line 1 column 12"},
      {"{\"length\":1.}", "invalid number at line 1 column 13"},
      {"{\"bpm\":1e400}", "number out of range at line 1 column 12"},
      {"{\"bpm\":-" + std::string(400, '9') + ".5}", "number out of range at line 1 column 410"},
      {"{\"model\":\"rl\"}", "unknown variant `rl`, expected one of `happy-new-year`, `RL`, `acestep-turbo`, `acestep-sft`, `text-to-midi`, `midi-llm` at line 1 column 13"},
      {"{\"model\":{\"RL\":1}}", "invalid type: integer `1`, expected unit at line 1 column 16"},
      {"{\"model\":{\"RL\":null,\"x\":null}}", "expected value at line 1 column 19"},
      {"{\"model\":null}", "expected value at line 1 column 10"},
      {"{\"model\":{1:null}}", "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {"{\"model\":{}}", "expected value at line 1 column 11"},
      {"{\"prompt\":\"a\\\"b\",\"prompt\":1}", "duplicate field `prompt` at line 1 column 25"},
      {"{\"backend\":\"cpu\",\"cfg_scale\":1,\"length\":1}", "missing field `prompt` at line 1 column 42"},
      {"{\"prompt\":\"x\",\"backend\":\"cpu\",\"length\":1}", "missing field `cfg_scale` at line 1 column 41"},
      {"{\"prompt\":\"x\",\"backend\":\"cpu\",\"cfg_scale\":1}", "missing field `length` at line 1 column 44"},
  };
  for (const Case& c : table) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

TEST(RequestJson, UnknownKeysAreSkippedWhateverTheyHold) {
  // `output_path_explicit` is a member of the struct but not a key of the format, so it is skipped
  // like `foo` and a request cannot set the flag itself.
  auto r = decode("{\"output_path_explicit\":true,\"foo\":{\"a\":[1,2,{\"b\":\"\\u20ac\"}]}," + kBase + ",\"zzz\":-1.5e3}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->output_path_explicit);
}

TEST(RequestJson, NestingBudget) {
  // The object is one level; 126 arrays inside it stay within the 128 budget.
  auto within = decode("{\"foo\":" + std::string(126, '[') + std::string(126, ']') + "," + kBase + "}");
  EXPECT_TRUE(within) << within.error().message();
  // One more array makes 128 levels with the object, and the 128th is refused. The prefix is 7
  // bytes long, so column 134 is the 127th bracket. The input of a million brackets below stops at
  // the same place, before its missing end is noticed.
  EXPECT_EQ(decode_error("{\"foo\":" + std::string(127, '[') + std::string(127, ']') + "," + kBase + "}"),
            "recursion limit exceeded at line 1 column 134");
  // A huge nesting depth fails early, without deep recursion.
  EXPECT_EQ(decode_error("{\"foo\":" + std::string(1000000, '[')), "recursion limit exceeded at line 1 column 134");
}

TEST(RequestJson, SurrogatePairsDecode) {
  auto r = decode(R"({"prompt":"\ud83c\udfb5 \u00e9","backend":"cpu","cfg_scale":1,"length":1})");
  ASSERT_TRUE(r) << r.error().message();
  // The two escapes combine into one code point: 0x10000 + (0x3c << 10) + 0x3b5 = 0x1f3b5, which
  // is four bytes in UTF-8.
  EXPECT_EQ(r->prompt, "\xf0\x9f\x8e\xb5 \xc3\xa9");
}

// Mutated requests never crash the reader, and every failure names a position
// inside the input.
TEST(RequestJson, MutatedInputsFailCleanly) {
  // Valid documents to start from, so a few edits reach deep into the reader instead of failing at
  // the first byte. They cover the object form, the array form cut after 13 elements, and a nested
  // unknown value with a surrogate pair.
  const std::vector<std::string> seeds = {
      "{" + kBase + ",\"tags\":\"a\\u00e9\\\"\",\"bpm\":1.5e2,\"model\":{\"RL\":null}}",
      R"(["text-to-midi","x",null,"o.mid",false,"cpu",1.5,6000,10,null,null,50,1.0])",
      "{\"foo\":[[[{\"a\":[1,-2.5e-3,true,false,null,\"\\ud83c\\udfb5\"]}]]]," + kBase + "}",
  };
  // Mostly characters that mean something in JSON: brackets, quotes, digits and the letters of the
  // literals. The last three are a control character and two bytes that are not valid UTF-8 by
  // themselves.
  const std::string alphabet = "{}[]\",:\\0123456789-+.eEtrufalsn \n\t\x01\xff\xc3";
  uint64_t state = 12345;
  // A xorshift generator with a fixed start, so each run tests the same documents and a failure
  // can be repeated. The state must not be zero, since it would then stay zero.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text = seeds[next() % seeds.size()];
    const int edits = 1 + static_cast<int>(next() % 4);
    // The check for empty text matters: deletion or truncation can leave nothing, and `%
    // text.size()` would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = next() % text.size();
      switch (next() % 4) {
        case 0: text[at] = alphabet[next() % alphabet.size()]; break;
        case 1: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        case 2: text.erase(at, 1); break;
        // Cuts the document short at a random place, which exercises the end-of-input errors.
        case 3: text.resize(at); break;
      }
    }
    auto r = decode(text);
    // An edit may leave a valid request, for instance by changing a digit. Only failures carry a
    // position to check.
    if (r) continue;
    const std::string& m = r.error().message();
    // Searches from the end, because a message can quote input text that itself contains these
    // words, while the position comes last.
    size_t at_line = m.rfind(" at line ");
    ASSERT_NE(at_line, std::string::npos) << m;
    size_t col = m.rfind(" column ");
    ASSERT_NE(col, std::string::npos) << m;
    // The digits start 8 characters after the match, the length of ` column `. A column counts
    // from the last newline, so it cannot exceed the size of the whole text.
    ASSERT_LE(std::stoull(m.substr(col + 8)), text.size()) << m << " in " << text;
  }
}

// Syntax acceptance agrees with Python's strict json module on mutated documents.
TEST(JsonReader, AcceptsWhatPythonAccepts) {
  // All three are valid as they stand. The third has surrounding spaces, a 23-digit integer that
  // fits no 64-bit type, and an upper-case exponent.
  const std::vector<std::string> seeds = {
      R"({"a":[1,-2.5e-3,true,false,null,"x\u00e9\n"],"b":{"c":{}},"d":[]})",
      R"([0,1e5,-0.0,"\ud83c\udfb5","\"\\\/\b\f\r\t",[[]],{"k":"v"}])",
      R"(  {"nested":[{"x":12345678901234567890123},{"y":1.5E+3}]} )",
  };
  // Adds 0xa9 to the alphabet of the previous test. After 0xc3 it completes a valid two-byte
  // character, so edits can produce good as well as broken UTF-8.
  const std::string alphabet = "{}[]\",:\\0123456789-+.eEtrufalsn \n\t\x01\xff\xc3\xa9u";
  uint64_t state = 99;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> docs;
  for (int iter = 0; iter < 5000; ++iter) {
    std::string text = seeds[next() % seeds.size()];
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text[at] = alphabet[next() % alphabet.size()]; break;
        case 1: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        case 2: text.erase(at, 1); break;
      }
    }
    // The documents are collected first, so one Python process can judge all of them.
    docs.push_back(text);
  }
  velkor::testing::TempDir dir;
  const std::string path = dir.path("docs.hex");
  {
    // One document per line in hex, because the documents may contain newlines, control characters
    // and broken UTF-8. `{`, for example, becomes `7b`.
    std::string hex;
    static constexpr char kHex[] = "0123456789abcdef";
    for (const std::string& d : docs) {
      // The byte must be unsigned: with a signed char, 0xff would be negative and `c >> 4` would
      // index before the start of `kHex`.
      for (unsigned char c : d) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
      }
      hex += '\n';
    }
    velkor::testing::write_file(path, hex);
  }
  std::string cmd = std::string("/usr/bin/python3 " VELKOR_TEST_SOURCE_DIR "/json_accept_oracle.py < ") + path;
  auto [verdicts, status] = velkor::testing::run_shell(cmd);
  if (status != 0) GTEST_SKIP() << "python3 is not available";
  std::vector<char> v;
  for (char c : verdicts)
    if (c != '\n') v.push_back(c);
  // The oracle answers with one character per document, in order. Verdicts are matched to
  // documents by index alone, so a missing one would shift all that follow.
  ASSERT_EQ(v.size(), docs.size());
  size_t compared = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    // A dash means there is no verdict to compare for this document; otherwise `1` stands for
    // accepted.
    if (v[i] == '-') continue;
    // `skip_value` checks the syntax of any value without expecting certain fields, so the result
    // depends on the JSON alone and not on the request format.
    auto ours = json::read_document(docs[i], [](json::Reader& r) -> Status { return r.skip_value(); });
    EXPECT_EQ(ours.has_value(), v[i] == '1') << docs[i] << (ours ? "" : " -> " + ours.error().message());
    ++compared;
  }
  // Keeps the test from passing emptily: if the oracle answered most of the 5000 documents with a
  // dash, the loop would have compared next to nothing.
  EXPECT_GT(compared, 4000u);
}

TEST(ResponseJson, ExactBytes) {
  GenerateResponse resp;
  resp.backend = BackendKind::Vulkan;
  resp.channels = 2;
  resp.frames = 1440000;
  resp.guidance_scale = 1.5f;
  resp.prompt_tokens = -3;
  resp.sample_rate_hz = 48000;
  resp.length = 30000;
  resp.steps = 8;
  // Comparing the whole string fixes the key order and the absence of spaces, not just the values.
  // The order is not alphabetical throughout: `length` and `steps` come after `sample_rate_hz`.
  EXPECT_EQ(generate_response_json(resp),
            R"({"backend":"vulkan","channels":2,"frames":1440000,"guidance_scale":1.5,"prompt_tokens":-3,"sample_rate_hz":48000,"length":30000,"steps":8})");
  EXPECT_EQ(error_frame_json("bad \"x\"\n\x01"), R"({"error":"bad \"x\"\n\u0001"})");
}

}  // namespace
}  // namespace velkor::shell
