// The WAV writer: every header byte, the interleaving, failures, and sox reading the files back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <csignal>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/wav.h"
#include "support/output_paths.h"

namespace velkor::shell {
namespace {

namespace fs = std::filesystem;

using velkor::testing::read_file;

// Writes float WAV files into a temporary directory and checks the bytes that land on disk. A file
// is an 80-byte header followed by 4-byte samples, and the sizes and offsets in the tests follow
// from that. write_wav_f32 takes samples already interleaved, while write_interleaved_wav takes
// them channel after channel. The failure tests share one rule: a refused or broken write leaves
// the earlier file's content alone and adds no stray entry to the directory.
uint32_t u32_at(const std::string& s, size_t off) {
  uint32_t v;
  // Copying avoids a misaligned read. The value comes out in host order, which matches the file on
  // a little-endian machine.
  std::memcpy(&v, s.data() + off, 4);
  return v;
}
uint16_t u16_at(const std::string& s, size_t off) {
  uint16_t v;
  std::memcpy(&v, s.data() + off, 2);
  return v;
}

// Returns the output alone; the exit status is dropped, so a failed command shows up as wrong
// text.
std::string run(const std::string& cmd) { return velkor::testing::run_shell(cmd).out; }

// Both programs are needed: soxi for the header fields, sox for the samples.
bool have_sox() { return std::system("command -v sox >/dev/null 2>&1 && command -v soxi >/dev/null 2>&1") == 0; }

// GoogleTest builds a new fixture for each test, so file names can repeat between tests and
// directory counts see only the test's own files.
class Wav : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.path(name); }
  velkor::testing::TempDir tmp_;
  // Must stay below tmp_, since members are initialised in the order they are declared.
  const std::string dir_ = tmp_.path().string();
};

TEST_F(Wav, StereoThreeFramesEveryByte) {
  // Channel 0 comes first with all its frames, then channel 1.
  const float planar[] = {1.0f, 2.0f, 3.0f, -1.0f, -2.0f, -3.0f};
  ASSERT_TRUE(write_interleaved_wav(planar, 2, 3, 44100, path("a.wav")));
  std::string f = read_file(path("a.wav"));
  ASSERT_EQ(f.size(), 104u);
  std::string expected;
  auto put = [&](const void* p, size_t n) { expected.append(static_cast<const char*>(p), n); };
  auto p32 = [&](uint32_t v) { put(&v, 4); };
  auto p16 = [&](uint16_t v) { put(&v, 2); };
  expected += "RIFF";
  // The RIFF size leaves out its own 8-byte chunk header: 104 - 8 = 96.
  p32(96);
  expected += "WAVEfmt ";
  p32(40);
  p16(0xFFFE);
  p16(2);
  p32(44100);
  // Bytes per second: 2 channels of 4 bytes make 8 bytes a frame.
  p32(44100 * 8);
  p16(8);
  p16(32);
  // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of GUID.
  p16(22);
  p16(32);
  p32(0x3);
  const unsigned char guid[16] = {0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  put(guid, 16);
  expected += "fact";
  p32(4);
  // Counts frames, not samples: 3, although 6 floats follow.
  p32(3);
  expected += "data";
  p32(24);
  // The expected order takes one sample from each channel per frame.
  for (float v : {1.0f, -1.0f, 2.0f, -2.0f, 3.0f, -3.0f}) put(&v, 4);
  EXPECT_EQ(f, expected);
}

TEST_F(Wav, ChannelMasksAndRates) {
  // Indexed by channel count, so entry 0 is only padding and the loop starts at 1.
  const uint32_t masks[9] = {0, 0x4, 0x3, 0x7, 0x603, 0x607, 0x60F, 0x70F, 0x63F};
  for (uint64_t c = 1; c <= 8; ++c) {
    std::vector<float> samples(c * 5, 0.25f);
    ASSERT_TRUE(write_wav_f32(path("m.wav"), samples, c, 48000));
    std::string f = read_file(path("m.wav"));
    ASSERT_EQ(f.size(), 80 + 4 * c * 5);
    EXPECT_EQ(u16_at(f, 22), c);
    EXPECT_EQ(u32_at(f, 28), 48000 * 4 * c);
    EXPECT_EQ(u16_at(f, 32), 4 * c);
    EXPECT_EQ(u32_at(f, 40), masks[c]) << c;
    EXPECT_EQ(u32_at(f, 68), 5u);
    EXPECT_EQ(u32_at(f, 76), 4 * c * 5);
    // Read last, this ties the RIFF size to the real file length, whatever the channel count.
    EXPECT_EQ(u32_at(f, 4), f.size() - 8);
  }
}

// Channel 1 starts at index 3 and finds only 4.0. Its frames 1 and 2 would be at indexes 4 and 5,
// past the end, and are written as 0.0 instead of being read or refused.
TEST_F(Wav, ShortPlanarInputReadsAsZeros) {
  const float planar[] = {1.0f, 2.0f, 3.0f, 4.0f};  // channel 1 lacks two samples
  ASSERT_TRUE(write_interleaved_wav(planar, 2, 3, 8000, path("z.wav")));
  std::string f = read_file(path("z.wav"));
  std::vector<float> got(6);
  std::memcpy(got.data(), f.data() + 80, 24);
  EXPECT_EQ(got, (std::vector<float>{1.0f, 4.0f, 2.0f, 0.0f, 3.0f, 0.0f}));
}

TEST_F(Wav, LargeInterleaveMatchesSerialCopy) {
  const uint64_t channels = 3, frames = 200003;
  std::vector<float> planar(channels * frames);
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : planar) v = dist(rng);
  ASSERT_TRUE(write_interleaved_wav(planar, channels, frames, 48000, path("big.wav")));
  std::string f = read_file(path("big.wav"));
  ASSERT_EQ(f.size(), 80 + 4 * channels * frames);
  for (uint64_t i = 0; i < channels * frames; ++i) {
    float v;
    std::memcpy(&v, f.data() + 80 + 4 * i, 4);
    // Sample i belongs to channel i % 3 and frame i / 3. For i = 4 that is channel 1, frame 1,
    // which is planar[200003 + 1].
    ASSERT_EQ(v, planar[(i % channels) * frames + i / channels]) << i;
  }
}

TEST_F(Wav, FailuresAndTheirMessages) {
  const std::string existing = path("keep.wav");
  { std::ofstream(existing) << "precious"; }
  std::vector<float> two(2, 0.0f), seven(7, 0.0f), nine(9, 0.0f);
  struct Case {
    std::function<Status()> call;
    std::string message;
  };
  // The first three calls aim at the existing file, so its content shows whether the arguments
  // were checked before it was opened for writing.
  const std::vector<Case> table = {
      {[&] { return write_wav_f32(existing, two, 2, 0); }, "write_wav_f32: sample_rate must be > 0"},
      {[&] { return write_wav_f32(existing, nine, 9, 48000); }, "write_wav_f32: channel count 9 exceeds the supported maximum of 8"},
      {[&] { return write_wav_f32(existing, seven, 2, 48000); }, "write_wav_f32: sample slice length is not a multiple of channels"},
      {[&] { return write_wav_f32(path("no/such/dir.wav"), two, 2, 48000); }, "No such file or directory (os error 2)"},
  };
  for (const Case& c : table) {
    Status s = c.call();
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(read_file(existing), "precious");
  }
  Status s = write_interleaved_wav(two, 2, 1, 0, existing);
  ASSERT_FALSE(s);
  // The outer message names the path, and the writer's own message is kept as the cause.
  EXPECT_EQ(s.error().message(), "failed to write interleaved WAV to " + existing);
  EXPECT_EQ(s.error().cause()->message(), "write_wav_f32: sample_rate must be > 0");
  // 2^32 times 2^32 is 2^64, which would wrap to 0 in 64 bits. It is refused on its own, without a
  // cause.
  s = write_interleaved_wav(two, uint64_t{1} << 32, uint64_t{1} << 32, 48000, existing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "interleaved float WAV sample count overflow");
  EXPECT_EQ(s.error().cause(), nullptr);
  EXPECT_EQ(read_file(existing), "precious");
}

TEST_F(Wav, OverFourGiBIsRefusedBeforeTheFileIsTouched) {
  const size_t count = (size_t{1} << 30) + 16;  // 4 GiB + 64 bytes of samples, never read
  // Reserves address space without backing memory, so the test needs no 4 GiB of RAM.
  void* mem = mmap(nullptr, count * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const std::string existing = path("keep.wav");
  { std::ofstream(existing) << "precious"; }
  Status s = write_wav_f32(existing, std::span<const float>(static_cast<const float*>(mem), count), 2, 48000);
  // Unmapped before the assertions, since a failing ASSERT returns at once and would leave the
  // mapping behind.
  munmap(mem, count * 4);
  ASSERT_FALSE(s);
  // rfind from position 0 returning 0 means the message starts with this prefix.
  EXPECT_EQ(s.error().message().rfind("WAV encoder: ", 0), 0u) << s.error().message();
  EXPECT_EQ(read_file(existing), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Wav, ReplacesExistingFileAndLeavesNoTemporaries) {
  const std::string target = path("out.wav");
  { std::ofstream(target) << std::string(1000, 'x'); }
  const float samples[] = {0.5f};
  ASSERT_TRUE(write_wav_f32(target, samples, 1, 48000));
  // 80 + 4 bytes: nothing of the longer old file is left at the end.
  EXPECT_EQ(read_file(target).size(), 84u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // Devices are written in place.
  EXPECT_TRUE(write_wav_f32("/dev/null", samples, 1, 48000));
}

TEST_F(Wav, ReplacementKeepsPermissionsAndReadOnlyFilesStay) {
  const std::string target = path("kept.wav");
  { std::ofstream(target) << "old"; }
  // Set explicitly because the mode of a new file depends on the umask.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const float samples[] = {0.25f, -0.25f};
  ASSERT_TRUE(write_wav_f32(target, samples, 2, 44100));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(target).size(), 88u);

  // A read-only file in a writable directory: refused, as truncating it would be.
  // Root writes anything, so a child that gave up root tries it.
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  // Lets the unprivileged child create files in the directory, so a refusal can only come from the
  // file's own mode.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  auto refused = velkor::testing::run_unprivileged([&] {
    Status w = write_wav_f32(target, samples, 2, 44100);
    return !w && w.error().message() == "Permission denied (os error 13)" ? 0 : 1;
  });
  // An empty result means the child could not be run without root, which says nothing about the
  // writer.
  if (!refused) GTEST_SKIP() << "cannot drop root to try a read-only file";
  EXPECT_EQ(*refused, 0);
  EXPECT_EQ(read_file(target).size(), 88u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Wav, FailedWriteKeepsTheOldFile) {
  const std::string target = path("song.wav");
  { std::ofstream(target) << "precious"; }
  // A child process with a 200-byte file size limit: the sample write fails midway.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ would kill the child. Ignored, it lets the write fail with
    // error 27, which the writer can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {200, 200};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::vector<float> samples(1000, 0.5f);
    Status s = write_wav_f32(target, samples, 2, 48000);
    const bool expected = !s && s.error().message() == "WAV encoder: File too large (os error 27)";
    // _exit skips destructors and exit handlers, so the child does not tear down the fixture it
    // shares with its parent.
    _exit(expected ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A link's target is replaced beside itself: a write that fails midway leaves the
// old file whole, and the link stays a link.
TEST_F(Wav, SymlinkedOutputKeepsItsTargetWhole) {
  const std::string target = path("real.bin");
  { std::ofstream(target) << "13 bytes old\n"; }
  // The relative target is resolved from the link's own directory.
  fs::create_symlink("real.bin", path("song.wav"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    // Well below the 80 + 192000 bytes needed, so the write breaks off partway.
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::vector<float> samples(48000, 0.5f);
    _exit(write_wav_f32(path("song.wav"), samples, 1, 48000) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut write reported success";
  EXPECT_EQ(read_file(target), "13 bytes old\n");
  // Two entries are expected, the link and its target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  const float samples[] = {0.5f, -0.5f};
  ASSERT_TRUE(write_wav_f32(path("song.wav"), samples, 1, 48000));
  EXPECT_TRUE(fs::is_symlink(path("song.wav")));
  // The new content is in the target, 80 + 8 bytes, reached through the link.
  EXPECT_EQ(read_file(target).size(), 88u);
}

TEST_F(Wav, HostileOutputPaths) {
  const float samples[] = {0.5f, -0.5f};
  velkor::testing::check_hostile_output_paths(
      [&](const std::string& p) { return write_wav_f32(p, samples, 1, 48000); }, 88);
}

// With no samples, 0 channels is accepted and written as 1, which gives 48000 * 4 = 192000 bytes
// per second and a header-only file.
TEST_F(Wav, ZeroChannelsEmptyIsMono) {
  ASSERT_TRUE(write_wav_f32(path("e.wav"), {}, 0, 48000));
  std::string f = read_file(path("e.wav"));
  ASSERT_EQ(f.size(), 80u);
  EXPECT_EQ(u16_at(f, 22), 1u);
  EXPECT_EQ(u32_at(f, 40), 0x4u);
  EXPECT_EQ(u32_at(f, 28), 192000u);
  EXPECT_EQ(u16_at(f, 32), 4u);
}

TEST_F(Wav, SoxReadsTheFilesBack) {
  if (!have_sox()) GTEST_SKIP() << "sox is not installed";
  for (uint64_t c : {1, 2, 6}) {
    const uint64_t frames = 1000;
    std::vector<float> planar(c * frames);
    // 97 does not divide 1000, so each channel starts at a different point of the pattern and
    // swapped channels would show.
    for (size_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    const std::string wav = path("s.wav");
    ASSERT_TRUE(write_interleaved_wav(planar, c, frames, 22050, wav));
    EXPECT_EQ(run("soxi -c " + wav), std::to_string(c) + "\n");
    EXPECT_EQ(run("soxi -r " + wav), "22050\n");
    EXPECT_EQ(run("soxi -s " + wav), std::to_string(frames) + "\n");
    EXPECT_EQ(run("soxi -b " + wav), "32\n");
    EXPECT_EQ(run("soxi -e " + wav), "Floating Point PCM\n");
    const std::string raw = path("s.raw");
    ASSERT_EQ(std::system(("sox " + wav + " -t raw -e floating-point -b 32 " + raw).c_str()), 0);
    std::string bytes = read_file(raw);
    // Raw output has no header, so samples start at byte 0.
    ASSERT_EQ(bytes.size(), 4 * c * frames);
    for (uint64_t i = 0; i < c * frames; ++i) {
      float v;
      std::memcpy(&v, bytes.data() + 4 * i, 4);
      // sox carries samples as integers inside, so the round trip is close, not exact.
      ASSERT_NEAR(v, planar[(i % c) * frames + i / c], 1e-7) << c << " " << i;
    }
  }
}

}  // namespace
}  // namespace velkor::shell
