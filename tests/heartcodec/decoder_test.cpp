/*
 * Tests the driver that turns a frames file into a WAV by running a flow stage and then a scalar
 * stage, and the parsing of the environment variable that selects one stage or both. The fixture
 * replaces the stages with fakes that log their calls, note the paths they see and write small
 * marker files. The tests can then check order, cleanup and environment without loading a model.
 * The plan path travels through the environment rather than as an argument, so the fixture clears
 * both variables before each test.
 */
#include "heartcodec/decoder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "heartcodec/latent_file.h"
#include "heartcodec/stage_plan.h"
#include "tensor/random.h"
#include "test_util.h"

namespace velkor::heartcodec {
namespace {

using testing::chain;
using testing::ScopedEnv;
namespace fs = std::filesystem;

// The fake stages do not read this text; it has to pass the driver's own frame check.
constexpr const char* kTwoFrames = R"({"model":"heartmula","runtime":"r","tags":"","lyrics":"","frames":[[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8]],"frame_count":2,"sample_rate_hz":48000})";

// The match is exact, so case and surrounding spaces matter. An unset variable means a full
// decode, but an empty one is an error. A value that is not valid UTF-8 (\xff\xfe) counts as
// unset.
TEST(DecodeMode, FromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<DecodeMode> mode;
  } cases[] = {
      {std::nullopt, DecodeMode::Full}, {"flow", DecodeMode::FlowOnly}, {"scalar", DecodeMode::ScalarOnly},
      {"\xff\xfe", DecodeMode::Full},   {"Flow", std::nullopt},         {" flow", std::nullopt},
      {"", std::nullopt},               {"scalar ", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kStageEnv, c.value);
    auto m = decode_mode_from_env();
    if (c.mode) {
      ASSERT_TRUE(m) << *c.value;
      EXPECT_EQ(*m, *c.mode);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), "unsupported HeartCodec stage '" + *c.value + "'");
    }
  }
}

// Fake stages that record what the driver handed them.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velkor::testing::make_temp_dir();
    tmp_ = std::make_unique<ScopedEnv>("TMPDIR", dir_ + "/tmp");
    fs::create_directory(dir_ + "/tmp");
    // With both variables unset the mode is full, and a plan path seen by the fake flow must have
    // been set by the driver.
    plan_env_ = std::make_unique<ScopedEnv>(kStagePlanEnv, std::nullopt);
    stage_env_ = std::make_unique<ScopedEnv>(kStageEnv, std::nullopt);
    velkor::testing::write_file(dir_ + "/frames.json", kTwoFrames);
    stages_.flow = [this](const std::string& codec, const std::string& frames, const tensor::Device& device,
                          uint64_t steps, const std::string& latent) -> Status {
      calls_ += "flow;";
      EXPECT_EQ(codec, dir_ + "/codec");
      EXPECT_EQ(frames, dir_ + "/frames.json");
      EXPECT_EQ(steps, 4u);
      // The driver creates the latent file before the flow stage starts.
      EXPECT_TRUE(fs::exists(latent));
      latent_ = latent;
      // Taking one draw reveals the generator's state on entry to the stage.
      first_draw_ = device.generator().next_u64();
      // Writing the plan gives the cleanup something to remove. In flow-only mode the variable is
      // unset here and nothing is written.
      if (const char* p = std::getenv(kStagePlanEnv)) {
        plan_seen_ = p;
        velkor::testing::write_file(p, "partial plan");
      }
      return flow_result_;
    };
    stages_.scalar = [this](const std::string& codec, const std::string& out, const tensor::Device&) -> Status {
      calls_ += "scalar;";
      EXPECT_EQ(codec, dir_ + "/codec");
      // The output is written even when scalar_result_ is a failure.
      velkor::testing::write_file(out, "wav");
      return scalar_result_;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The fake flow checks the 4 steps; the seed 7 shows up in the latent file's name.
  Status decode(const std::string& frames, const std::string& out) {
    return decode_frames_to_wav_with(stages_, dir_ + "/codec", frames, out, tensor::Device::cpu(), 4, 7);
  }

  std::string dir_, calls_, latent_, plan_seen_;
  uint64_t first_draw_ = 0;
  // A default Status is success, so a test sets one of these only to make that stage fail.
  Status flow_result_, scalar_result_;
  DecodeStages stages_;
  std::unique_ptr<ScopedEnv> tmp_, plan_env_, stage_env_;
};

TEST_F(DriverTest, FullDecodeRunsBothStagesAndRemovesTemporaries) {
  // Another seed is set first, so the match with Generator(0) below can come only from the
  // driver's own reseeding.
  tensor::Device::cpu().generator().reseed(99);
  ASSERT_TRUE(decode(dir_ + "/frames.json", dir_ + "/out/song.wav"));
  EXPECT_EQ(calls_, "flow;scalar;");
  EXPECT_EQ(latent_, dir_ + "/tmp/velkor-song-decoder-seed-7-latent-744.json");
  EXPECT_EQ(plan_seen_, dir_ + "/out/song.heartcodec-stage-plan.bin");
  EXPECT_EQ(std::string(std::getenv(kStagePlanEnv)), plan_seen_);  // stays set
  EXPECT_EQ(first_draw_, tensor::Generator(0).next_u64());         // seeded with 0 first
  EXPECT_FALSE(fs::exists(latent_));
  EXPECT_FALSE(fs::exists(plan_seen_));
  EXPECT_TRUE(fs::exists(dir_ + "/out/song.wav"));
}

// With no extension to strip, the whole name is the stem, so song and song.wav lead to the same
// plan name.
TEST_F(DriverTest, OutputWithoutExtension) {
  ASSERT_TRUE(decode(dir_ + "/frames.json", dir_ + "/song"));
  EXPECT_EQ(plan_seen_, dir_ + "/song.heartcodec-stage-plan.bin");
}

// Cleanup happens before the error is returned, and the stage's message comes through unchanged.
TEST_F(DriverTest, ScalarFailureStillRemovesBoth) {
  scalar_result_ = fail("scalar broke");
  Status s = decode(dir_ + "/frames.json", dir_ + "/song.wav");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "scalar broke");
  EXPECT_FALSE(fs::exists(latent_));
  EXPECT_FALSE(fs::exists(plan_seen_));
}

// A flow failure returns at once: the scalar stage is not called and the cleanup is skipped.
TEST_F(DriverTest, FlowFailureLeavesItsFiles) {
  flow_result_ = fail("flow broke");
  Status s = decode(dir_ + "/frames.json", dir_ + "/song.wav");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "flow broke");
  EXPECT_EQ(calls_, "flow;");
  EXPECT_TRUE(fs::exists(latent_));
  EXPECT_TRUE(fs::exists(plan_seen_));
}

// Frames the decode cannot use fail before any stage (and before any model load).
TEST_F(DriverTest, FramesCheckedFirst) {
  // This file parses, so it is refused for its empty list and not for its syntax.
  velkor::testing::write_file(dir_ + "/empty.json",
                              R"({"model":"","runtime":"","tags":"","lyrics":"","frames":[],"frame_count":0,"sample_rate_hz":0})");
  velkor::testing::write_file(dir_ + "/bad.json", R"({"frames":[[1.5]]})");
  struct Case {
    std::string file, want;
  } cases[] = {
      {dir_ + "/absent.json", "failed to read " + dir_ + "/absent.json\nNo such file or directory (os error 2)"},
      {dir_ + "/bad.json", "failed to parse " + dir_ + "/bad.json\n"},
      {dir_ + "/empty.json", dir_ + "/empty.json holds no frames to decode"},
  };
  for (const Case& c : cases) {
    Status s = decode(c.file, dir_ + "/song.wav");
    ASSERT_FALSE(s);
    EXPECT_EQ(chain(s.error()).rfind(c.want, 0), 0u) << chain(s.error());
  }
  EXPECT_EQ(calls_, "");
  // The empty directory and the unset variable show that the check comes before the latent file is
  // created and before the environment is changed.
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
  EXPECT_EQ(std::getenv(kStagePlanEnv), nullptr);
}

// calls_ keeps growing across the blocks, which is why the second one expects flow;scalar;
// although it ran the scalar stage alone.
TEST_F(DriverTest, SingleStages) {
  {
    ScopedEnv flow(kStageEnv, "flow");
    ASSERT_TRUE(decode(dir_ + "/frames.json", dir_ + "/song.wav"));
    EXPECT_EQ(calls_, "flow;");
    EXPECT_TRUE(fs::exists(latent_));  // stays for the scalar run
    EXPECT_EQ(plan_seen_, "");         // the driver sets no plan path here
  }
  {
    ScopedEnv scalar(kStageEnv, "scalar");
    // The frames path does not exist, so scalar mode must skip the frames check.
    ASSERT_TRUE(decode(dir_ + "/no-such-frames.json", dir_ + "/song.wav"));
    EXPECT_EQ(calls_, "flow;scalar;");
  }
  ScopedEnv bad(kStageEnv, "Flow");
  Status s = decode(dir_ + "/frames.json", dir_ + "/song.wav");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported HeartCodec stage 'Flow'");
}

}  // namespace
}  // namespace velkor::heartcodec
