/*
 * Pins down how download progress is turned into text and how events become output. The pure
 * formatter and the fraction are checked on fixed inputs first. Then a `DownloadProgress` is fed
 * events and its output is read back from a temporary file through `Capture`. Without a buffer it
 * writes terminal lines that overwrite each other; with an `IpcStdoutBuffer` it sends JSON frames
 * and writes no lines. The expected bytes are exact, so a change of padding, rounding or line feed
 * breaks these tests.
 */
#include "shell/hub/download_progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/fake_hub.h"

namespace velkor::hub {
namespace {

using testing::TempDir;
using testing::read_file;

// One row for the formatter. A `total` of 0 means the size is unknown, and then `finished` alone
// picks between "starting" and "ready".
struct LineCase {
  const char* name;
  uint64_t downloaded;
  uint64_t total;
  bool finished;
  const char* line;
};

TEST(DownloadLine, Table) {
  // The percentage is padded to five characters, so 0.0, 50.0 and 100.0 end in the same column.
  // The unit is chosen for each number on its own and before rounding: 1073741823 bytes print as
  // 1024.0 MiB beside 1.50 GiB. Rounding can also show 100.0% early, as 9999 of 10000 does.
  const LineCase cases[] = {
      {"tokenizer.json", 524288, 1048576, false, "[download] tokenizer.json:  50.0% (0.5 MiB/1.0 MiB)"},
      {"a.bin", 0, 1048576, false, "[download] a.bin:   0.0% (0.0 MiB/1.0 MiB)"},
      {"a.bin", 1048576, 1048576, true, "[download] a.bin: 100.0% (1.0 MiB/1.0 MiB)"},
      {"a.bin", 0, 0, false, "[download] a.bin: starting"},
      {"a.bin", 0, 0, true, "[download] a.bin: ready"},
      {"a.bin", 12345, 0, true, "[download] a.bin: ready"},
      // More than the total is capped at 100%.
      {"a.bin", 2000, 1000, false, "[download] a.bin: 100.0% (0.0 MiB/0.0 MiB)"},
      // 1.5 GiB, and one byte short of 1 GiB stays in MiB.
      {"m.bpk", 1073741823, 1610612736, false, "[download] m.bpk:  66.7% (1024.0 MiB/1.50 GiB)"},
      {"m.bpk", 1073741824, 1610612736, false, "[download] m.bpk:  66.7% (1.00 GiB/1.50 GiB)"},
      // Exact ties go to the even digit: 12.25% -> 12.2, 0.25 MiB -> 0.2, 0.75 MiB -> 0.8,
      // 3.125 GiB -> 3.12.
      {"t", 49, 400, false, "[download] t:  12.2% (0.0 MiB/0.0 MiB)"},
      {"t", 262144, 786432, false, "[download] t:  33.3% (0.2 MiB/0.8 MiB)"},
      {"t", 3355443200, 3355443200, false, "[download] t: 100.0% (3.12 GiB/3.12 GiB)"},
      {"t", 1, 3, false, "[download] t:  33.3% (0.0 MiB/0.0 MiB)"},
      {"t", 2, 3, false, "[download] t:  66.7% (0.0 MiB/0.0 MiB)"},
      {"t", 999, 1000, false, "[download] t:  99.9% (0.0 MiB/0.0 MiB)"},
      {"t", 9999, 10000, false, "[download] t: 100.0% (0.0 MiB/0.0 MiB)"},
      // Names are shown as given, nested paths and spaces included.
      {"dir/x y.json", 5, 10, false, "[download] dir/x y.json:  50.0% (0.0 MiB/0.0 MiB)"},
  };
  for (const auto& c : cases) {
    // The inputs are streamed because several rows share a name and could not be told apart in a
    // failure.
    EXPECT_EQ(format_download_line(c.name, c.downloaded, c.total, c.finished), c.line)
        << c.name << " " << c.downloaded << "/" << c.total;
  }
}

// With no total the result is 0 or 1, depending on `finished`, so nothing is divided by zero.
// Counts past the total are clamped: 8 of 4 gives 1, not 2.
TEST(DownloadLine, Fraction) {
  EXPECT_EQ(download_fraction(0, 0, false), 0.0f);
  EXPECT_EQ(download_fraction(0, 0, true), 1.0f);
  EXPECT_EQ(download_fraction(1, 4, false), 0.25f);
  EXPECT_EQ(download_fraction(8, 4, false), 1.0f);
  // The comparison is exact, so the quotient must equal the double result narrowed to float.
  EXPECT_EQ(download_fraction(1, 3, false), static_cast<float>(1.0 / 3.0));
}

// A reporter whose lines (or frames) land in a file.
class Capture {
 public:
  Capture() : path_(dir_.path() / "out") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  }
  // The descriptor is closed in the body, before the members, and with them the directory, are
  // destroyed.
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }
  // Reads by path, not through `fd_`, so it can be called while a reporter still holds the
  // descriptor, and it does not move its offset.
  std::string text() const { return read_file(path_); }

 private:
  // Must stay declared before `path_`, whose initializer already uses the directory.
  TempDir dir_;
  std::filesystem::path path_;
  int fd_;
};

// Carriage return plus the ANSI "erase line" sequence, five bytes in all. It comes before each
// line, so the cursor stays on the row and the next line replaces the last.
constexpr const char* kErase = "\r\x1b[2K";

TEST(DownloadProgressLines, KnownSizeOverwritesAndEndsWithoutLineFeedWhenComplete) {
  Capture out;
  DownloadProgress p("model.bin", nullptr, out.fd());
  p.on_download_progress(DownloadStarted{1048576});
  p.on_download_progress(DownloadAdvanced{524288, 1048576});
  p.on_download_progress(DownloadAdvanced{524288, 1048576});  // same line: not repeated
  p.on_download_progress(DownloadAdvanced{1048576, 1048576});
  p.on_download_progress(DownloadFinished{});  // already at the total: nothing more
  // Five events give three lines: the repeated count and the completion at the full total leave
  // the text unchanged, so neither writes.
  std::string want = std::string(kErase) + "[download] model.bin:   0.0% (0.0 MiB/1.0 MiB)" + kErase +
                     "[download] model.bin:  50.0% (0.5 MiB/1.0 MiB)" + kErase +
                     "[download] model.bin: 100.0% (1.0 MiB/1.0 MiB)";
  EXPECT_EQ(out.text(), want);
}

// `DownloadFinished` carries no counts. The reporter raises its own count from 500 to the known
// total of 1000, and since that changes the line, it is written once more and closed with a line
// feed.
TEST(DownloadProgressLines, CompletionFillsUpAShortFile) {
  Capture out;
  DownloadProgress p("f", nullptr, out.fd());
  p.on_download_progress(DownloadAdvanced{500, 1000});
  p.on_download_progress(DownloadFinished{});
  EXPECT_EQ(p.downloaded(), 1000u);
  std::string want = std::string(kErase) + "[download] f:  50.0% (0.0 MiB/0.0 MiB)" + kErase +
                     "[download] f: 100.0% (0.0 MiB/0.0 MiB)\n";
  EXPECT_EQ(out.text(), want);
}

// While the total is 0 the ten received bytes do not show in the line, so the second event
// produces the same "starting" text and is not written.
TEST(DownloadProgressLines, UnknownSizeStartsAndIsReady) {
  Capture out;
  DownloadProgress p("config.json", nullptr, out.fd());
  p.on_download_progress(DownloadStarted{0});
  p.on_download_progress(DownloadAdvanced{10, 0});  // still unknown: same line
  p.on_download_progress(DownloadFinished{});
  EXPECT_EQ(out.text(), std::string(kErase) + "[download] config.json: starting" + kErase +
                            "[download] config.json: ready\n");
}

// Each counter keeps its maximum separately: 100 of 800 after 600 of 1000 leaves 600 and 1000.
// This way a late or stale event cannot move the display backwards, and only the first event
// writes a line.
TEST(DownloadProgressLines, CountersNeverDecrease) {
  Capture out;
  DownloadProgress p("w.bin", nullptr, out.fd());
  p.on_download_progress(DownloadAdvanced{600, 1000});
  p.on_download_progress(DownloadAdvancedList{{{"w.bin", 100, 800}}});
  EXPECT_EQ(p.downloaded(), 600u);
  EXPECT_EQ(p.total(), 1000u);
  p.on_download_progress(DownloadStarted{0});  // a start never resets
  EXPECT_EQ(p.downloaded(), 600u);
  EXPECT_EQ(out.text(), std::string(kErase) + "[download] w.bin:  60.0% (0.0 MiB/0.0 MiB)");
}

// Entries are matched by the whole name, so "b.bin.x" does not count for "b.bin". A list without
// the reporter's own entry writes nothing at all, not even a starting line.
TEST(DownloadProgressLines, ListEventsTakeOnlyTheirOwnEntry) {
  Capture out;
  DownloadProgress p("b.bin", nullptr, out.fd());
  p.on_download_progress(DownloadAdvancedList{});
  p.on_download_progress(DownloadAdvancedList{{{"a.bin", 10, 10}, {"b.bin.x", 5, 10}}});
  EXPECT_EQ(out.text(), "");
  p.on_download_progress(DownloadAdvancedList{{{"a.bin", 10, 10}, {"b.bin", 5, 10}}});
  EXPECT_EQ(p.downloaded(), 5u);
  EXPECT_EQ(p.last_line(), "[download] b.bin:  50.0% (0.0 MiB/0.0 MiB)");
}

// After poisoning, events are dropped quietly: no output, and no exception or crash that would end
// the download.
TEST(DownloadProgressLines, PoisonedLockIgnoresEverything) {
  Capture out;
  DownloadProgress p("f", nullptr, out.fd());
  p.poison_for_test();
  p.on_download_progress(DownloadAdvanced{5, 10});
  p.on_download_progress(DownloadFinished{});
  EXPECT_EQ(out.text(), "");
}

// Together the threads report each value from 0 to 4003 once, and only thread 3 reaches the top
// (1000 * 4 + 3). Thread 0 stops at 4000 and may well finish last, so the result holds only if
// updates keep the maximum.
TEST(DownloadProgressLines, ConcurrentReportsKeepTheLargestCounts) {
  Capture out;
  DownloadProgress p("f", nullptr, out.fd());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&p, t] {
      for (uint64_t i = 0; i <= 1000; ++i) p.report_download_progress(i * 4 + t, 4003, false);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(p.downloaded(), 4003u);
  EXPECT_EQ(p.last_line(), "[download] f: 100.0% (0.0 MiB/0.0 MiB)");
}

// The second start changes nothing and sends no frame. The empty `pending()` at the end shows that
// frames are flushed as they are reported, not held back.
TEST(DownloadProgressFrames, UnknownSizeSendsStartAndCompletion) {
  Capture frames;
  Capture lines;
  auto buffer = std::make_shared<shell::IpcStdoutBuffer>(frames.fd());
  DownloadProgress p("config.json", buffer, lines.fd());
  p.on_download_progress(DownloadStarted{0});
  p.on_download_progress(DownloadStarted{0});
  p.on_download_progress(DownloadFinished{});
  auto got = testing::split_frames(frames.text());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"phase":"download","progress":0.0,"operation":"Downloading config.json"})");
  EXPECT_EQ(got[1], R"({"phase":"download","progress":1.0,"operation":"Downloading config.json"})");
  EXPECT_EQ(lines.text(), "");  // no lines in host mode
  EXPECT_EQ(buffer->pending(), 0u);
}

TEST(DownloadProgressFrames, FractionsAndEscapedNames) {
  Capture frames;
  auto buffer = std::make_shared<shell::IpcStdoutBuffer>(frames.fd());
  DownloadProgress p("we\"ird\\é.bin", buffer);
  p.on_download_progress(DownloadAdvanced{1, 4});
  p.on_download_progress(DownloadAdvanced{1, 4});  // same counts: one frame
  p.on_download_progress(DownloadAdvanced{3, 4});
  p.on_download_progress(DownloadFinished{});
  auto got = testing::split_frames(frames.text());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "{\"phase\":\"download\",\"progress\":0.25,\"operation\":\"Downloading we\\\"ird\\\\\xc3\xa9.bin\"}");
  EXPECT_EQ(got[1], "{\"phase\":\"download\",\"progress\":0.75,\"operation\":\"Downloading we\\\"ird\\\\\xc3\xa9.bin\"}");
  EXPECT_EQ(got[2], "{\"phase\":\"download\",\"progress\":1.0,\"operation\":\"Downloading we\\\"ird\\\\\xc3\xa9.bin\"}");
}

// A failed flush loses the frame but not the count, and the reporter does not fall back to writing
// lines.
TEST(DownloadProgressFrames, FailedFramesAreDropped) {
  Capture lines;
  auto buffer = std::make_shared<shell::IpcStdoutBuffer>(-1);  // every flush fails
  DownloadProgress p("f", buffer, lines.fd());
  p.on_download_progress(DownloadAdvanced{1, 2});
  EXPECT_EQ(p.downloaded(), 1u);
  EXPECT_EQ(lines.text(), "");
}

// The variable belongs to the whole process, so it is removed before the first check and again at
// the end; otherwise later tests in this binary would run in host mode.
TEST(NewDownloadProgress, HostModeFollowsTheEnvironment) {
  ::unsetenv("VELKOR_BURN_SOCKETPAIR");
  auto a = new_download_progress("x.json");
  EXPECT_FALSE(a->host_mode());
  EXPECT_EQ(a->name(), "x.json");
  EXPECT_EQ(a->downloaded(), 0u);
  EXPECT_EQ(a->total(), 0u);
  ::setenv("VELKOR_BURN_SOCKETPAIR", "", 1);
  auto b = new_download_progress("x.json");
  EXPECT_TRUE(b->host_mode());
  ::unsetenv("VELKOR_BURN_SOCKETPAIR");
}

}  // namespace
}  // namespace velkor::hub
