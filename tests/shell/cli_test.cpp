// The command line through the real binary: stdout bytes, stderr and exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace velkor::testing {
namespace {

// Starts the built program as a child process and compares what it writes and how it exits. Single
// runs with fixed output sit in a parameter table; tests that run the program several times, or
// look at files it leaves, are written out below it. The expected error texts are compared byte
// for byte, some of them only as a prefix, so a changed wording, order or newline fails. Files
// that the asset check looks for are written by the tests themselves into temporary directories.
const std::string kBinary = VELKOR_GENERATE;

std::string usage() { return read_file(VELKOR_USAGE_FIXTURE); }

// The complete stderr of a failure with a single message. Two results joined with + describe a run
// where the child prints its report and the parent then adds its own.
std::string err(const std::string& message) { return "Error: " + message + "\n"; }

// The Vulkan loader finds no driver: the GPU set-up fails the same way everywhere.
void without_vulkan_driver(RunOptions& o) {
  // Older Vulkan loaders know only VK_ICD_FILENAMES and newer ones prefer VK_DRIVER_FILES, so both
  // point at a path that does not exist. If a loader ignored the one that was set, a machine with
  // a real driver could get past set-up and fail the acestep_vulkan row.
  o.env["VK_DRIVER_FILES"] = "/nonexistent/vulkan-drivers";
  o.env["VK_ICD_FILENAMES"] = "/nonexistent/vulkan-drivers";
}

struct CliCase {
  // Becomes the suffix of the gtest name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// gtest finds this by argument-dependent lookup, so it has to stay in CliCase's namespace;
// otherwise a failure would print the struct as raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliTable : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTable, StdoutStderrStatus) {
  const CliCase& c = GetParam();
  // The child runs in its own directory, so a file written under a relative name cannot be seen by
  // another case. The checks below are EXPECT, not ASSERT, so remove_all is still reached after a
  // mismatch.
  std::string dir = make_temp_dir();
  RunOptions o;
  o.args = c.args;
  o.cwd = dir;
  without_vulkan_driver(o);
  RunResult r = run_binary(kBinary, o);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  std::filesystem::remove_all(dir);
}

const std::string kUsageMarker = "<usage>";

// Runs while gtest registers the tests, before a test body starts. Several rows pin the order of
// the parser's work. Arguments are handled from left to right: --topk 0 fails before a later
// --help is seen, while --help ends the run before --bogus is judged. An option takes the next
// argument whatever it looks like, so in "--output --model a b" the output path is --model, and a
// and b are left as two positionals.
std::vector<CliCase> cases() {
  const std::string u = usage();
  // Neither 0xff nor 0xfe can occur in UTF-8, so the string is invalid from its first byte.
  const std::string bad_utf8 = "\xff\xfe";
  // Some numeric rows sit on type limits. 18446744073709551616 is 2^64, one above the largest
  // 64-bit unsigned value, and is reported as not being a whole number. 1e39 exceeds the largest
  // float, about 3.4e38, so it turns infinite and gets the finite message, while -1e-40 is
  // subnormal but still below zero. A minus sign fails topk's whole-number rule, yet +5 passes:
  // that row goes on to fail at the missing model directory, which shows that the value was taken.
  return {
      {"help_long", {"--help"}, u, "", 0},
      {"help_short", {"-h"}, u, "", 0},
      {"help_after_options_ignores_later_args", {"--tags", "rock", "--help", "--bogus"}, u, "", 0},
      {"invalid_option_before_help_fails", {"--topk", "0", "--help"}, "", err("topk must be greater than zero"), 1},
      {"no_arguments", {}, "", err("missing prompt argument; provide a positional argument or --lyrics"), 1},
      {"two_positionals", {"a", "b"}, "", err("expected exactly one positional argument: the prompt"), 1},
      {"equals_form_is_positional", {"--model=RL", "text"}, "", err("expected exactly one positional argument: the prompt"), 1},
      {"lone_double_dash_is_positional", {"--", "text"}, "", err("expected exactly one positional argument: the prompt"), 1},
      {"blank_prompt", {" \t\n "}, "", err("prompt argument cannot be empty"), 1},
      {"ideographic_space_prompt", {"\u3000\u00a0"}, "", err("prompt argument cannot be empty"), 1},
      {"topk_zero", {"--topk", "0", "x"}, "", err("topk must be greater than zero"), 1},
      {"topk_negative", {"--topk", "-5", "x"}, "", err("topk must be a whole number"), 1},
      {"topk_fraction", {"--topk", "5.0", "x"}, "", err("topk must be a whole number"), 1},
      {"topk_space", {"--topk", " 5", "x"}, "", err("topk must be a whole number"), 1},
      {"length_overflow", {"--length", "18446744073709551616", "x"}, "", err("length must be a whole number"), 1},
      {"length_lone_plus", {"--length", "+", "x"}, "", err("length must be a whole number"), 1},
      {"length_zero", {"--length", "0", "x"}, "", err("length must be greater than zero"), 1},
      {"ode_steps_51", {"--ode-steps", "51", "x"}, "", err("ode-steps must be between 1 and 50"), 1},
      {"ode_steps_0", {"--ode-steps", "0", "x"}, "", err("ode-steps must be between 1 and 50"), 1},
      {"temperature_negative", {"--temperature", "-0.5", "x"}, "", err("temperature must be a finite non-negative number"), 1},
      {"temperature_inf", {"--temperature", "inf", "x"}, "", err("temperature must be a finite non-negative number"), 1},
      {"temperature_nan", {"--temperature", "NaN", "x"}, "", err("temperature must be a finite non-negative number"), 1},
      {"temperature_word", {"--temperature", "abc", "x"}, "", err("temperature must be a number"), 1},
      {"temperature_hex", {"--temperature", "0x1p3", "x"}, "", err("temperature must be a number"), 1},
      {"cfg_negative_subnormal", {"--cfg-scale", "-1e-40", "x"}, "", err("cfg-scale must be a finite non-negative number"), 1},
      {"cfg_overflow_is_infinite", {"--cfg-scale", "1e39", "x"}, "", err("cfg-scale must be a finite non-negative number"), 1},
      {"cfg_empty", {"--cfg-scale", "", "x"}, "", err("cfg-scale must be a number"), 1},
      {"midi_length_zero", {"--midi-length", "0", "x"}, "", err("midi-length must be a positive finite number"), 1},
      {"midi_top_p_above_one", {"--midi-top-p", "1.01", "x"}, "", err("midi-top-p must be between 0 and 1"), 1},
      {"midi_max_tokens_zero", {"--midi-max-tokens", "0", "x"}, "", err("midi-max-tokens must be greater than zero"), 1},
      {"bpm_parses_then_fails_validation", {"--bpm", "1000", "x"}, "", err("bpm must be a finite number between 20 and 400"), 1},
      {"bpm_word", {"--bpm", "fast", "x"}, "", err("bpm must be a number"), 1},
      {"model_case_matters", {"--model", "rl", "x"}, "",
       err("unsupported model 'rl', expected one of: happy-new-year, RL, acestep-turbo, acestep-sft, text-to-midi, midi-llm"), 1},
      {"backend_unknown", {"--backend", "cuda", "x"}, "", err("unsupported backend 'cuda', expected one of: cpu, vulkan, metal"), 1},
      {"acestep_lm_unknown", {"--acestep-lm", "2B", "x"}, "", err("unsupported --acestep-lm '2B', expected one of: 0.6B, 1.7B, 4B"), 1},
      {"output_last", {"x", "--output"}, "", err("missing value after --output"), 1},
      {"output_takes_dash_value", {"--output", "--model", "a", "b"}, "", err("expected exactly one positional argument: the prompt"), 1},
      {"tags_not_utf8", {"--tags", bad_utf8, "x"}, "", err("tags value must be valid UTF-8"), 1},
      {"positional_not_utf8", {bad_utf8}, "", err("arguments must be valid UTF-8"), 1},
      {"option_name_not_utf8", {"--tags\xff", "x"}, "", err("arguments must be valid UTF-8"), 1},
      {"decode_only_needs_frames", {"--decode-only"}, "", err("--decode-only requires --frames-json"), 1},
      {"frames_without_decode_only", {"--frames-json", "f.json", "x"}, "", err("--frames-json can only be used with --decode-only"), 1},
      {"decode_threads_zero", {"--decode-only", "--frames-json", "f", "--decode-threads", "0"}, "",
       err("--decode-threads must be greater than zero"), 1},
      {"empty_output", {"--output", "", "x"}, "", err("output path cannot be empty"), 1},
      {"key_format", {"--key-scale", "C", "x"}, "", err("key-scale must be formatted as \"<note> <major|minor>\", e.g. \"C major\""), 1},
      {"key_letter", {"--key-scale", "H major", "x"}, "", err("key-scale root must be a note letter A-G, got 'H'"), 1},
      {"key_accidental", {"--key-scale", "C## major", "x"}, "", err("key-scale root may only have a '#' or 'b' accidental, got 'C##'"), 1},
      {"key_mode", {"--key-scale", "C dorian", "x"}, "", err("key-scale mode must be 'major' or 'minor', got 'dorian'"), 1},
      {"time_signature_format", {"--time-signature", "4", "x"}, "", err("time-signature must be formatted as \"N/D\", e.g. \"4/4\""), 1},
      {"time_signature_zero", {"--time-signature", "0/4", "x"}, "", err("time-signature numerator and denominator must be greater than zero"), 1},
      {"inspect_still_needs_prompt", {"--model", "acestep-turbo", "--inspect"}, "",
       err("missing prompt argument; provide a positional argument or --lyrics"), 1},
      {"text_to_midi_inspect", {"--model", "text-to-midi", "--inspect", "x"}, "text-to-MIDI generator (deterministic, model-free)\n", "", 0},
#if defined(VELKOR_HAVE_MIDI_LLM)
      {"midi_llm_inspect", {"--model", "midi-llm", "--inspect", "x"}, "MIDI-LLM generator (Llama 3.2 1B + AMT)\n", "", 0},
#endif
      {"acestep_vulkan_fails_set_up", {"--model", "acestep-turbo", "x"}, "",
       err("Failed to initialize Vulkan: no Vulkan driver found (the loader lists no usable driver); install one (for a software device, Mesa's mesa-vulkan-drivers), or run with --backend cpu"), 1},
      {"acestep_metal_fails_set_up", {"--model", "acestep-sft", "--backend", "metal", "x"}, "",
       err("Failed to initialize Metal: Metal is not available on this system; run with --backend cpu"), 1},
      {"later_backend_replaces_earlier", {"--model", "acestep-turbo", "--backend", "cpu", "--backend", "metal", "x"}, "",
       err("Failed to initialize Metal: Metal is not available on this system; run with --backend cpu"), 1},
      {"topk_plus_sign_accepted",
       {"--topk", "+5", "--model", "acestep-turbo", "--backend", "cpu", "--model-dir", "/nonexistent/velkor", "x"}, "",
       err("ACE-Step model directory /nonexistent/velkor is missing required files: qwen3-encoder.bpk, qwen3_config.json, "
           "acestep-lm.bpk, lm_config.json, lm_tokenizer.json, acestep-dit.bpk, dit_config.json, acestep-condition.bpk, "
           "acestep-vae.bpk, vae_config.json, silence_latent.bpk, tokenizer.json"), 1},
      {"acestep_model_dir_incomplete", {"--model", "acestep-turbo", "--backend", "cpu", "--model-dir", "/nonexistent/velkor", "x"}, "",
       err("ACE-Step model directory /nonexistent/velkor is missing required files: qwen3-encoder.bpk, qwen3_config.json, "
           "acestep-lm.bpk, lm_config.json, lm_tokenizer.json, acestep-dit.bpk, dit_config.json, acestep-condition.bpk, "
           "acestep-vae.bpk, vae_config.json, silence_latent.bpk, tokenizer.json"), 1},
      // The parent runs the generator child, which reports its own failure first.
      {"heartmula_child_failure", {"--backend", "cpu", "--model-dir", "/nonexistent/velkor", "x"}, "",
       err("HeartMula assets are incomplete in /nonexistent/velkor and /nonexistent/velkor. Missing: heartmula.bpk, "
           "heartcodec.bpk, tokenizer.json, gen_config.json") +
           err("generation subprocess failed with status exit status: 1"),
       1},
      {"heartmula_inspect_reaches_parent_flow",
       {"--model", "RL", "--inspect", "--backend", "cpu", "--model-dir", "/nonexistent/velkor", "x"}, "",
       err("HeartMula assets are incomplete in /nonexistent/velkor and /nonexistent/velkor. Missing: heartmula.bpk, "
           "heartcodec.bpk, tokenizer.json, gen_config.json") +
           err("generation subprocess failed with status exit status: 1"),
       1},
      {"decode_only_wins_over_model",
       {"--model", "acestep-turbo", "--decode-only", "--frames-json", "f.json", "--model-dir", "/nonexistent/velkor"}, "",
       err("HeartMula assets are incomplete in /nonexistent/velkor and /nonexistent/velkor. Missing: heartmula.bpk, "
           "heartcodec.bpk, tokenizer.json, gen_config.json"), 1},
  };
}

// The lambda puts the row's name in place of gtest's running index, so a test keeps its name when
// rows are added before it.
INSTANTIATE_TEST_SUITE_P(Cli, CliTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every value option without its value, and every non-path one with a non-UTF-8 value.
TEST(Cli, MissingAndNonUtf8Values) {
  const std::vector<std::string> value_options = {
      "model", "model-dir", "output", "backend", "lyrics", "tags", "cfg-scale", "length", "topk", "temperature",
      "ode-steps", "decoder-seed", "frames-json", "decode-threads", "bpm", "key-scale", "time-signature",
      "acestep-lm", "midi-length", "midi-seed", "midi-max-tokens", "midi-top-p"};
  for (const std::string& name : value_options) {
    RunOptions o;
    // The option comes last, so nothing is left to take as its value. The prompt x is present, so
    // the error cannot be about a missing prompt.
    o.args = {"x", "--" + name};
    RunResult r = run_binary(kBinary, o);
    EXPECT_EQ(r.err, err("missing value after --" + name)) << name;
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;

    // These three are accepted as raw bytes, since a file name on Linux need not be UTF-8, so the
    // second half does not apply to them.
    const bool raw_path = name == "model-dir" || name == "output" || name == "frames-json";
    if (raw_path) continue;
    // 0xc3 opens a two-byte sequence, but 0x28 is a plain '(' and no continuation byte, so the
    // value is malformed. The expected text names the option without its dashes, unlike the
    // missing-value text above.
    o.args = {"--" + name, "\xc3\x28", "x"};
    r = run_binary(kBinary, o);
    EXPECT_EQ(r.err, err(name + " value must be valid UTF-8")) << name;
    EXPECT_EQ(r.status, 1) << name;
  }
}

TEST(Cli, UsageIsExactly1791Bytes) {
  RunOptions o;
  o.args = {"--help"};
  RunResult r = run_binary(kBinary, o);
  // ASSERT, because back() on an empty string is undefined.
  ASSERT_EQ(r.out.size(), 1791u);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out, usage());
}

TEST(Cli, LyricsWinOverPositionalAndAreTrimmed) {
  std::string dir = make_temp_dir();
  RunOptions o;
  o.cwd = dir;
  o.args = {"--model", "text-to-midi", "--lyrics", "  hello  ", "world", "--output", "a.mid"};
  RunResult r = run_binary(kBinary, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote a.mid\n");
  // Same seed and prompt: the file equals one made from "hello" alone.
  o.args = {"--model", "text-to-midi", "hello", "--output", "b.mid"};
  RunResult r2 = run_binary(kBinary, o);
  EXPECT_EQ(r2.status, 0) << r2.err;
  // Depends on the generator writing identical bytes for an identical prompt and seed; a timestamp
  // in the file would break it.
  EXPECT_EQ(read_file(dir + "/a.mid"), read_file(dir + "/b.mid"));
  std::filesystem::remove_all(dir);
}

TEST(Cli, MidiDefaultOutputAndNonUtf8OutputPath) {
  std::string dir = make_temp_dir();
  RunOptions o;
  o.cwd = dir;
  // No --output is given, so the name follows from the model: this one writes output.mid in the
  // working directory and no output.wav.
  o.args = {"--model", "text-to-midi", "piano"};
  RunResult r = run_binary(kBinary, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote output.mid\n");
  EXPECT_TRUE(std::filesystem::exists(dir + "/output.mid"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/output.wav"));

  // A raw non-UTF-8 output path is accepted; the closing line shows it lossily.
  o.args = {"--model", "text-to-midi", "--output", "b\xff.mid", "piano"};
  r = run_binary(kBinary, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // Looking for the exact bytes on disk catches a path converted to text on the way, which would
  // create a file under another name.
  EXPECT_TRUE(std::filesystem::exists(dir + "/b\xff.mid"));
  std::filesystem::remove_all(dir);
}

TEST(Cli, GenerateOnlyVariableSelectsTheGeneratorChild) {
  RunOptions o;
  o.args = {"--model", "RL", "--backend", "cpu", "--model-dir", "/nonexistent/velkor", "x"};
  // Without this variable such arguments lead to a parent and a child and to two errors, as in the
  // heartmula rows of the table. Here the program acts as the child itself, so just the asset
  // error remains.
  o.env = {{"VELKOR_HEARTMULA_GENERATE_ONLY", ""}};
  RunResult r = run_binary(kBinary, o);
  // The child's own report, and no parent around it.
  EXPECT_EQ(r.err, err("HeartMula assets are incomplete in /nonexistent/velkor and /nonexistent/velkor. Missing: "
                       "heartmula.bpk, heartcodec.bpk, tokenizer.json, gen_config.json"));
  EXPECT_EQ(r.status, 1);
  // Decode-only comes first, whatever the environment says.
  // (Only the decode reads the frames file.)
  const std::string dir = velkor::testing::make_temp_dir();
  // The four files from the asset message have to exist, or the run would stop at that check.
  // f.json is never written: the failure to read it shows that the decode was reached, although
  // the generate-only variable is still set in o.
  for (const char* f : {"heartmula.bpk", "heartcodec.bpk", "tokenizer.json", "gen_config.json"})
    velkor::testing::write_file(dir + "/" + f, "");
  o.args = {"--model", "RL", "--decode-only", "--frames-json", dir + "/f.json", "--model-dir", dir, "--backend", "cpu"};
  r = run_binary(kBinary, o);
  EXPECT_EQ(r.err, "Error: failed to read " + dir + "/f.json\n\nCaused by:\n    No such file or directory (os error 2)\n");
  std::filesystem::remove_all(dir);
}

TEST(Cli, HostModeIgnoresArguments) {
  RunOptions o;
  o.args = {"--help"};
  // This variable switches the program to framed messages in place of a command line. No request
  // is supplied, so reading the first message's length fails, and --help prints nothing.
  o.env = {{"VELKOR_BURN_SOCKETPAIR", ""}};
  RunResult r = run_binary(kBinary, o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: failed to read IPC message length\n\nCaused by:\n    failed to fill whole buffer\n");
  EXPECT_EQ(r.status, 1);
}

// The ACE-Step asset listing over a local model directory.
struct AssetCase {
  const char* name;
  // The second entry must be the model name, since the expected heading is built from args[1].
  std::vector<std::string> args;
  // In the order the listing prints them. The test removes entries 4, 6 and 11, so those positions
  // matter as well.
  std::vector<std::string> files;
};

TEST(Cli, AceStepAssetListing) {
  // Entries 0 to 5 keep their names in all three rows; 6 to 11 vary. The variants below depend on
  // that split: the 1.7B planner replaces 6 to 8, and sft prefixes 6 to 11, so reordering this
  // list changes them too.
  const std::vector<std::string> turbo = {"qwen3-encoder.bpk", "qwen3_config.json", "tokenizer.json", "acestep-vae.bpk",
                                          "vae_config.json", "silence_latent.bpk", "acestep-lm.bpk", "lm_config.json",
                                          "lm_tokenizer.json", "acestep-dit.bpk", "dit_config.json", "acestep-condition.bpk"};
  std::vector<std::string> turbo17 = turbo;
  turbo17[6] = "acestep-lm-1.7b.bpk";
  turbo17[7] = "lm_config-1.7b.json";
  turbo17[8] = "lm_tokenizer-1.7b.json";
  std::vector<std::string> sft = turbo;
  for (int i = 6; i < 12; ++i) sft[static_cast<size_t>(i)] = "sft-" + turbo[static_cast<size_t>(i)];
  const std::vector<AssetCase> table = {
      {"turbo", {"--model", "acestep-turbo"}, turbo},
      {"turbo_1_7b_lower_case", {"--model", "acestep-turbo", "--acestep-lm", "1.7b"}, turbo17},
      {"sft_ignores_size", {"--model", "acestep-sft", "--acestep-lm", "4B"}, sft},
  };
  for (const AssetCase& c : table) {
    std::string dir = make_temp_dir();
    for (const std::string& f : c.files) write_file(dir + "/" + f, "");
    RunOptions o;
    o.args = c.args;
    o.args.insert(o.args.end(), {"--inspect", "--model-dir", dir, "x"});
    RunResult r = run_binary(kBinary, o);
    std::string expected = "ACE-Step 1.5 (" + c.args[1] + ") assets in " + dir + ":\n";
    for (const std::string& f : c.files) expected += "  " + f + "\n";
    EXPECT_EQ(r.out, expected) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;

    // Remove three files: all three are named, in record order, nothing is listed.
    std::filesystem::remove(dir + "/" + c.files[4]);   // VAE configuration
    std::filesystem::remove(dir + "/" + c.files[6]);   // planner weights
    std::filesystem::remove(dir + "/" + c.files[11]);  // condition weights
    // The same options run again, now against the thinned directory. The error names entries 6, 11
    // and 4, which matches the missing-files rows of the table, where planner and condition come
    // before the VAE; the listing has the VAE configuration ahead of both.
    r = run_binary(kBinary, o);
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, err("ACE-Step model directory " + dir + " is missing required files: " + c.files[6] + ", " +
                         c.files[11] + ", " + c.files[4]))
        << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    std::filesystem::remove_all(dir);
  }
}

TEST(Cli, AceStepListingNeedsNoDevice) {
  // --inspect lists without setting up the (unavailable) Vulkan device.
  std::string dir = make_temp_dir();
  RunOptions o;
  o.args = {"--model", "acestep-turbo", "--backend", "vulkan", "--inspect", "--model-dir", dir + "/", "x"};
  RunResult r = run_binary(kBinary, o);
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 tests for a prefix: only the first missing file is pinned, and the rest
  // of the list is left open. The path keeps its trailing slash as given.
  EXPECT_EQ(r.err.rfind("Error: ACE-Step model directory " + dir + "/ is missing required files: qwen3-encoder.bpk, ", 0), 0u)
      << r.err;
  std::filesystem::remove_all(dir);
}

#if defined(VELKOR_HAVE_HUB)
TEST(Cli, AceStepListingWithoutModelDirFetchesFirst) {
  // Nothing listens on port 1: the first fetch fails and nothing is listed.
  std::string dir = make_temp_dir();
  RunOptions o;
  o.args = {"--model", "acestep-sft", "--inspect", "x"};
  // HF_HOME points into the fresh directory, so files already cached by the user cannot satisfy
  // the fetch. The third variable is the Hugging Face setting against sending a stored token
  // unasked.
  o.env = {{"HF_ENDPOINT", "http://127.0.0.1:1"}, {"HF_HOME", dir + "/hf"}, {"HF_HUB_DISABLE_IMPLICIT_TOKEN", "1"}};
  RunResult r = run_binary(kBinary, o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  const std::string first = "Error: failed to fetch velkor-audio/ACE-Step-1.5-sft-burn/qwen3-encoder.bpk\n";
  // Just the first line is compared; the wording of the connection error after it may differ
  // between systems.
  EXPECT_EQ(r.err.substr(0, first.size()), first) << r.err;
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace velkor::testing
