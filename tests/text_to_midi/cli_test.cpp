// The text-to-midi model through the real program: command line and host mode.
#include <gtest/gtest.h>

#include "midi_test_util.h"
#include "support/process.h"

namespace velkor::midi {
namespace {

namespace fs = std::filesystem;

using velkor::testing::frame;
using velkor::testing::host_request;
using velkor::testing::RunResult;

// Runs the program in `cwd` with `args`; host mode when `host` is set, `input` on stdin.
RunResult run_program(const fs::path& cwd, const std::vector<std::string>& args, bool host,
                      const std::string& input = {}) {
  velkor::testing::RunOptions o;
  o.args = args;
  o.stdin_bytes = input;
  // Relative output paths in the tests resolve against this directory, which keeps the files
  // inside the test's scratch directory.
  o.cwd = cwd.string();
  if (host) o.env = {{"VELKOR_BURN_SOCKETPAIR", ""}};
  return velkor::testing::run_binary(VELKOR_GENERATE_EXE, o);
}

// Counts the direct entries of `dir`, subdirectories included, without descending into them.
size_t file_count(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(TextToMidiCli, WritesTheFileAndNamesIt) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  RunResult r = run_program(dir, {"--model", "text-to-midi", "--output", "song.mid", "slow sad piano ballad"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote song.mid\n");
  EXPECT_EQ(r.err, "");
  auto s = test::mido_summary(dir / "song.mid");
  test::expect_well_formed(s);
  // A MIDI tempo is stored as microseconds per quarter note: 60000000 / 70 = 857142.86, rounded to
  // 857143.
  EXPECT_EQ(s["tempos"][0], 857143);  // "slow": 70 bpm
  // No time signature was asked for, so the file must carry no such event rather than a default
  // 4/4.
  EXPECT_TRUE(s["time_signatures"].empty());
  EXPECT_FALSE(s["notes"].empty());
}

TEST(TextToMidiCli, MusicalOptionsReachTheFile) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  const std::vector<std::string> args = {"--model", "text-to-midi", "--backend", "vulkan", "--bpm", "90",
                                         "--key-scale", "D minor", "--time-signature", "3/4",
                                         "--midi-length", "6", "--midi-seed", "11", "--output", "a.mid",
                                         "organ chords"};
  RunResult r = run_program(dir, args, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote a.mid\n");
  auto s = test::mido_summary(dir / "a.mid");
  test::expect_well_formed(s);
  // 60000000 / 90 = 666666.67, rounded up.
  EXPECT_EQ(s["tempos"][0], 666667);
  EXPECT_EQ(s["time_signatures"], nlohmann::json::parse("[[3, 4, 24, 8]]"));
  // Program 16, counted from zero, is the drawbar organ of General MIDI.
  EXPECT_EQ(s["programs"], nlohmann::json::parse("[[0, 16]]"));
  // D minor triads at 90 bpm in 3/4: a beat of 67 units, a bar of 201 units, 1447 ticks.
  ASSERT_GE(s["notes"].size(), 3u);
  // A unit is a hundredth of a second. A beat of 66.67 units rounds to 67 before it is multiplied
  // by 3, giving 201 units or 2.01 s; at 90 bpm and 480 ticks a beat, 720 ticks pass each second,
  // so 1447.2 becomes 1447. The keys 62, 65 and 69 are D, F and A: the root plus 3 and plus 7
  // semitones.
  EXPECT_EQ(s["notes"][0], nlohmann::json::parse("[0, 1447, 0, 62]"));
  EXPECT_EQ(s["notes"][1], nlohmann::json::parse("[0, 1447, 0, 65]"));
  EXPECT_EQ(s["notes"][2], nlohmann::json::parse("[0, 1447, 0, 69]"));
  // The same request again gives the same bytes.
  auto first = test::read_bytes(dir / "a.mid");
  // The second run overwrites a.mid, which is why the first bytes are read before it starts.
  ASSERT_EQ(run_program(dir, args, false).status, 0);
  EXPECT_EQ(test::read_bytes(dir / "a.mid"), first);
}

TEST(TextToMidiCli, DefaultOutputPath) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  RunResult r = run_program(dir, {"--model", "text-to-midi", "drums"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote output.mid\n");
  test::expect_well_formed(test::mido_summary(dir / "output.mid"));
}

TEST(TextToMidiCli, ClosingLineShowsPathBytesAsText) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  RunResult r = run_program(dir, {"--model", "text-to-midi", "--output", "tune\xFF.mid", "piano"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  // The byte FF cannot occur in UTF-8, so the printed line shows U+FFFD (EF BF BD) in its place.
  // The file on disk keeps the raw byte, as the lookup below requires.
  EXPECT_EQ(r.out, "wrote tune\xEF\xBF\xBD.mid\n");
  test::expect_well_formed(test::mido_summary(dir / "tune\xFF.mid"));
}

TEST(TextToMidiCli, InspectPrintsOneLineAndWritesNothing) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  RunResult r = run_program(dir, {"--model", "text-to-midi", "--inspect", "--output", "x.mid", "piano"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "text-to-MIDI generator (deterministic, model-free)\n");
  // The output path was given, yet inspection must end before anything is created there.
  EXPECT_EQ(file_count(dir), 0u);
}

TEST(TextToMidiCli, WriteFailureIsAnErrorChain) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  RunResult r = run_program(dir, {"--model", "text-to-midi", "--output", "missing/x.mid", "piano"}, false);
  // The directory `missing` does not exist and is not created on demand, so opening the output
  // fails.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the start, so this is a prefix test. The outer message
  // must come first, and the cause with the path may follow anywhere.
  EXPECT_EQ(r.err.rfind("Error: failed to write generated MIDI file\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("failed to create MIDI output file missing/x.mid"), std::string::npos) << r.err;
}

TEST(TextToMidiHost, ProgressFrameThenAllZeroFinalFrame) {
  // The backend name is echoed in the final frame but must not alter the run, so the three names
  // go through the same checks.
  for (const char* backend : {"cpu", "vulkan", "metal"}) {
    SCOPED_TRACE(backend);
    velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
    std::string request = host_request({{"prompt", "upbeat guitar"},
                                        {"output_path", (dir / "h.mid").string()},
                                        {"backend", backend},
                                        {"midi_seed", 5},
                                        {"inspect_only", true}});
    RunResult r = run_program(dir, {}, true, frame(request));
    ASSERT_EQ(r.status, 0) << r.err;
    // The frames are compared byte for byte, so field order and number spelling count too: 0.0 for
    // progress and guidance_scale, plain 0 for the integer fields.
    std::string expected =
        frame(R"({"phase":"text-to-midi","progress":0.0,"operation":"Generating MIDI"})") +
        frame(std::string(R"({"backend":")") + backend +
              R"(","channels":0,"frames":0,"guidance_scale":0.0,"prompt_tokens":0,"sample_rate_hz":0,"length":0,"steps":0})");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // inspect_only is not consulted in host mode: the file is there.
    auto s = test::mido_summary(dir / "h.mid");
    test::expect_well_formed(s);
    // 60000000 / 140 = 428571.4, rounded down.
    EXPECT_EQ(s["tempos"][0], 428571);  // "upbeat": 140 bpm
  }
}

TEST(TextToMidiHost, SameRequestSameFileAsCommandLine) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  RunResult cli = run_program(dir, {"--model", "text-to-midi", "--midi-seed", "9", "--midi-length", "7.5",
                                    "--output", "cli.mid", "sparse flute 100 bpm"},
                              false);
  ASSERT_EQ(cli.status, 0) << cli.err;
  std::string request = host_request({{"prompt", "sparse flute 100 bpm"},
                                      {"output_path", "host.mid"},
                                      {"midi_seed", 9},
                                      {"midi_length_seconds", 7.5}});
  RunResult host = run_program(dir, {}, true, frame(request));
  ASSERT_EQ(host.status, 0) << host.err;
  // The two outputs have different names, so equality also requires that the path leaves no trace
  // in the file. The prompt, seed and length must reach the generator with the same values by
  // either route; the tempo is given only in the prompt text.
  EXPECT_EQ(test::read_bytes(dir / "cli.mid"), test::read_bytes(dir / "host.mid"));
}

TEST(TextToMidiHost, WriteFailureSendsTheErrorFrame) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  std::string request = host_request({{"prompt", "piano"}, {"output_path", "missing/x.mid"}});
  RunResult r = run_program(dir, {}, true, frame(request));
  EXPECT_EQ(r.status, 1);
  // The progress frame is sent before the write is tried, so it precedes the error. The error
  // frame carries only the outer message, while the command line also prints the cause and its
  // path.
  EXPECT_EQ(r.out, frame(R"({"phase":"text-to-midi","progress":0.0,"operation":"Generating MIDI"})") +
                       frame(R"({"error":"failed to write generated MIDI file"})"));
}

}  // namespace
}  // namespace velkor::midi
