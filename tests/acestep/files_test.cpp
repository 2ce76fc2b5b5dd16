// ACE-Step file sets: names per variant and size, and the missing-file check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acestep/files.h"
#include "support/process.h"

namespace velkor::acestep {
namespace {

using shell::AceStepLmSize;

// File names are checked as plain lists first, then the lookup is run on a temporary directory
// filled with empty files. The fixture creates the full turbo set before each test; tests remove
// or replace entries and compare the whole error text. Positions in the name list matter here: the
// first six entries are shared by both variants, the last six belong to the variant, and the
// language model size changes names within turbo but not within sft.
TEST(AceStepFiles, NamesPerVariantAndSize) {
  const std::vector<std::string> turbo = {"qwen3-encoder.bpk", "qwen3_config.json", "tokenizer.json", "acestep-vae.bpk",
                                          "vae_config.json", "silence_latent.bpk", "acestep-lm.bpk", "lm_config.json",
                                          "lm_tokenizer.json", "acestep-dit.bpk", "dit_config.json", "acestep-condition.bpk"};
  EXPECT_EQ(acestep_required_files(false, AceStepLmSize::Lm0_6B), turbo);
  auto t4 = acestep_required_files(false, AceStepLmSize::Lm4B);
  EXPECT_EQ(std::vector<std::string>(t4.begin() + 6, t4.begin() + 9),
            (std::vector<std::string>{"acestep-lm-4b.bpk", "lm_config-4b.json", "lm_tokenizer-4b.json"}));
  auto t17 = acestep_required_files(false, AceStepLmSize::Lm1_7B);
  EXPECT_EQ(t17[6], "acestep-lm-1.7b.bpk");
  EXPECT_EQ(t17[8], "lm_tokenizer-1.7b.json");
  for (AceStepLmSize s : {AceStepLmSize::Lm0_6B, AceStepLmSize::Lm1_7B, AceStepLmSize::Lm4B}) {
    auto sft = acestep_required_files(true, s);
    EXPECT_EQ(std::vector<std::string>(sft.begin() + 6, sft.end()),
              (std::vector<std::string>{"sft-acestep-lm.bpk", "sft-lm_config.json", "sft-lm_tokenizer.json",
                                        "sft-acestep-dit.bpk", "sft-dit_config.json", "sft-acestep-condition.bpk"}));
    EXPECT_EQ(std::vector<std::string>(sft.begin(), sft.begin() + 6), std::vector<std::string>(turbo.begin(), turbo.begin() + 6));
  }
}

class AceStepDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening the stream creates an empty file, which is enough because the check asks for
    // presence and does not read contents.
    for (const auto& n : acestep_required_files(false, AceStepLmSize::Lm0_6B)) std::ofstream(dir_ + "/" + n);
  }
  // Must stay declared above dir_: members are initialized in declaration order, and dir_ takes
  // its path from this one.
  velkor::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path().string();
};

TEST_F(AceStepDir, CompleteDirectoryGivesTheRecord) {
  auto files = resolve_acestep_model_files(dir_, false, AceStepLmSize::Lm0_6B);
  ASSERT_TRUE(files) << files.error().message();
  // Entries are full paths, the directory joined with the plain name.
  EXPECT_EQ(files->lm_weights, dir_ + "/acestep-lm.bpk");
  EXPECT_EQ(files->text_tokenizer, dir_ + "/tokenizer.json");
  EXPECT_EQ(files->silence_latent, dir_ + "/silence_latent.bpk");
}

TEST_F(AceStepDir, MissingFilesNamedInRecordOrder) {
  struct Case {
    std::vector<std::string> remove;
    std::string listed;
  };
  // The message follows the order of the record, not that of the required name list. The third
  // case shows the difference: the list has tokenizer, VAE, language model, while the message has
  // language model, VAE, tokenizer.
  const std::vector<Case> table = {
      {{"dit_config.json"}, "dit_config.json"},
      {{"acestep-lm.bpk"}, "acestep-lm.bpk"},
      {{"acestep-vae.bpk", "tokenizer.json", "acestep-lm.bpk"}, "acestep-lm.bpk, acestep-vae.bpk, tokenizer.json"},
  };
  for (const Case& c : table) {
    for (const auto& n : c.remove) std::filesystem::remove(dir_ + "/" + n);
    auto files = resolve_acestep_model_files(dir_, false, AceStepLmSize::Lm0_6B);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "ACE-Step model directory " + dir_ + " is missing required files: " + c.listed);
    // Puts the removed files back, so the next case starts from a complete directory and reports
    // its own files alone.
    for (const auto& n : c.remove) std::ofstream(dir_ + "/" + n);
  }
  // A dangling link counts as missing.
  std::filesystem::remove(dir_ + "/vae_config.json");
  // The link exists but its target was never created, so the check has to follow links to notice.
  std::filesystem::create_symlink(dir_ + "/gone", dir_ + "/vae_config.json");
  auto files = resolve_acestep_model_files(dir_, false, AceStepLmSize::Lm0_6B);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "ACE-Step model directory " + dir_ + " is missing required files: vae_config.json");
  // The sft variant needs its own six files.
  files = resolve_acestep_model_files(dir_, true, AceStepLmSize::Lm0_6B);
  ASSERT_FALSE(files);
  // The dangling link from the step above is still there, which is why vae_config.json closes the
  // list. The other shared files exist and are not named.
  EXPECT_EQ(files.error().message(), "ACE-Step model directory " + dir_ +
                                         " is missing required files: sft-acestep-lm.bpk, sft-lm_config.json, "
                                         "sft-lm_tokenizer.json, sft-acestep-dit.bpk, sft-dit_config.json, "
                                         "sft-acestep-condition.bpk, vae_config.json");
}

}  // namespace
}  // namespace velkor::acestep
