// Host frames, the output buffer and both progress reporters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "shell/ipc.h"
#include "shell/progress.h"

namespace velkor::shell {
namespace {

// A buffer that flushes into a pipe the test reads back.
struct PipeBuffer {
  // `fds[0]` is the read end used by `drain`, `fds[1]` the write end given to the buffer. This
  // struct opens both and closes both.
  int fds[2];
  IpcBufferHandle buffer;
  PipeBuffer() {
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_EQ(pipe(fds), 0);
    buffer = std::make_shared<IpcStdoutBuffer>(fds[1]);
  }
  // The body runs before the members are destroyed, so both descriptors are already closed when
  // this struct lets go of `buffer`.
  ~PipeBuffer() {
    close(fds[0]);
    close(fds[1]);
  }
  // Returns what is in the pipe now. The write end stays open, so a blocking read would wait
  // forever instead of reporting end of file; in non-blocking mode an empty pipe makes `read`
  // return -1, which ends the loop.
  std::string drain() {
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// Builds the expected wire form by hand: the payload size as eight bytes, lowest first, then the
// payload. A size of 74 gives 0x4a followed by seven zero bytes.
std::string frame(const std::string& payload) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(payload.size() >> (8 * i));
  return out + payload;
}

TEST(IpcFrames, ProgressFrameBytes) {
  PipeBuffer p;
  ASSERT_TRUE(write_progress_frame(p.buffer, {"generator", "Generating audio tokens", 0.5f}));
  std::string got = p.drain();
  const std::string payload = R"({"phase":"generator","progress":0.5,"operation":"Generating audio tokens"})";
  ASSERT_EQ(payload.size(), 74u);
  // The explicit length of 8 is needed: without it the string would end at the first zero byte,
  // after 0x4a.
  EXPECT_EQ(got, std::string("\x4a\0\0\0\0\0\0\0", 8) + payload);
  // Nothing is left pending, so `write_progress_frame` flushes by itself and needs no separate
  // `flush_ipc_stdout`.
  EXPECT_EQ(p.buffer->pending(), 0u);
}

TEST(IpcFrames, ValueForms) {
  struct Case {
    ProgressFrame frame;
    std::string payload;
  };
  // Whole numbers keep their `.0`, NaN becomes `null`, and the two UTF-8 bytes of the accented
  // letter go out unescaped. That row's payload is split into three literals because `\xc3` is not
  // an escape inside a raw string.
  const std::vector<Case> table = {
      {{"a", "b", 1.0f}, R"({"phase":"a","progress":1.0,"operation":"b"})"},
      {{"a", "b", 0.0f}, R"({"phase":"a","progress":0.0,"operation":"b"})"},
      {{"a", "b", NAN}, R"({"phase":"a","progress":null,"operation":"b"})"},
      {{"q\"b\\", "line\nnext \xc3\xa9", 0.25f}, R"({"phase":"q\"b\\","progress":0.25,"operation":"line\nnext )" "\xc3\xa9" R"("})"},
  };
  for (const Case& c : table) EXPECT_EQ(progress_frame_json(c.frame), c.payload);
}

TEST(IpcBuffer, FailedFlushKeepsOnlyUnsentBytes) {
  PipeBuffer p;
  // A small non-blocking pipe: the flush writes part of the frame, then fails.
  fcntl(p.fds[1], F_SETPIPE_SZ, 4096);
  // Without this flag the flush would block on the full pipe, and the test would hang, since the
  // same thread does the reading.
  fcntl(p.fds[1], F_SETFL, O_NONBLOCK);
  const std::string big(20000, 'x');
  // Succeeds although nobody reads yet and the bytes exceed the pipe's capacity; what does not fit
  // stays in the buffer until a flush.
  ASSERT_TRUE(ipc_write_all(p.buffer, big));
  Status s = flush_ipc_stdout(p.buffer);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Resource temporarily unavailable (os error 11)");
  // Taken before draining, so that received plus pending must add up to 20000: no byte lost and
  // none kept after being sent.
  const size_t pending = p.buffer->pending();
  EXPECT_GT(pending, 0u);
  EXPECT_LT(pending, big.size());
  std::string received = p.drain();
  EXPECT_EQ(received.size() + pending, big.size());
  // Each retry continues where the last stopped; the host sees every byte once.
  while (p.buffer->pending() > 0) {
    (void)flush_ipc_stdout(p.buffer);
    // Draining makes room for the next flush, without which the loop would not end. If each flush
    // fills a 4096-byte pipe, four rounds carry 16384 bytes and a fifth the last 3616. The flush
    // status is ignored because the earlier rounds are expected to fail.
    received += p.drain();
  }
  EXPECT_EQ(received, big);
}

TEST(IpcBuffer, WriteFrameMessages) {
  PipeBuffer p;
  // Makes later use of the buffer fail at its lock, so the very first step of a frame, writing the
  // length, reports the error and carries the lock message as its cause.
  p.buffer->poison_for_test();
  Status s = write_progress_frame(p.buffer, {"a", "b", 0.0f});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to write IPC message length");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "IPC stdout buffer lock is poisoned");
  EXPECT_FALSE(flush_ipc_stdout(p.buffer));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // the host went away: the flush fails with a broken pipe
  // By default, writing to a pipe with no reader kills the process with SIGPIPE. Ignoring the
  // signal turns that into error 32, which the flush can report. The setting holds for the whole
  // process from here on.
  signal(SIGPIPE, SIG_IGN);
  auto closed = std::make_shared<IpcStdoutBuffer>(fds[1]);
  s = write_ipc_frame(closed, "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to flush IPC JSON message");
  EXPECT_EQ(s.error().cause()->message(), "Broken pipe (os error 32)");
  // Eight length bytes plus the two of `{}`.
  EXPECT_EQ(closed->pending(), 10u);  // the frame waits for a later flush
  close(fds[1]);
}

TEST(IpcBuffer, ProcessWideHandleIsShared) {
  IpcBufferHandle a = ipc_stdout_buffer();
  IpcBufferHandle b = ipc_stdout_buffer();
  EXPECT_EQ(a.get(), b.get());
}

TEST(IpcProgressReporter, SkipsValuesWithinEpsilonOfTheLastSent) {
  PipeBuffer p;
  IpcProgressReporter reporter(p.buffer);
  ProgressCallback cb = reporter.callback();
  // Five reports give two frames: 0.25 goes out, its repeat and 0.2500001 are too close to it,
  // 0.26 goes out, and NaN sends nothing, though `progress_frame_json` could write it as `null`.
  for (float v : {0.25f, 0.25f, 0.2500001f, 0.26f, NAN}) cb("generator", "Generating", v);
  EXPECT_EQ(p.drain(), frame(R"({"phase":"generator","progress":0.25,"operation":"Generating"})") +
                           frame(R"({"phase":"generator","progress":0.26,"operation":"Generating"})"));
  // A second reporter has its own record: its first report goes out.
  IpcProgressReporter other(p.buffer);
  // 0.26 is the last value the first reporter sent, so a record shared between reporters would
  // swallow this one.
  other("generator", "Generating", 0.26f);
  EXPECT_EQ(p.drain(), frame(R"({"phase":"generator","progress":0.26,"operation":"Generating"})"));
}

// Zero is the value a fresh record could be mistaken for. `has_last` tells "nothing sent yet" from
// "0 was sent", so the first zero is not skipped.
TEST(IpcProgressReporter, FirstZeroIsSent) {
  PipeBuffer p;
  IpcProgressReporter reporter(p.buffer);
  reporter("loading", "Loading", 0.0f);
  EXPECT_EQ(p.drain(), frame(R"({"phase":"loading","progress":0.0,"operation":"Loading"})"));
  EXPECT_TRUE(reporter.state().has_last);
}

TEST(StderrProgressReporter, Lines) {
  struct Case {
    float progress;
    const char* line;
  };
  // Percentages round to whole numbers with halves going to even: 12.5 gives 12 and 37.5 gives 38.
  // A tiny negative value keeps its sign as `-0`, while NaN prints without one.
  const Case table[] = {
      {1.0f, "[generator] 100% Generating audio tokens"}, {0.25f, "[generator] 25% Generating audio tokens"},
      {0.004f, "[generator] 0% Generating audio tokens"}, {0.125f, "[generator] 12% Generating audio tokens"},
      {0.375f, "[generator] 38% Generating audio tokens"}, {0.005f, "[generator] 0% Generating audio tokens"},
      {NAN, "[generator] NaN% Generating audio tokens"},  {-NAN, "[generator] NaN% Generating audio tokens"},
      {INFINITY, "[generator] inf% Generating audio tokens"}, {-0.001f, "[generator] -0% Generating audio tokens"},
  };
  for (const Case& c : table) EXPECT_EQ(stderr_progress_line("generator", "Generating audio tokens", c.progress), c.line);
}

TEST(StderrProgressReporter, SilentInHostMode) {
  setenv("VELKOR_BURN_SOCKETPAIR", "", 1);
  ::testing::internal::CaptureStderr();
  StderrProgressReporter{}("a", "b", 0.5f);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The environment belongs to the whole process, so the variable must go before the second half,
  // which expects the same call to print.
  unsetenv("VELKOR_BURN_SOCKETPAIR");
  ::testing::internal::CaptureStderr();
  StderrProgressReporter{}("a", "b", 0.5f);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[a] 50% b\n");
}

}  // namespace
}  // namespace velkor::shell
