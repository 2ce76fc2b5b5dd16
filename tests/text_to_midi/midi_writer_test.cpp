/*
 * Checks the MIDI writer from the inside out. A table of cases compares encode_midi_file byte for
 * byte with hand-written tracks, and smaller tests cover tempo conversion, channel assignment and
 * event ticks. The remaining tests call write_midi_file on real paths and read the result back,
 * either as raw bytes or through test::mido_summary, which gives an independent reading as JSON.
 * They also cover what happens to existing files, symlinks, devices and failed writes. Each file
 * test works in its own scratch directory, apart from the one for devices and the one that hands
 * its writer to a shared path checker.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <limits>

#include "midi_test_util.h"
#include "support/output_paths.h"
#include "text_to_midi/midi.h"

namespace velkor::midi {
namespace {

using Bytes = std::vector<uint8_t>;

// The 14-byte header chunk: a body length of 6, format 0, one track, and 0x01E0 = 480 ticks per
// quarter note. Every expected delta time below rests on that 480.
Bytes header() { return {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0}; }

// Wraps a track body in the file header and an MTrk chunk whose length is a big-endian 32-bit
// number. The overhead is 14 + 8 = 22 bytes, so a file with just a tempo (7 bytes) and an end of
// track (4 bytes) has 33, the size several file tests expect.
Bytes file_with_track(const Bytes& track) {
  Bytes out = header();
  out.insert(out.end(), {'M', 'T', 'r', 'k'});
  uint32_t n = uint32_t(track.size());
  out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  out.insert(out.end(), track.begin(), track.end());
  return out;
}

// Joins byte runs, so that an expected track can be written with one brace group per event.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Delta 0, then the set-tempo meta event with three data bytes: 0x07A120 = 500000 microseconds per
// quarter note, which is 60000000 / 120.
const Bytes kTempo120 = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
// The end-of-track meta event at delta 0. It closes every expected track, since a track chunk must
// end with it.
const Bytes kEnd = {0x00, 0xFF, 0x2F, 0x00};
// A note value is instrument * 128 + key. Instrument 128 stands for drums, so kDrums + 36 is drum
// key 36.
constexpr uint32_t kDrums = 128 * 128;

// One row of the byte table. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct ByteCase {
  const char* name;
  std::vector<NoteTriple> notes;
  float bpm;
  std::optional<TimeSignature> ts;
  // The track body alone; file_with_track adds the header and the chunk length.
  Bytes track;
};

class WriterBytes : public ::testing::TestWithParam<ByteCase> {};

TEST_P(WriterBytes, EncodesExactly) {
  const ByteCase& c = GetParam();
  auto bytes = encode_midi_file(c.notes, c.bpm, c.ts);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, file_with_track(c.track));
}

const ByteCase kByteCases[] = {
    {"empty", {}, 120.0f, std::nullopt, cat({kTempo120, kEnd})},
    {"tempo20", {}, 20.0f, std::nullopt, {0x00, 0xFF, 0x51, 0x03, 0x2D, 0xC6, 0xC0, 0x00, 0xFF, 0x2F, 0x00}},
    {"tempo400", {}, 400.0f, std::nullopt, {0x00, 0xFF, 0x51, 0x03, 0x02, 0x49, 0xF0, 0x00, 0xFF, 0x2F, 0x00}},
    {"bpm10_written_as_20", {}, 10.0f, std::nullopt, {0x00, 0xFF, 0x51, 0x03, 0x2D, 0xC6, 0xC0, 0x00, 0xFF, 0x2F, 0x00}},
    {"bpm1000_written_as_400", {}, 1000.0f, std::nullopt, {0x00, 0xFF, 0x51, 0x03, 0x02, 0x49, 0xF0, 0x00, 0xFF, 0x2F, 0x00}},
    {"nan_bpm_is_default_tempo", {}, std::numeric_limits<float>::quiet_NaN(), std::nullopt, cat({kTempo120, kEnd})},
    {"metre_6_8", {}, 120.0f, TimeSignature{6, 8},
     cat({kTempo120, {0x00, 0xFF, 0x58, 0x04, 0x06, 0x03, 0x18, 0x08}, kEnd})},
    {"metre_3_4", {}, 120.0f, TimeSignature{3, 4},
     cat({kTempo120, {0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08}, kEnd})},
    {"metre_7_6_exponent_of_power_of_two_factor", {}, 120.0f, TimeSignature{7, 6},
     cat({kTempo120, {0x00, 0xFF, 0x58, 0x04, 0x07, 0x01, 0x18, 0x08}, kEnd})},
    // One piano note: time 50 for 50 units is ticks 480 to 960.
    {"one_note", {{50, 50, 60}}, 120.0f, std::nullopt,
     cat({kTempo120, {0x00, 0xC0, 0x00}, {0x83, 0x60, 0x90, 0x3C, 0x54}, {0x83, 0x60, 0x80, 0x3C, 0x00}, kEnd})},
    // Drums: channel 9, no program change; 12 units are 115.2 ticks, rounded to 115.
    {"drums_on_channel_9", {{0, 12, kDrums + 36}}, 120.0f, std::nullopt,
     cat({kTempo120, {0x00, 0x99, 0x24, 0x54}, {0x73, 0x89, 0x24, 0x00}, kEnd})},
    // Note-ons in a row share one status byte; the first note-off carries its own.
    {"running_status", {{0, 100, 60}, {50, 100, 64}}, 120.0f, std::nullopt,
     cat({kTempo120, {0x00, 0xC0, 0x00}, {0x00, 0x90, 0x3C, 0x54}, {0x83, 0x60, 0x40, 0x54},
          {0x83, 0x60, 0x80, 0x3C, 0x00}, {0x83, 0x60, 0x40, 0x00}, kEnd})},
    // The later note listed first: at tick 480 the off of the earlier note still goes first.
    {"equal_ticks_off_before_on", {{50, 50, 60}, {0, 50, 60}}, 120.0f, std::nullopt,
     cat({kTempo120, {0x00, 0xC0, 0x00}, {0x00, 0x90, 0x3C, 0x54}, {0x83, 0x60, 0x80, 0x3C, 0x00},
          {0x00, 0x90, 0x3C, 0x54}, {0x83, 0x60, 0x80, 0x3C, 0x00}, kEnd})},
    // A zero-length note is closed right after its own note-on.
    {"zero_length_note_closed", {{50, 0, 60}}, 120.0f, std::nullopt,
     cat({kTempo120, {0x00, 0xC0, 0x00}, {0x83, 0x60, 0x90, 0x3C, 0x54}, {0x00, 0x80, 0x3C, 0x00}, kEnd})},
    // ...and stays closed when another note of the same key ends on that tick.
    {"zero_length_note_among_equal_ticks", {{50, 0, 60}, {0, 50, 60}, {50, 50, 60}}, 120.0f, std::nullopt,
     cat({kTempo120, {0x00, 0xC0, 0x00}, {0x00, 0x90, 0x3C, 0x54},
          {0x83, 0x60, 0x80, 0x3C, 0x00},                          // off of the note from 0
          {0x00, 0x90, 0x3C, 0x54}, {0x00, 0x80, 0x3C, 0x00},      // the zero-length note
          {0x00, 0x90, 0x3C, 0x54}, {0x83, 0x60, 0x80, 0x3C, 0x00},  // the note from 50
          kEnd})},
    // Program changes ascending by instrument, each on the channel of first appearance.
    {"program_changes_sorted", {{0, 50, 5 * 128 + 60}, {0, 50, 3 * 128 + 62}, {0, 50, kDrums + 38}}, 120.0f,
     std::nullopt,
     cat({kTempo120, {0x00, 0xC1, 0x03}, {0x00, 0xC0, 0x05},
          {0x00, 0x90, 0x3C, 0x54}, {0x00, 0x91, 0x3E, 0x54}, {0x00, 0x99, 0x26, 0x54},
          {0x83, 0x60, 0x80, 0x3C, 0x00}, {0x00, 0x81, 0x3E, 0x00}, {0x00, 0x89, 0x26, 0x00}, kEnd})},
};

// Uses the row's name instead of its index, so a failing case can be found in the table directly.
INSTANTIATE_TEST_SUITE_P(Table, WriterBytes, ::testing::ValuesIn(kByteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The result is 60000000 / bpm, rounded, after clamping bpm to 20..400. The infinities therefore
// land on the two ends: positive infinity on 60000000 / 400 = 150000 and negative infinity on
// 60000000 / 20 = 3000000.
TEST(MidiTempo, MicrosPerQuarter) {
  EXPECT_EQ(midi_tempo_micros(120.0f), 500000u);
  EXPECT_EQ(midi_tempo_micros(20.0f), 3000000u);
  EXPECT_EQ(midi_tempo_micros(400.0f), 150000u);
  EXPECT_EQ(midi_tempo_micros(90.0f), 666667u);  // 666666.67 rounded
  EXPECT_EQ(midi_tempo_micros(std::numeric_limits<float>::infinity()), 150000u);
  EXPECT_EQ(midi_tempo_micros(-std::numeric_limits<float>::infinity()), 3000000u);
}

// Channels are handed out in order of first request, not by instrument number: 5 gets channel 0
// and 3 gets 1. The tenth instrument would be next for channel 9 and gets 10 instead.
TEST(MidiChannels, TenInstrumentsSkipThePercussionChannel) {
  const uint8_t order[] = {5, 3, 7, 0, 1, 2, 4, 6, 8, 9};
  ChannelMap map;
  std::vector<uint8_t> got;
  for (uint8_t i : order) got.push_back(map.channel_for(i));
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10}));
  EXPECT_EQ(map.channel_for(128), 9);
  EXPECT_EQ(map.channel_for(5), 0);  // a known instrument keeps its channel
  // The list comes back ascending rather than in request order, with the drums last; the writer
  // emits its program changes in this same order.
  EXPECT_EQ(map.instruments(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 128}));
}

// Without channel 9 there are 15 melodic channels, so index 15, the sixteenth instrument, is the
// first that has to share. Asking for the drums first also shows that they don't use up a melodic
// channel.
TEST(MidiChannels, ManyMelodicInstrumentsNeverLandOnChannel9) {
  ChannelMap map;
  EXPECT_EQ(map.channel_for(128), 9);
  for (int i = 0; i < 128; ++i) {
    uint8_t ch = map.channel_for(uint8_t(i));
    EXPECT_NE(ch & 15, 9) << "instrument " << i;
    if (i == 15) {
      EXPECT_EQ(ch & 15, 0) << "the sixteenth shares channel 0 with the first";
    }
  }
}

// The same instrument order as in the channel test, now through a whole file, so the expected
// channels can be checked against that test.
TEST(MidiWriterFile, TenInstrumentsThroughMido) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  std::vector<NoteTriple> notes;
  const uint32_t order[] = {5, 3, 7, 0, 1, 2, 4, 6, 8, 9};
  // Keys run from 60 to 69, so key 42 below can only be the drum note.
  for (size_t i = 0; i < 10; ++i) notes.push_back({uint32_t(i * 10), 20, order[i] * 128 + 60 + uint32_t(i)});
  notes.push_back({0, 10, kDrums + 42});
  ASSERT_TRUE(write_midi_file((dir / "ten.mid").string(), notes, 120.0f, TimeSignature{3, 4}).has_value());
  auto s = test::mido_summary(dir / "ten.mid");
  test::expect_well_formed(s);
  EXPECT_EQ(s["tempos"][0], 500000);
  EXPECT_EQ(s["time_signatures"], nlohmann::json::parse("[[3, 4, 24, 8]]"));
  // Pairs of channel and program, ascending by program. Program 0 is fourth in the order above and
  // so sits on channel 3; program 9 is tenth and sits on channel 10. The drums have no entry.
  EXPECT_EQ(s["programs"],
            nlohmann::json::parse("[[3,0],[4,1],[5,2],[1,3],[6,4],[0,5],[7,6],[2,7],[8,8],[10,9]]"));
  ASSERT_EQ(s["notes"].size(), 11u);
  for (const auto& n : s["notes"]) {
    // A note in the summary is start tick, end tick, channel, key.
    int channel = n[2], key = n[3];
    if (key == 42) EXPECT_EQ(channel, 9);
    else EXPECT_NE(channel, 9);
  }
}

// Forty instruments are far more than the 15 melodic channels, so channels must be reused, and
// reuse must not spill onto channel 9.
TEST(MidiWriterFile, FortyInstrumentsKeepDrumsAlone) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  std::vector<NoteTriple> notes;
  // All melodic notes use key 64 and the drum uses 36, so the key alone tells them apart in the
  // summary.
  for (uint32_t i = 0; i < 40; ++i) notes.push_back({i, 5, i * 128 + 64});
  notes.push_back({0, 5, kDrums + 36});
  ASSERT_TRUE(write_midi_file((dir / "f.mid").string(), notes, 100.0f, std::nullopt).has_value());
  auto s = test::mido_summary(dir / "f.mid");
  test::expect_well_formed(s);
  // A program change on channel 9 would be wrong even if no melodic note sounded there, so the
  // programs are checked apart from the notes.
  for (const auto& p : s["programs"]) EXPECT_NE(int(p[0]), 9);
  for (const auto& n : s["notes"])
    if (int(n[3]) != 36) {
      EXPECT_NE(int(n[2]), 9);
    }
}

// Starts from a file that is longer than the new one and has mode 0640. Overwriting without
// truncation would leave a tail of old text, and a fresh file put in its place without copying the
// mode could change the permissions.
TEST(MidiWriterFile, ReplacesExistingFileAndLeavesNoTemporary) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  auto path = dir / "out.mid";
  { std::ofstream(path) << "old contents that are longer than the new file, by quite a lot......"; }
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(write_midi_file(path.string(), {}, 120.0f, std::nullopt).has_value());
  EXPECT_EQ(test::read_bytes(path), file_with_track(cat({kTempo120, kEnd})));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  size_t entries = 0;
  // Counts directory entries: anything above one would be a temporary file left beside out.mid.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The name already fills the usual limit of 255 bytes, so a temporary name made by appending a
// suffix to it would be too long to create.
TEST(MidiWriterFile, LongestFileNameStillWorks) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  auto path = dir / (std::string(251, 'n') + ".mid");  // 255 bytes, the usual limit
  ASSERT_TRUE(write_midi_file(path.string(), {}, 120.0f, std::nullopt).has_value());
  EXPECT_EQ(test::read_bytes(path).size(), 33u);
}

// The link must survive as a link while its target gets the new bytes. Renaming a new file over
// the link path would replace the link and leave real.mid at its single old byte.
TEST(MidiWriterFile, WritesThroughSymlinkToItsTarget) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  { std::ofstream(dir / "real.mid") << "x"; }
  // The target is relative, so it has to be resolved against the directory of the link, not the
  // working directory of the test.
  std::filesystem::create_symlink("real.mid", dir / "link.mid");
  ASSERT_TRUE(write_midi_file((dir / "link.mid").string(), {}, 120.0f, std::nullopt).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.mid"));
  EXPECT_EQ(test::read_bytes(dir / "real.mid").size(), 33u);
}

TEST(MidiWriterFile, HostileOutputPaths) {
  // The checker gets the writer as a callable from path to result; 33 is the size of a file
  // without notes.
  velkor::testing::check_hostile_output_paths(
      [](const std::string& p) { return write_midi_file(p, {}, 120.0f, std::nullopt); }, 33);
}

// A device node must be written to directly. Putting a regular file in its place would destroy the
// node, which the S_ISCHR check would reveal.
TEST(MidiWriterFile, DevicesAreWrittenInPlace) {
  if (!std::filesystem::exists("/dev/null")) GTEST_SKIP() << "no /dev/null";
  ASSERT_TRUE(write_midi_file("/dev/null", std::vector<NoteTriple>{{0, 10, 60}}, 120.0f, std::nullopt).has_value());
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // Opening /dev/full works but writing to it fails with ENOSPC, so this reaches the write error
  // rather than the create error.
  if (std::filesystem::exists("/dev/full")) {
    Status s = write_midi_file("/dev/full", std::vector<NoteTriple>{{0, 10, 60}}, 120.0f, std::nullopt);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "failed to write MIDI file /dev/full");
    // The outer message names the operation and the path, and the system's reason sits in the
    // cause. The pointer has to be checked before it is followed.
    ASSERT_NE(s.error().cause(), nullptr);
    EXPECT_NE(s.error().cause()->message().find("No space left on device"), std::string::npos);
  }
}

// Failures before any byte is written say "create", unlike the "write" message of the tests for
// failed writes.
TEST(MidiWriterFile, CreateErrors) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  struct Case {
    std::string path;
    std::string cause_contains;
    std::string shown;  // the path as the message shows it; empty: unchanged
  };
  const Case cases[] = {
      {dir.string(), "Is a directory", ""},
      {(dir / "missing" / "x.mid").string(), "No such file or directory", ""},
      // Bytes that are not UTF-8 are shown as U+FFFD.
      {(dir / "gone\xFF" / "x.mid").string(), "No such file or directory",
       (dir / "gone\xEF\xBF\xBD" / "x.mid").string()},
  };
  for (const Case& c : cases) {
    Status s = write_midi_file(c.path, std::vector<NoteTriple>{{0, 10, 60}}, 120.0f, std::nullopt);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().message(), "failed to create MIDI output file " + (c.shown.empty() ? c.path : c.shown));
    ASSERT_NE(s.error().cause(), nullptr);
    EXPECT_NE(s.error().cause()->message().find(c.cause_contains), std::string::npos)
        << s.error().cause()->message();
  }
}

// A write that fails half-way (the file-size limit cuts it) leaves the old file as it was
// and no temporary behind.
TEST(MidiWriterFile, FailedWriteKeepsTheExistingFile) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  auto path = dir / "song.mid";
  const std::string old = "precious";
  { std::ofstream(path) << old; }
  std::vector<NoteTriple> notes;
  // Far beyond the 1000-byte limit set below: 4000 events, each with at least one delta byte and
  // two data bytes, make at least 12000 bytes.
  for (uint32_t i = 0; i < 2000; ++i) notes.push_back({i * 10, 10, 60 + i % 12});
  // The file-size limit and the ignored signal apply to a whole process, so they are set in a
  // child and the test runner keeps its own settings. The child ends with _exit, which runs no
  // destructors, so its copy of scratch is not destroyed while the parent still needs the
  // directory.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit in bytes. With SIGXFSZ ignored, a write beyond the limit fails with
    // EFBIG instead of killing the process.
    struct rlimit lim {1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status s = write_midi_file(path.string(), notes, 120.0f, std::nullopt);
    // The exit code is the child's only report to the parent: 0 means the write failed with the
    // expected message and cause.
    int code = 0;
    if (s.has_value()) code = 1;
    else if (s.error().message() != "failed to write MIDI file " + path.string()) code = 2;
    else if (s.error().cause() == nullptr ||
             s.error().cause()->message().find("File too large") == std::string::npos) code = 3;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code is meaningful only after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: succeeded, 2: wrong message, 3: wrong cause";
  auto bytes = test::read_bytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), old);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Events come out in pairs, on then off, in the order of the note list and not sorted by time: the
// note at unit 50 fills the first two slots although the drum note starts at unit 1. At 500000
// microseconds per quarter a unit is 9.6 ticks.
TEST(MidiTimeline, TwoEventsPerNoteAndTicksAtTempo) {
  ChannelMap map;
  std::vector<NoteTriple> notes = {{50, 50, 60}, {1, 1, 128 * 128 + 36}};
  auto ev = build_timeline(notes, 500000, map);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0], (TimelineEvent{480, 0, 60, 84, false, false}));
  EXPECT_EQ(ev[1], (TimelineEvent{960, 0, 60, 0, true, false}));
  EXPECT_EQ(ev[2].tick, 10u);  // 9.6 rounds to 10
  EXPECT_EQ(ev[3].tick, 19u);  // 19.2 rounds to 19
  EXPECT_EQ(ev[2].channel, 9);
  // An end past 2^32 units saturates instead of wrapping before the start.
  auto far = build_timeline(std::vector<NoteTriple>{{4000000000u, 400000000u, 60}}, 500000, map);
  // 4000000000 + 400000000 exceeds 32 bits and would wrap to 105032704, well before the start.
  EXPECT_GE(far[1].tick, far[0].tick);
}

}  // namespace
}  // namespace velkor::midi

namespace velkor::midi {
namespace {

// Notes as the MIDI-LLM may decode them (any instrument, zero lengths, overlaps, any order):
// mido reads every file, every note is paired at the ticks the tempo gives, and only drums
// sound on channel 9.
TEST(MidiWriterFile, RandomNoteListsThroughMido) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  // A fixed seed for a xorshift generator, so each run builds the same files and a failure can be
  // repeated. The state must not be zero, since xorshift would then yield zeros forever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state](uint32_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return uint32_t(state % n);
  };
  const float tempos[] = {20.0f, 63.5f, 120.0f, 177.0f, 400.0f};
  for (int file = 0; file < 12; ++file) {
    SCOPED_TRACE(file);
    std::vector<NoteTriple> notes;
    const uint32_t count = 1 + next(300);
    // Up to 40 melodic instruments, so some files can need more than the 15 melodic channels.
    const uint32_t instruments = 1 + next(40);
    for (uint32_t i = 0; i < count; ++i) {
      // About one note in five is a drum. The others are spread over the programs in steps of 5,
      // wrapping at 128: index 30 gives 150 % 128 = 22.
      uint32_t instrument = next(5) == 0 ? 128 : next(instruments) * 5 % 128;
      // Braces fix the evaluation order from left to right, so the random sequence does not depend
      // on the compiler. At least a quarter of the durations are meant to be zero.
      notes.push_back({next(3000), next(4) == 0 ? 0 : next(400), instrument * 128 + next(128)});
    }
    const float bpm = tempos[file % 5];
    auto path = dir / "r.mid";
    ASSERT_TRUE(write_midi_file(path.string(), notes, bpm, TimeSignature{uint8_t(1 + next(12)), 4}).has_value());
    auto s = test::mido_summary(path);
    test::expect_well_formed(s);
    ASSERT_EQ(s["notes"].size(), notes.size());
    const uint32_t tempo = midi_tempo_micros(bpm);
    EXPECT_EQ(s["tempos"][0], tempo);
    // Ticks per time unit: a unit is 10000 microseconds, and 480 * 10000 / tempo gives 9.6 at 120
    // bpm.
    const double k = 4800000.0 / tempo;
    // The multisets of (tick, key, drums?) of the note-ons and of the note-offs: overlapping
    // notes of one key pair up ambiguously, the events themselves do not.
    std::vector<std::array<uint64_t, 3>> want_on, want_off, got_on, got_off;
    for (const NoteTriple& n : notes) {
      uint64_t drum = (n.note >> 7) == 128 ? 1 : 0;
      want_on.push_back({uint64_t(std::llround(n.time * k)), n.note & 127, drum});
      // The end is rounded from the exact sum, not added up from rounded parts: at 9.6 ticks per
      // unit, start 1 with length 1 ends at 19, not at 10 + 10.
      want_off.push_back({uint64_t(std::llround((n.time + n.duration) * k)), n.note & 127, drum});
    }
    for (const auto& n : s["notes"]) {
      uint64_t drum = int(n[2]) == 9 ? 1 : 0;
      got_on.push_back({uint64_t(n[0]), uint64_t(n[3]), drum});
      got_off.push_back({uint64_t(n[1]), uint64_t(n[3]), drum});
    }
    // Sorting turns the comparison into one of multisets, since the file holds notes in time order
    // and the list does not.
    for (auto* v : {&want_on, &want_off, &got_on, &got_off}) std::sort(v->begin(), v->end());
    EXPECT_EQ(got_on, want_on);
    EXPECT_EQ(got_off, want_off);
  }
}

}  // namespace
}  // namespace velkor::midi
