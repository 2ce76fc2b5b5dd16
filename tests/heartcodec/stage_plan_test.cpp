/*
 * Checks the binary stage plan format from both sides: the writer against bytes composed by a
 * Python script, the reader against well-formed, cut and contradictory files. A file is a 32-byte
 * header followed by the windows, each a 32-byte record of three dimensions and a value count,
 * then its f32 values. stage_plan_bytes must give the same bytes as write_stage_plan, so tests can
 * use it to build inputs. The remaining tests cover the plan's path and the little-endian copies
 * of float values.
 */
#include "heartcodec/stage_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <sys/stat.h>

#include "heartcodec/files.h"
#include "tensor/elementwise.h"
#include "test_util.h"

namespace velkor::heartcodec {
namespace {

using testing::chain;
using testing::ScopedEnv;
namespace fs = std::filesystem;

// Values for window w, as multiples of 0.25 that f32 holds exactly, so a round trip can be
// compared with ==. Window 0 starts −3.5, −3.25 and window 1 starts −7, −6.5. The Python script is
// given only the dimensions, so it has to produce the same values itself: change the formula in
// both places.
std::vector<float> pattern(uint64_t n, size_t w) {
  std::vector<float> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = float((double(i) * 0.25 - 3.5) * double(w + 1));
  return v;
}

// Puts the lowest byte first by shifting, whatever the host's byte order: 5 becomes 05 followed by
// seven zero bytes.
std::string u64le(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[size_t(i)] = char(uint8_t(v >> (8 * i)));
  return s;
}

class StagePlanFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velkor::testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// Written bytes against an independent composition (struct + NumPy), and read back.
TEST_F(StagePlanFile, BytesForGeometriesAndReadBack) {
  // The last two cases are a plan without windows and a window without values. Both are valid as
  // files and must read back; refusing them is left to decode_stage_plan.
  struct Case {
    uint64_t target;
    std::vector<std::array<uint64_t, 3>> dims;
  } cases[] = {
      {1428480, {{2, 128, 744}}},
      {1920000, {{2, 128, 744}, {2, 128, 744}, {2, 128, 744}}},
      {2657280, {{2, 128, 744}, {2, 128, 744}}},
      {7, {{1, 128, 5}, {1, 128, 3}}},
      {0, {}},
      {3, {{2, 0, 4}}},
  };
  for (const Case& c : cases) {
    std::vector<tensor::Tensor> windows;
    std::string spec;
    for (size_t w = 0; w < c.dims.size(); ++w) {
      auto [a, b, d] = c.dims[w];
      std::vector<float> v = pattern(a * b * d, w);
      auto t = tensor::Tensor::from_f32({int64_t(a), int64_t(b), int64_t(d)}, v);
      ASSERT_TRUE(t);
      // A 16-bit window is widened to f32 on the way out (these values are exact in f16).
      if (w == 1 && a * b * d < 1000) t = tensor::cast(*t, tensor::DType::F16);
      // Only the {1, 128, 3} window is cast, being second in its plan and holding 384 values; the
      // other second windows hold 190464.
      windows.push_back(*t);
      spec += fmt::format(" {}x{}x{}", a, b, d);
    }
    std::string path = dir_ + "/plan.bin", want_path = dir_ + "/want.bin";
    ASSERT_TRUE(write_stage_plan(path, c.target, windows));
    ASSERT_TRUE(testing::run_python("stage_plan_oracle.py", "'" + want_path + "' " + std::to_string(c.target) + spec));
    std::string got = velkor::testing::read_file(path), want = velkor::testing::read_file(want_path);
    EXPECT_EQ(got.size(), want.size()) << spec;
    EXPECT_TRUE(got == want) << spec;
    if (!c.dims.empty() && c.dims[0] == std::array<uint64_t, 3>{2, 128, 744}) {
      // 2 · 128 · 744 = 190464 values take 761856 bytes, and the window's own record adds 32.
      // Three windows make 32 + 2285664 = 2285696 bytes.
      EXPECT_EQ(got.size(), 32 + 761888 * c.dims.size());
    }
    std::vector<StagePlanWindow> host;
    // Taken from the tensors after the cast, so the 16-bit window is widened here too and must
    // match what the writer widened by itself.
    for (size_t w = 0; w < c.dims.size(); ++w) host.push_back({c.dims[w], windows[w].to_f32_vector()});
    EXPECT_TRUE(stage_plan_bytes(c.target, host) == got);

    auto plan = read_stage_plan(path);
    ASSERT_TRUE(plan) << chain(plan.error());
    EXPECT_EQ(plan->target_samples, c.target);
    ASSERT_EQ(plan->windows.size(), c.dims.size());
    for (size_t w = 0; w < c.dims.size(); ++w) {
      EXPECT_EQ(plan->windows[w].dims, c.dims[w]);
      EXPECT_EQ(plan->windows[w].values, host[w].values);
    }
  }
}

TEST_F(StagePlanFile, HeaderOfThreeWindows) {
  std::vector<tensor::Tensor> windows(3, *tensor::Tensor::zeros(tensor::DType::F32, {2, 128, 744}));
  ASSERT_TRUE(write_stage_plan(dir_ + "/p", 1920000, windows));
  std::string head = velkor::testing::read_file(dir_ + "/p").substr(0, 32);
  // The magic, the target twice, then the window count: four fields of 8 bytes.
  EXPECT_EQ(head, "VHCPLAN1" + u64le(1920000) + u64le(1920000) + u64le(3));
}

TEST_F(StagePlanFile, ReaderIgnoresCopyAndTrailingBytes) {
  std::string bytes = stage_plan_bytes(5, std::vector<StagePlanWindow>{{{1, 1, 2}, {1.5f, -2.0f}}});
  // Bytes 16 to 23 hold the second copy of the target. The reader must return 5 from the first
  // copy and not object to the 99.
  bytes.replace(16, 8, u64le(99));
  bytes += "trailing bytes are not read";
  velkor::testing::write_file(dir_ + "/p", bytes);
  auto plan = read_stage_plan(dir_ + "/p");
  ASSERT_TRUE(plan) << chain(plan.error());
  EXPECT_EQ(plan->target_samples, 5u);
  EXPECT_EQ(plan->windows.at(0).values, (std::vector<float>{1.5f, -2.0f}));
}

// Hostile and broken plans: each a clear error, found before anything large is allocated.
TEST_F(StagePlanFile, HostilePlans) {
  // Everything up to the window count, which each case appends itself.
  const std::string head = "VHCPLAN1" + u64le(10) + u64le(10);
  // One window record: three dimensions, then the number of values that is said to follow.
  auto rec = [](uint64_t a, uint64_t b, uint64_t c, uint64_t n) { return u64le(a) + u64le(b) + u64le(c) + u64le(n); };
  std::string path = dir_ + "/p";
  // In "dims overflow" the product is 2^65, which wraps to 0 in 64 bits and would agree with the
  // stated count of 0, so overflow needs its own check ahead of the count check. "Huge consistent
  // count" passes both checks and claims 2^52 bytes that are not there. "Values cut" has 20 of the
  // 24 bytes it needs.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // the whole chain
  } cases[] = {
      {"empty", "", "failed to read " + path + "\nfailed to fill whole buffer"},
      {"short magic", "VHCP", "failed to read " + path + "\nfailed to fill whole buffer"},
      {"other magic", "VHCPLAN2" + u64le(1) + u64le(1) + u64le(0), "invalid HeartCodec stage plan format in " + path},
      {"header cut", "VHCPLAN1" + u64le(10), "failed to fill whole buffer"},
      {"window count beyond the file", head + u64le(UINT64_MAX) + rec(1, 1, 1, 1) + std::string(4, '\0'),
       "failed to fill whole buffer"},
      {"dims overflow", head + u64le(1) + rec(1ull << 32, 1ull << 32, 2, 0),
       "stage plan window 0 has dimensions [4294967296, 4294967296, 2], whose product overflows"},
      {"count not the product", head + u64le(1) + rec(2, 3, 4, 23) + std::string(92, '\0'),
       "stage plan window 0 holds 23 values, but its dimensions [2, 3, 4] need 24"},
      {"huge consistent count", head + u64le(1) + rec(1ull << 20, 1ull << 20, 1ull << 10, 1ull << 50),
       "failed to fill whole buffer"},
      {"values cut", head + u64le(1) + rec(1, 2, 3, 6) + std::string(20, '\0'), "failed to fill whole buffer"},
      {"second window missing", head + u64le(2) + rec(1, 1, 1, 1) + std::string(4, '\0'), "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    velkor::testing::write_file(path, c.bytes);
    auto plan = read_stage_plan(path);
    ASSERT_FALSE(plan) << c.name;
    // The whole chain is compared, so the context is pinned too: a cut within the magic names the
    // path, while later cuts give only the bare message.
    EXPECT_EQ(chain(plan.error()), c.want) << c.name;
  }
  auto missing = read_stage_plan(dir_ + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()), "failed to open " + dir_ + "/absent\nNo such file or directory (os error 2)");
}

// A FIFO has no size to check counts against: the reader still only grows with the bytes that arrive.
TEST_F(StagePlanFile, NonRegularFileWithHugeCount) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes = "VHCPLAN1" + u64le(1) + u64le(1) + u64le(1) + u64le(1ull << 20) + u64le(1ull << 20) +
                      u64le(1ull << 10) + u64le(1ull << 50) + std::string(100, '\0');
  // Opening a FIFO blocks until the other end is opened as well, so writer and reader need
  // separate threads. Closing it after 100 of the claimed 2^52 value bytes is what ends the read.
  std::thread writer([&] {
    FILE* f = std::fopen(fifo.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  });
  auto plan = read_stage_plan(fifo);
  // Join before any ASSERT: an early return would destroy a joinable thread, which ends the
  // process, and the lambda refers to fifo and bytes on this stack.
  writer.join();
  ASSERT_FALSE(plan);
  EXPECT_EQ(chain(plan.error()), "failed to fill whole buffer");
}

TEST_F(StagePlanFile, WriterErrors) {
  auto window = *tensor::Tensor::zeros(tensor::DType::F32, {2, 128, 744});
  std::vector<tensor::Tensor> one{window};
  auto no_dir = write_stage_plan(dir_ + "/absent/p", 1, one);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(chain(no_dir.error()), "failed to create " + dir_ + "/absent/p\nNo such file or directory (os error 2)");
  // On Linux each write to this device fails with "no space", which makes a full disk easy to
  // reproduce; the test passes over this part where the device does not exist.
  if (fs::exists("/dev/full")) {
    // The window's values go past the buffer straight to the file: the I/O error itself.
    auto full = write_stage_plan("/dev/full", 1, one);
    ASSERT_FALSE(full);
    EXPECT_EQ(chain(full.error()), "No space left on device (os error 28)");
    // Only the header, held in the buffer until the final flush.
    auto header = write_stage_plan("/dev/full", 1, {});
    ASSERT_FALSE(header);
    EXPECT_EQ(chain(header.error()), "failed to flush /dev/full\nNo space left on device (os error 28)");
  }
  std::vector<tensor::Tensor> flat{*tensor::Tensor::zeros(tensor::DType::F32, {2, 128})};
  auto bad = write_stage_plan(dir_ + "/p", 1, flat);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "stage plan window 0 must be a rank-3 float tensor, got f32 [2, 128]");
  // The shape is checked before the file is created, so a refused window leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir_ + "/p"));
}

TEST(StagePlanEnv, PathFromEnvironment) {
  {
    ScopedEnv unset(kStagePlanEnv, std::nullopt);
    auto p = stage_plan_path_from_env();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "missing VELKOR_HEARTCODEC_STAGE_PLAN_JSON for staged HeartCodec decode");
  }
  // The byte 0xff is never valid UTF-8, so this shows that the path is passed on as raw bytes. The
  // dot ends the hex escape; a hex digit in its place would be taken as part of it.
  ScopedEnv set(kStagePlanEnv, std::string("/x/\xff.bin"));
  EXPECT_EQ(stage_plan_path_from_env().value(), "/x/\xff.bin");
}

TEST(StagePlanPath, BesideTheOutput) {
  // Only the last extension of the file name is replaced: a.b.wav keeps a.b, dots in a directory
  // name do not count, and the leading dot of .hidden does not start an extension. A trailing
  // slash is dropped first.
  const std::pair<const char*, const char*> cases[] = {
      {"out/song.wav", "out/song.heartcodec-stage-plan.bin"},
      {"song", "song.heartcodec-stage-plan.bin"},
      {"a.b.wav", "a.b.heartcodec-stage-plan.bin"},
      {"/d.x/.hidden", "/d.x/.hidden.heartcodec-stage-plan.bin"},
      {"out/song.wav/", "out/song.heartcodec-stage-plan.bin"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(stage_plan_path_for(in), want) << in;
}

TEST(LittleEndianValues, ParallelCopyMatchesSequentialBytes) {
  // An odd count, so splitting it into an even number of equal parts leaves a remainder, and the
  // tail has to be copied as well.
  std::vector<float> v(100003);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i) * -1.25f + 0.5f;
  std::vector<uint8_t> bytes(4 * v.size());
  write_le_values(v, bytes);
  // The step gives 11 samples spread from 0 to 99730. For v[0] = 0.5f, 0x3F000000, the bytes must
  // be 00 00 00 3F.
  for (size_t i = 0; i < v.size(); i += 9973) {
    uint32_t u;
    std::memcpy(&u, &v[i], 4);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(bytes[4 * i + size_t(b)], uint8_t(u >> (8 * b)));
  }
  std::vector<float> back(v.size());
  copy_le_values(bytes, back);
  // Covers the elements the stride skipped. Comparing with == works because the values hold no
  // NaN.
  EXPECT_EQ(back, v);
}

}  // namespace
}  // namespace velkor::heartcodec
