// Host mode through the real binary: request frames in, frames out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/process.h"

namespace velkor::testing {
namespace {

// Feeds length-prefixed JSON requests to the executable in host mode and compares stdout, stderr
// and exit status, mostly byte for byte. run_host() fixes the environment and starts the process;
// frame() wraps payloads on both sides of the comparison. The parameterized suite covers requests
// refused before a frame is sent, where stdout stays empty. The tests after it cover successful
// runs and failures in the model runners, which send an error frame and repeat the message on
// stderr. File checks rely on the working directory being a temporary one.
const std::string kBinary = VELKOR_GENERATE;

// The input goes to stdin unchanged, so a caller adds the length prefix itself and can also send a
// broken one. An empty cwd keeps the default of RunOptions.
RunResult run_host(const std::string& input, const std::string& cwd = "", bool close_stdout = false) {
  RunOptions o;
  o.stdin_bytes = input;
  // The Vulkan loader finds no driver: the GPU set-up fails the same way everywhere.
  o.env = {{"VELKOR_BURN_SOCKETPAIR", "1"},
           {"VK_DRIVER_FILES", "/nonexistent/vulkan-drivers"},
           {"VK_ICD_FILENAMES", "/nonexistent/vulkan-drivers"}};
  if (!cwd.empty()) o.cwd = cwd;
  o.close_stdout = close_stdout;
  return run_binary(kBinary, o);
}

std::string decode_error(const std::string& cause) {
  return "Error: failed to decode IPC JSON message\n\nCaused by:\n    " + cause + "\n";
}

// Fields without braces, so a test can put others before or after them. The text is 56 characters
// long, which the expected error columns depend on.
const std::string kBase = R"("prompt":"x","backend":"cpu","cfg_scale":1,"length":5000)";

// The input is the raw byte stream including its length prefix, and err is the whole of stderr.
// The name becomes part of a gtest name, so it must be unique and use only letters, digits and
// underscores.
struct BadFrame {
  const char* name;
  std::string input;
  std::string err;
};

// gtest finds this by argument-dependent lookup and prints the name where it would otherwise dump
// the struct.
void PrintTo(const BadFrame& c, std::ostream* os) { *os << c.name; }

class HostBadFrames : public ::testing::TestWithParam<BadFrame> {};

// Nothing on stdout, the error on stderr, status 1.
TEST_P(HostBadFrames, NoFrame) {
  const BadFrame& c = GetParam();
  std::string dir = make_temp_dir();
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_host(c.input, dir);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, 1);
  // A run that stalls on a huge declared length fails here.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  // The process ran in this directory, so a refused request must not leave even a default output
  // file.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

std::vector<BadFrame> bad_frames() {
  // Expected when the 8 length bytes are incomplete, as with 0 or 3 bytes. The payload error below
  // needs a complete length followed by too few bytes.
  const std::string len_err = "Error: failed to read IPC message length\n\nCaused by:\n    failed to fill whole buffer\n";
  const std::string payload_err = "Error: failed to read IPC message payload\n\nCaused by:\n    failed to fill whole buffer\n";
  // The object and 126 arrays make 127 levels, the deepest nesting accepted. One more array fails
  // at column 134: 7 characters of opening text plus 127 brackets. The last row drops the closing
  // brace of this string, so its error must be the missing end and not the depth.
  std::string deep = "{\"foo\":" + std::string(126, '[') + std::string(126, ']') + "," + kBase + "}";
  // Columns count characters of the payload from 1. With kBase at 56, "{" + kBase + "} x" puts the
  // stray x at column 60, and the repeated length key ends at 73. Both short arrays report length
  // 1 because the model at index 0 may be absent but the prompt at index 1 may not. The value 1e39
  // parses as JSON but exceeds the range of a 32-bit float, so it fails validation and not
  // decoding.
  return {
      {"empty_input", "", len_err},
      {"short_length", std::string("\x05\x00\x00", 3), len_err},
      {"short_payload", frame_length(100) + "{\"prompt\":", payload_err},
      {"length_2_pow_63", frame_length(uint64_t{1} << 63),
       "Error: failed to read IPC message payload\n\nCaused by:\n    request length 9223372036854775808 exceeds the limit of 1073741824 bytes\n"},
      // At the limit the length is taken, but memory grows only with the bytes that arrive.
      {"length_at_limit_short_payload", frame_length(uint64_t{1} << 30) + "{}", payload_err},
      {"length_just_over_limit", frame_length((uint64_t{1} << 30) + 1),
       "Error: failed to read IPC message payload\n\nCaused by:\n    request length 1073741825 exceeds the limit of 1073741824 bytes\n"},
      {"length_max", frame_length(~uint64_t{0}),
       "Error: failed to read IPC message payload\n\nCaused by:\n    request length 18446744073709551615 exceeds the limit of 1073741824 bytes\n"},
      {"zero_length", frame_length(0), decode_error("EOF while parsing a value at line 1 column 0")},
      {"trailing_characters", frame("{" + kBase + "} x"), decode_error("trailing characters at line 1 column 60")},
      {"trailing_bytes_after_frame_value", frame("{" + kBase + "}\n\n}"), decode_error("trailing characters at line 3 column 1")},
      {"duplicate_length_alias", frame("{" + kBase + ",\"seconds_total\":3}"), decode_error("duplicate field `length` at line 1 column 73")},
      {"missing_backend", frame(R"({"prompt":"x","cfg_scale":1,"length":5000})"), decode_error("missing field `backend` at line 1 column 42")},
      {"missing_prompt_first", frame(R"({"length":5})"), decode_error("missing field `prompt` at line 1 column 12")},
      {"topk_negative", frame("{" + kBase + ",\"topk\":-1}"), decode_error("invalid value: integer `-1`, expected u64 at line 1 column 67")},
      {"topk_fraction", frame("{" + kBase + ",\"topk\":2.5}"), decode_error("invalid type: floating point `2.5`, expected u64 at line 1 column 68")},
      {"prompt_number", frame(R"({"prompt":5})"), decode_error("invalid type: integer `5`, expected a string at line 1 column 11")},
      {"backend_case", frame(R"({"prompt":"x","backend":"Vulkan"})"),
       decode_error("unknown variant `Vulkan`, expected one of `cpu`, `vulkan`, `metal` at line 1 column 32")},
      {"acestep_lm_lower_case", frame("{" + kBase + ",\"acestep_lm\":\"4b\"}"),
       decode_error("unknown variant `4b`, expected one of `0.6B`, `1.7B`, `4B` at line 1 column 75")},
      {"backend_number", frame(R"({"prompt":"x","backend":1})"), decode_error("expected value at line 1 column 25")},
      {"not_an_object", frame("\"x\""), decode_error("invalid type: string \"x\", expected struct GenerateRequest at line 1 column 3")},
      {"array_too_short", frame(R"(["happy-new-year"])"),
       decode_error("invalid length 1, expected struct GenerateRequest with 25 elements at line 1 column 18")},
      {"array_empty", frame("[]"), decode_error("invalid length 1, expected struct GenerateRequest with 25 elements at line 1 column 2")},
      {"nesting_over_budget", frame("{\"foo\":" + std::string(127, '[') + std::string(127, ']') + "," + kBase + "}"),
       decode_error("recursion limit exceeded at line 1 column 134")},
      {"syntax_error", frame(R"({"prompt" "x"})"), decode_error("expected `:` at line 1 column 11")},
      {"validation_failure", frame(R"({"prompt":"  ","backend":"cpu","cfg_scale":1,"length":5000})"), "Error: prompt argument cannot be empty\n"},
      {"temperature_negative", frame("{" + kBase + ",\"temperature\":-1}"), "Error: temperature must be a finite non-negative number\n"},
      {"temperature_overflow", frame("{" + kBase + ",\"temperature\":1e39}"), "Error: temperature must be a finite non-negative number\n"},
      {"deep_but_within_budget_then_bad", frame(deep.substr(0, deep.size() - 1)), decode_error("EOF while parsing an object at line 1 column " + std::to_string(deep.size() - 1))},
  };
}

// The generator turns each name into a test such as Host/HostBadFrames.NoFrame/empty_input, which
// can be filtered on its own.
INSTANTIATE_TEST_SUITE_P(Host, HostBadFrames, ::testing::ValuesIn(bad_frames()),
                         [](const auto& info) { return std::string(info.param.name); });

// The number is passed as text because frames are compared by bytes: "0.0" must not become "0".
std::string progress(const std::string& phase, const std::string& progress, const std::string& op) {
  return frame(R"({"phase":")" + phase + R"(","progress":)" + progress + R"(,"operation":")" + op + R"("})");
}

TEST(Host, TextToMidiFramesAndZeroResponse) {
  std::string dir = make_temp_dir();
  // Vulkan is requested although run_host() hides the drivers, so this model must finish without a
  // device. The newline and spaces after the object lie inside the frame and must be accepted.
  RunResult r = run_host(frame(R"({"model":"text-to-midi","prompt":"x","backend":"vulkan","cfg_scale":1,"length":5000})" "\n  "), dir);
  // Comparing the whole of stdout also proves that nothing comes between or after the two frames.
  EXPECT_EQ(r.out, progress("text-to-midi", "0.0", "Generating MIDI") +
                       frame(R"({"backend":"vulkan","channels":0,"frames":0,"guidance_scale":0.0,"prompt_tokens":0,"sample_rate_hz":0,"length":0,"steps":0})"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // No explicit output: the default output.mid in the working directory.
  EXPECT_TRUE(std::filesystem::exists(dir + "/output.mid"));
  std::filesystem::remove_all(dir);
}

TEST(Host, PayloadLargerThanOneReadIsReadWhole) {
  std::string dir = make_temp_dir();
  // The unknown field foo is ignored and serves to carry 3 MiB. Stopping after a partial read
  // would cut the JSON and fail the run.
  const std::string payload = R"({"model":"text-to-midi","foo":")" + std::string(3 << 20, 'x') + "\"," + kBase + "}";
  RunResult r = run_host(frame(payload), dir);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/output.mid"));
  // Input that goes on after the frame is left unread.
  r = run_host(frame(R"({"model_dir":"/nonexistent/velkor",)" + kBase + "}") + std::string(1 << 20, 'z'), dir);
  // This error comes from the model stage, so the request was decoded and the 1 MiB of z after it
  // did not count as trailing characters. The request names no model, and the HeartMula assets are
  // the ones looked for.
  EXPECT_EQ(r.err, "Error: HeartMula assets are incomplete in /nonexistent/velkor and /nonexistent/velkor. Missing: heartmula.bpk, heartcodec.bpk, tokenizer.json, gen_config.json\n");
  EXPECT_EQ(r.status, 1);
  std::filesystem::remove_all(dir);
}

TEST(Host, ExplicitOutputPathIsHonoured) {
  std::string dir = make_temp_dir();
  // The same request fields as an object and as a positional array. The array stops after 8 of the
  // 25 fields, at the length, so the later ones may be left out.
  for (const std::string& payload :
       {std::string(R"({"model":"text-to-midi","output_path":"song.mid",)") + kBase + "}",
        std::string(R"(["text-to-midi","x",null,"song.mid",false,"cpu",1.5,6000])")}) {
    RunResult r = run_host(frame(payload), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir + "/song.mid")) << payload;
    EXPECT_FALSE(std::filesystem::exists(dir + "/output.mid")) << payload;
    // Without this the second payload could pass on the file left by the first.
    std::filesystem::remove(dir + "/song.mid");
  }
  std::filesystem::remove_all(dir);
}

TEST(Host, RunnerFailureSendsOneErrorFrame) {
  struct Case {
    // The payload has no length prefix yet. The message goes into the expected JSON unescaped, so
    // it must not contain quotes, backslashes or control characters.
    std::string payload;
    std::string message;
  };
  // The first row names no model directory and still expects the device error, not one about
  // missing assets. The second writes the backend as an object with a null value, a form accepted
  // next to the plain string.
  const std::vector<Case> table = {
      {R"({"prompt":"x","backend":"vulkan","cfg_scale":1,"length":5000})",
       "Failed to initialize Vulkan: no Vulkan driver found (the loader lists no usable driver); install one (for a software device, Mesa's mesa-vulkan-drivers), or run with --backend cpu"},
      {R"({"model":"acestep-turbo","prompt":"x","backend":{"metal":null},"cfg_scale":1,"length":5000})",
       "Failed to initialize Metal: Metal is not available on this system; run with --backend cpu"},
      {R"({"model":"acestep-sft","model_dir":"/nonexistent/velkor",)" + kBase + "}",
       "ACE-Step model directory /nonexistent/velkor is missing required files: qwen3-encoder.bpk, qwen3_config.json, "
       "sft-acestep-lm.bpk, sft-lm_config.json, sft-lm_tokenizer.json, sft-acestep-dit.bpk, sft-dit_config.json, "
       "sft-acestep-condition.bpk, acestep-vae.bpk, vae_config.json, silence_latent.bpk, tokenizer.json"},
      // inspect_only and decode_only are not consulted in host mode.
      {R"({"model":"RL","inspect_only":true,"decode_only":true,"frames_json":"f.json",)"
       R"("model_dir":"/nonexistent/velkor",)" + kBase + "}",
       "HeartMula assets are incomplete in /nonexistent/velkor and /nonexistent/velkor. Missing: heartmula.bpk, heartcodec.bpk, tokenizer.json, gen_config.json"},
  };
  for (const Case& c : table) {
    RunResult r = run_host(frame(c.payload));
    // The whole of stdout is one error frame: these failures come before progress is reported.
    EXPECT_EQ(r.out, frame("{\"error\":\"" + c.message + "\"}")) << c.payload;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n") << c.payload;
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Host, MidiLlmSendsLoadingFrameFirst) {
  std::string dir = make_temp_dir();
  RunResult r = run_host(frame(R"({"model":"midi-llm","model_dir":")" + dir + R"(",)" + kBase + "}"), dir);
  const std::string first = progress("midi-llm", "0.0", "Loading MIDI-LLM");
  // Fatal, because substr below throws when its start lies past the end of the string.
  ASSERT_GE(r.out.size(), first.size());
  EXPECT_EQ(r.out.substr(0, first.size()), first);
  // Then exactly one final error frame: the files are not there.
  std::string rest = r.out.substr(first.size());
  ASSERT_GE(rest.size(), 8u);
  uint64_t n = 0;
  // Reads the 8-byte length with its lowest byte first: bytes 0x2c, 0x01 and six zeros give 44 +
  // 256 = 300. The cast through unsigned char keeps a byte of 0x80 or more from being
  // sign-extended into the higher bits.
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(rest[static_cast<size_t>(i)])) << (8 * i);
  // Equality rules out both a cut frame and a second one after it.
  EXPECT_EQ(rest.size(), 8 + n);
  EXPECT_EQ(rest.substr(8, 10), "{\"error\":\"");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
  std::filesystem::remove_all(dir);
}

#if defined(VELKOR_HAVE_MIDI_LLM)
TEST(Host, MidiLlmGeneratingFrameComesBeforeDeviceSetUp) {
  std::string dir = make_temp_dir();
  // Empty files are enough here: the run must reach the device error without complaining about
  // their content, so only their presence has mattered by then.
  write_file(dir + "/tokenizer.json", "");
  write_file(dir + "/model.safetensors", "");
  RunResult r = run_host(
      frame(R"({"model":"midi-llm","model_dir":")" + dir + R"(","prompt":"x","backend":"vulkan","cfg_scale":1,"length":5000})"), dir);
  const std::string message = "Failed to initialize Vulkan: no Vulkan driver found (the loader lists no usable driver); install one (for a software device, Mesa's mesa-vulkan-drivers), or run with --backend cpu";
  // The 0.5 report must precede the error frame, which places device set-up after it.
  EXPECT_EQ(r.out, progress("midi-llm", "0.0", "Loading MIDI-LLM") + progress("midi-llm", "0.5", "Generating MIDI tokens") +
                       frame("{\"error\":\"" + message + "\"}"));
  EXPECT_EQ(r.err, "Error: " + message + "\n");
  EXPECT_EQ(r.status, 1);
  std::filesystem::remove_all(dir);
}
#endif

TEST(Host, GenerateOnlyVariableHasNoEffect) {
  RunOptions o;
  o.stdin_bytes = frame(R"({"model":"RL","model_dir":"/nonexistent/velkor",)" + kBase + "}");
  // Set up by hand because run_host() has a fixed environment. The request uses the CPU, so the
  // driver variables are not needed.
  o.env = {{"VELKOR_BURN_SOCKETPAIR", "1"}, {"VELKOR_HEARTMULA_GENERATE_ONLY", "1"}};
  RunResult r = run_binary(kBinary, o);
  // The host flow's error frame: no generator child.
  const std::string message = "HeartMula assets are incomplete in /nonexistent/velkor and /nonexistent/velkor. Missing: heartmula.bpk, heartcodec.bpk, tokenizer.json, gen_config.json";
  EXPECT_EQ(r.out, frame("{\"error\":\"" + message + "\"}"));
  EXPECT_EQ(r.err, "Error: " + message + "\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Host, ClosedStdoutFailsTheRun) {
  std::string dir = make_temp_dir();
  RunResult r = run_host(frame(R"({"model":"text-to-midi",)" + kBase + "}"), dir, /*close_stdout=*/true);
  // Error 32 is EPIPE on Linux. Getting this text and status 1 means the failed write was reported
  // as an ordinary error and the process was not ended by SIGPIPE.
  EXPECT_EQ(r.err, "Error: failed to flush IPC JSON message\n\nCaused by:\n    Broken pipe (os error 32)\n");
  EXPECT_EQ(r.status, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkor::testing
