// MIDI-LLM files without a model directory: the three fetches in order from the
// fake hub, config.json optional, a failing fetch ending the list.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "support/fake_hub.h"
#include "text_to_midi/midi_llm/midi_llm.h"

namespace velkor {
namespace {

using velkor::testing::FakeHub;
using velkor::testing::TempDir;

// Points the hub client at the fake hub and a fresh cache for one test.
class HubEnv {
 public:
  // setenv copies its strings, so the temporaries behind c_str() may die at once; the 1 overwrites
  // a value already set. The environment is process-wide, so this must run before the code under
  // test reads it.
  HubEnv(const FakeHub& hub, const TempDir& dir) {
    ::setenv("HF_ENDPOINT", hub.url().c_str(), 1);
    ::setenv("HF_HUB_CACHE", (dir.path() / "cache").c_str(), 1);
    ::setenv("HF_HUB_DISABLE_IMPLICIT_TOKEN", "1", 1);
    ::unsetenv("HF_TOKEN");
    ::unsetenv("VELKOR_BURN_SOCKETPAIR");
  }
  // Unsets the variables instead of restoring earlier values; HF_TOKEN stays unset too.
  ~HubEnv() {
    ::unsetenv("HF_ENDPOINT");
    ::unsetenv("HF_HUB_CACHE");
    ::unsetenv("HF_HUB_DISABLE_IMPLICIT_TOKEN");
  }
};

// Hub description with one repository and one commit, whose id is forty 'a' characters, the length
// of a full SHA-1 in hex.
nlohmann::json repo(nlohmann::json files) {
  return {{"token", nullptr},
          {"repos", {{midi::MIDI_LLM_REPO_ID, {{"commits", {std::string(40, 'a')}}, {"files", files}}}}}};
}

// Reduces the request log to file names by path suffix. Consecutive requests for one file
// collapse: tokenizer, tokenizer, model gives two names, but tokenizer, model, tokenizer gives
// three.
std::vector<std::string> fetched_files(const std::vector<nlohmann::json>& log) {
  std::vector<std::string> names;
  for (const auto& e : log) {
    std::string p = e.value("path", "");
    for (const char* n : {"tokenizer.json", "model.safetensors", "config.json"})
      if (p.size() >= std::strlen(n) && p.compare(p.size() - std::strlen(n), std::string::npos, n) == 0 &&
          (names.empty() || names.back() != n))
        names.push_back(n);
  }
  return names;
}

TEST(MidiLlmDownload, FetchesInOrderAndConfigIsOptional) {
  TempDir dir;
  FakeHub hub(repo({{"tokenizer.json", {{"text", "{\"t\":1}"}}},
                    {"model.safetensors", {{"text", "weights"}, {"lfs", true}}}}));
  // Declared after the hub because it needs the hub's URL, and so destroyed before it.
  HubEnv env(hub, dir);
  auto files = midi::resolve_midi_llm_files(std::nullopt);
  ASSERT_TRUE(files) << format_error_report(files.error());
  EXPECT_EQ(velkor::testing::read_file(files->tokenizer_path), "{\"t\":1}");
  EXPECT_EQ(velkor::testing::read_file(files->checkpoint_path), "weights");
  // rfind from position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(files->tokenizer_path.rfind((dir.path() / "cache").string(), 0), 0u);
  // The hub lists no config.json, yet it is still requested, and its absence leaves the result a
  // success.
  EXPECT_EQ(fetched_files(hub.log()), (std::vector<std::string>{"tokenizer.json", "model.safetensors", "config.json"}));
}

TEST(MidiLlmDownload, AFailingTokenizerFetchEndsTheList) {
  TempDir dir;
  // The weights are available here, so their absence from the log shows that the list stopped
  // early.
  FakeHub hub(repo({{"tokenizer.json", {{"text", "x"}, {"fault", "not_found"}}},
                    {"model.safetensors", {{"text", "weights"}}}}));
  HubEnv env(hub, dir);
  auto files = midi::resolve_midi_llm_files(std::nullopt);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "failed to fetch kestrune/MIDI-LLM_Llama-3.2-1B/tokenizer.json");
  EXPECT_NE(files.error().cause(), nullptr);
  EXPECT_EQ(fetched_files(hub.log()), (std::vector<std::string>{"tokenizer.json"}));
}

}  // namespace
}  // namespace velkor
