/*
 * Checks the JSON record of generated frames: the written bytes against those of a Python script,
 * the reader against accepted and rejected texts, and the file writer against existing, failing
 * and missing targets. A record from frames_json_record goes through serialize_frames_json and
 * back through parse_frames_json, and write_frames_json must put the same bytes on disk. One test
 * lowers the file-size limit of the whole process and restores it before it checks the result.
 */
#include "heartmula/frames_json.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support/process.h"

namespace velkor::heartmula {
namespace {

using velkor::testing::make_temp_dir;
using velkor::testing::read_file;
using velkor::testing::write_file;

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from giving a negative index; 0xc3, for example,
  // becomes "c3".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The same record written by Python's json module.
std::string python_frames_json(const std::string& dir, std::string_view tags, std::string_view lyrics,
                               const std::vector<Frame>& frames) {
  // Hex keeps newlines and null bytes in the texts from breaking the case file, which has one line
  // for the tags, one for the lyrics and one for each frame.
  std::string in = hex(tags) + "\n" + hex(lyrics) + "\n";
  for (const Frame& f : frames) {
    // The dash tells an empty frame from a blank line.
    if (f.empty()) in += "-";
    for (size_t i = 0; i < f.size(); ++i) {
      if (i) in += ' ';
      in += std::to_string(f[i]);
    }
    in += "\n";
  }
  write_file(dir + "/case.txt", in);
  std::string cmd = "/usr/bin/python3 '" VELKOR_TEST_SOURCE_DIR "/frames_oracle.py' '" + dir + "/case.txt' '" + dir +
                    "/expected.json'";
  // The directory is shared by all cases, so after a failed script expected.json may still be that
  // of an earlier case; the exit status tells.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(dir + "/expected.json");
}

struct WriteCase {
  const char* name;
  std::string tags;
  std::string lyrics;
  std::vector<Frame> frames;
};

TEST(FramesJson, BytesEqualAnIndependentWriter) {
  // The codes near 2^63 would lose digits if they went through a double, which is exact only up to
  // 2^53. The null byte is appended as a string of length one, because a plain literal would be
  // cut off at it.
  const std::vector<WriteCase> cases = {
      {"no frames", "<tag></tag>", "", {}},
      {"one frame", "<tag>piano,happy</tag>", "hello world", {{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"codes near 2^63",
       "<tag>x</tag>",
       "la",
       {{INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1, -1, 0, 1, 8191},
        {9223372036854775000, -9223372036854775000, 0, 0, 0, 0, 0, 0}}},
      {"an empty frame among others", "t", "l", {{}, {1, 2}, {}}},
      {"texts with escapes",
       "<tag>\"quoted\" \\ back</tag>",
       std::string("line one\nline two\r\ttab\b\f\x01\x1f\x7f end") + std::string(1, '\0') + "nul",
       {{0, 0, 0, 0, 0, 0, 0, 0}}},
      {"non-ASCII text", "<tag>électro,ドラム</tag>", "οδος 🎹 \u2028 ü", {{5, 6, 7, 8, 9, 10, 11, 12}}},
  };
  const std::string dir = make_temp_dir();
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // frames_json_record takes the lyrics before the tags, while the Python helper takes the tags
    // first. Both are strings, so a swap would still compile.
    std::string ours = serialize_frames_json(frames_json_record(c.lyrics, c.tags, c.frames));
    EXPECT_EQ(ours, python_frames_json(dir, c.tags, c.lyrics, c.frames));
    ASSERT_FALSE(ours.empty());
    // No newline follows the closing brace.
    EXPECT_EQ(ours.back(), '}');
    auto back = parse_frames_json(ours);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, frames_json_record(c.lyrics, c.tags, c.frames));
  }
}

TEST(FramesJson, EmptyListsAreWrittenAsBrackets) {
  std::string none = serialize_frames_json(frames_json_record("", "", {}));
  EXPECT_NE(none.find("\"frames\": [],\n  \"frame_count\": 0,"), std::string::npos) << none;
  // One frame without codes, which is not the same as no frames: the outer list is then spread
  // over lines and only the inner one is written as [].
  std::vector<Frame> one = {{}};
  std::string empty_frame = serialize_frames_json(frames_json_record("", "", one));
  EXPECT_NE(empty_frame.find("\"frames\": [\n    []\n  ],"), std::string::npos) << empty_frame;
}

// A valid text that both the accepted and the rejected forms build on. Its frame has two codes,
// since the reader does not ask for eight.
const char* kFull =
    R"({"model": "heartmula", "runtime": "burn-token-generator", "tags": "t", "lyrics": "l",)"
    R"( "frames": [[1, -1]], "frame_count": 1, "sample_rate_hz": 48000})";

TEST(FramesJson, AcceptedForms) {
  auto base = parse_frames_json(kFull);
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(base->frames, (std::vector<Frame>{{1, -1}}));
  // An unknown key is skipped along with its nested value, and white space around the text is
  // allowed. In the array form the position alone decides which field a value belongs to.
  const std::vector<std::pair<const char*, std::string>> same = {
      {"keys in another order with an extra key",
       R"( {"sample_rate_hz": 48000, "seed": {"a": [1, 2.5, null]}, "frame_count": 1, "frames": [[1, -1]],)"
       R"( "lyrics": "l", "tags": "t", "runtime": "burn-token-generator", "model": "heartmula"} )"
       "\n\t\r"},
      {"array form", R"(["heartmula", "burn-token-generator", "t", "l", [[1, -1]], 1, 48000])"},
  };
  for (const auto& [name, text] : same) {
    SCOPED_TRACE(name);
    auto r = parse_frames_json(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *base);
  }
  // The reader checks forms and types only.
  auto loose = parse_frames_json(
      R"({"model": "x", "runtime": "", "tags": "", "lyrics": "", "frames": [[1], [2, 3], [], [4], [5]],)"
      R"( "frame_count": 3, "sample_rate_hz": 4294967295})");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(loose->frames.size(), 5u);
  // Five frames stand beside a count of 3, and both are kept as read. The sample rate 4294967295
  // is 2^32 - 1, the largest accepted; one more is refused in RejectedForms.
  EXPECT_EQ(loose->frame_count, 3u);
  EXPECT_EQ(loose->sample_rate_hz, 4294967295u);
}

TEST(FramesJson, RejectedForms) {
  // The object is left open, so each case adds only the fields it is about.
  const std::string head = R"({"model": "m", "runtime": "r", "tags": "t", "lyrics": "l", )";
  // Each wanted text is only a part of the message. 9223372036854775808 is 2^63, one above the
  // largest signed 64-bit value, and 1e3 is refused although it is a whole number, because of its
  // exponent form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["m", "r", "t", "l", [], 0])", "invalid length 6, expected struct HeartmulaJsonOutput with 7 elements"},
      {R"(["m", "r", "t", "l", [], 0, 1, 2])", "trailing characters"},
      {head + R"("frames": [], "frame_count": 0})", "missing field `sample_rate_hz`"},
      {R"({"runtime": "r", "tags": "t"})", "missing field `model`"},
      {head + R"("frames": [], "frames": [], "frame_count": 0, "sample_rate_hz": 1})", "duplicate field `frames`"},
      {head + R"("frames": [[1.5]], "frame_count": 0, "sample_rate_hz": 1})", "invalid type"},
      {head + R"("frames": [[9223372036854775808]], "frame_count": 0, "sample_rate_hz": 1})", "invalid"},
      {head + R"("frames": [[1e3]], "frame_count": 0, "sample_rate_hz": 1})", "invalid type"},
      {head + R"("frames": [], "frame_count": -1, "sample_rate_hz": 1})", "invalid value"},
      {head + R"("frames": [], "frame_count": 0, "sample_rate_hz": 4294967296})", "invalid"},
      {head + R"("frames": [1], "frame_count": 0, "sample_rate_hz": 1})", "invalid type"},
      {R"({"model": 1})", "invalid type"},
      {"\"heartmula\"", "invalid type: string \"heartmula\", expected struct HeartmulaJsonOutput"},
      {std::string(kFull) + " x", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_frames_json(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(want), std::string::npos) << r.error().message();
    // Every refusal also carries its position, even for an empty text.
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
  }
}

TEST(FramesJson, WriteReplacesTheFileWhole) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/out.frames.json";
  std::vector<Frame> frames = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};
  write_file(path, "old contents");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(write_frames_json(path, "lyrics \"q\"\n", "<tag>a</tag>", frames));
  std::string bytes = read_file(path);
  EXPECT_EQ(bytes, serialize_frames_json(frames_json_record("lyrics \"q\"\n", "<tag>a</tag>", frames)));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The replaced file keeps the mode set above, so a writer that puts a new file in its place has
  // to carry the mode over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) entries += e.exists() ? 1 : 0;
  // A temporary file left behind would make this 2.
  EXPECT_EQ(entries, 1u);
}

TEST(FramesJson, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/song.frames.json";
  write_file(path, "previous frames");
  // A file-size limit makes the write fail halfway, as a full disk would.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write returns an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so the process may raise it again without special rights.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 50 frames of 8 codes have 400 digits alone, far above the 64 bytes allowed.
  std::vector<Frame> frames(50, Frame{1, 2, 3, 4, 5, 6, 7, 8});
  Status s = write_frames_json(path, "", "", frames);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler are put back before the first check, because a failed ASSERT leaves the test
  // at once and later tests would run under the small limit.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to write " + path);
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(read_file(path), "previous frames");
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

TEST(FramesJson, WriteIntoAMissingDirectoryFails) {
  // Only the folders below the temporary directory are missing, so this also shows that the writer
  // does not create them.
  const std::string path = make_temp_dir() + "/no/such/dir/x.frames.json";
  Status s = write_frames_json(path, "", "", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to write " + path);
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_NE(s.error().cause()->message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace velkor::heartmula
