// Pipeline loading: its ten progress reports, and every loading failure as a
// table of (what is broken, last report, message), the cross-file size checks
// naming both files among them.
#include <gtest/gtest.h>

#include <functional>

#include "acestep/pipeline.h"
#include "fixture_writer.h"
#include "weights/burnpack.h"
#include "model_set.h"

namespace velkor::acestep {
namespace {

using namespace testing;

// One progress callback, with both names copied into owned strings. The callback receives string
// views, which may not outlive the call, while the tests read the reports after loading has
// returned.
struct Report {
  std::string phase, operation;
  float fraction;
};

// Keeps the reports beside the result even when loading fails, so a test can check both the error
// and how far loading got before it.
struct Loaded {
  Result<AceStepPipeline> pipeline;
  std::vector<Report> reports;
};

// Resolves the paths of a set on disk. A failure is recorded as a test failure and an empty struct
// is returned, because this helper returns a value and so cannot use ASSERT. Call it while the
// directory is still complete: resolving fails on missing files, and the error would then come
// from here instead of from the loader.
AceStepModelFiles files_of(const std::string& dir) {
  auto files = resolve_acestep_model_files(dir, false, shell::AceStepLmSize::Lm0_6B);
  EXPECT_TRUE(files) << chain(files.error());
  return files ? *files : AceStepModelFiles{};
}

// Runs the loader on the CPU and records its progress. The callback holds the vector by reference,
// so the vector is moved out only after the loader has returned.
Loaded load(const AceStepModelFiles& files) {
  std::vector<Report> reports;
  auto p = load_acestep_pipeline(files, tensor::Device::cpu(), [&](std::string_view ph, std::string_view op, float f) {
    reports.push_back({std::string(ph), std::string(op), f});
  });
  return {std::move(p), std::move(reports)};
}

// Changes one JSON file in place. The document is parsed in full before the path is written again,
// and keys the edit leaves alone keep their values, so a case can set one number against the rest
// of the set.
void edit_json(const std::string& path, const std::function<void(nlohmann::json&)>& edit) {
  std::ifstream f(path);
  nlohmann::json j = nlohmann::json::parse(f);
  edit(j);
  velkor::testing::write_file(path, j.dump());
}

// Replaces a file with a burnpack that holds one tensor, so a case can vary its name, shape or
// element type. ASSERT needs a void function and returns from this helper alone; the calling test
// carries on after a failed write.
void write_latent(const std::string& path, const std::string& name, std::vector<uint64_t> shape,
                  weights::ElementType type = weights::ElementType::F32) {
  namespace fx = weights::fixtures;
  ASSERT_TRUE(fx::write_burnpack(path, {fx::FixtureTensor(name, type, std::move(shape), fx::Fill::random(3))}));
}

// A weights file without one of its tensors.
void drop_tensor(const std::string& path, const std::string& victim) {
  // The list is read before the same path is overwritten below.
  auto list = weights::burnpack::open_and_list(path);
  ASSERT_TRUE(list);
  namespace fx = weights::fixtures;
  std::vector<fx::FixtureTensor> keep;
  // The remaining tensors keep their name, type and shape but get new random values. The loader
  // can then object to nothing but the missing name, as these tests do not look at the values. A
  // victim that is not in the file would leave the set loadable, and the case would fail at its
  // ASSERT_FALSE.
  for (const auto& s : *list)
    if (s.path != victim) keep.push_back(fx::FixtureTensor(s.path, s.dtype, s.shape, fx::Fill::random(1)));
  ASSERT_TRUE(fx::write_burnpack(path, keep));
}

TEST(AceStepPipeline, LoadsWithTenReportsInOrder) {
  if (!can_write_model_set()) GTEST_SKIP();
  std::string dir = velkor::testing::make_temp_dir();
  write_model_set(dir, false);
  // The planner's weights are not read while loading.
  velkor::testing::write_file(dir + "/acestep-lm.bpk", "not a burnpack");
  Loaded l = load(files_of(dir));
  ASSERT_TRUE(l.pipeline) << chain(l.pipeline.error());
  const std::vector<std::pair<std::string, float>> want = {
      {"text encoder config", 0.0f}, {"text encoder weights", 0.1f},  {"dit config", 0.4f},
      {"condition stack weights", 0.5f}, {"dit weights", 0.7f},      {"vae config", 0.85f},
      {"vae decoder weights", 0.9f}, {"silence latent", 0.95f},       {"tokenizers", 0.98f},
      {"ready", 1.0f}};
  // Stops the test on a different count, since the loop below indexes the reports by the length of
  // the expected list.
  ASSERT_EQ(l.reports.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(l.reports[i].phase, "loading");
    EXPECT_EQ(l.reports[i].operation, want[i].first);
    // Exact comparison works because both sides are floats: 0.1f equals 0.1f, whereas the double
    // 0.1 would not.
    EXPECT_EQ(l.reports[i].fraction, want[i].second);
  }
  EXPECT_EQ(l.pipeline->audio_code_tokens.code_to_id.size(), size_t(kCodeTokens));
  EXPECT_EQ(l.pipeline->silence_latent.dtype(), tensor::DType::F32);
  // The same width of 24 appears in the message of the text encoder width case below.
  EXPECT_EQ(l.pipeline->text_encoder.hidden_size, 24u);
}

// The messages are functions because they contain paths, and the temporary directory is not known
// until the case runs.
struct Broken {
  const char* what;
  std::function<void(const std::string& dir)> breaks;
  const char* last_report;
  std::function<std::string(const std::string& dir)> message;  // the chain must start with it
};

// A report comes before the work it names, so the last one received identifies the step that
// failed. Each case breaks a newly written set in one place, so no fault carries over into the
// next case.
TEST(AceStepPipeline, LoadingFailures) {
  if (!can_write_model_set()) GTEST_SKIP();
  const Broken cases[] = {
      {"text encoder config missing", [](auto d) { std::filesystem::remove(d + "/qwen3_config.json"); },
       "text encoder config",
       [](auto d) { return "failed to read Qwen3 config from " + d + "/qwen3_config.json | No such file"; }},
      {"text encoder vocabulary below the appended end id",
       [](auto d) { edit_json(d + "/qwen3_config.json", [](auto& j) { j["vocab_size"] = 151643; }); },
       "text encoder config",
       [](auto d) {
         // A vocabulary of 151643 covers ids 0 to 151642, so the end-of-text id 151643 is the
         // first one that does not fit.
         return "text encoder vocabulary of 151643 in " + d + "/qwen3_config.json cannot hold the end-of-text id 151643";
       }},
      {"text encoder weights without norm.weight", [](auto d) { drop_tensor(d + "/qwen3-encoder.bpk", "norm.weight"); },
       "text encoder weights",
       [](auto d) {
         // The expected text stops before the list of names, so the way the list is printed is not
         // checked here.
         return "failed to load Qwen3 weights from " + d + "/qwen3-encoder.bpk | Validation error: Missing tensors: ";
       }},
      {"dit config with trailing text",
       [](auto d) {
         // The original object stays valid JSON; the added x after it is what must be refused. A
         // parser that stopped at the closing brace would accept this file.
         std::string t = velkor::testing::read_file(d + "/dit_config.json");
         velkor::testing::write_file(d + "/dit_config.json", t + "\n x");
       },
       "dit config", [](auto d) { return "failed to parse AceStep config " + d + "/dit_config.json | trailing"; }},
      {"dit config unreadable", [](auto d) { std::filesystem::remove(d + "/dit_config.json"); }, "dit config",
       [](auto d) { return "failed to read " + d + "/dit_config.json | No such file"; }},
      {"text encoder width against the condition's text input",
       [](auto d) { edit_json(d + "/dit_config.json", [](auto& j) { j["text_hidden_dim"] = 16; }); }, "dit config",
       [](auto d) {
         // Each config is readable by itself, and the fault is that 24 and 16 disagree. Both paths
         // are in the message because either file may hold the wrong number.
         return "text encoder width 24 in " + d + "/qwen3_config.json differs from the condition encoder's text input 16 in " +
                d + "/dit_config.json";
       }},
      {"DiT input channels against 3C",
       [](auto d) { edit_json(d + "/dit_config.json", [](auto& j) { j["in_channels"] = 8; }); }, "dit config",
       [](auto d) {
         // With 4 latent channels the DiT needs 3 x 4 = 12 input channels, and the edit sets 8.
         // The same path appears twice because both numbers come from that one config.
         return "DiT input channels 8 in " + d + "/dit_config.json differ from 3 x 4 latent channels (audio_acoustic_hidden_dim) in " +
                d + "/dit_config.json";
       }},
      {"condition weights lacking a tensor",
       [](auto d) { drop_tensor(d + "/acestep-condition.bpk", "text_projector.weight"); }, "condition stack weights",
       [](auto d) {
         // One tensor was dropped, so the whole list can be matched, including its quotes and
         // brackets.
         return "failed to load condition weights from " + d + "/acestep-condition.bpk | Missing tensors: [\"text_projector.weight\"]";
       }},
      {"vae config unreadable", [](auto d) { std::filesystem::remove(d + "/vae_config.json"); }, "vae config",
       [](auto d) { return "failed to read VAE config from " + d + "/vae_config.json | No such file"; }},
      {"vae config malformed", [](auto d) { velkor::testing::write_file(d + "/vae_config.json", "{\"audio_channels\": 2}"); },
       "vae config", [](auto d) { return "failed to parse VAE config from " + d + "/vae_config.json | missing field `decoder_input_channels`"; }},
      {"VAE input channels against C",
       [](auto d) { edit_json(d + "/vae_config.json", [](auto& j) { j["decoder_input_channels"] = 5; }); }, "vae config",
       [](auto d) {
         // The mismatch is reported under the config step, before the decoder weights are
         // announced: 5 channels here against the 4 of the DiT config.
         return "VAE input channels 5 in " + d + "/vae_config.json differ from the 4 latent channels in " + d +
                "/dit_config.json";
       }},
      {"vae weights lacking a tensor", [](auto d) { drop_tensor(d + "/acestep-vae.bpk", "conv1.bias"); },
       "vae decoder weights", [](auto d) { return "failed to load VAE decoder from " + d + "/acestep-vae.bpk: Missing tensors: [\"conv1.bias\"]"; }},
      {"silence latent under another name", [](auto d) { write_latent(d + "/silence_latent.bpk", "latent", {1, 6, 4}); },
       "silence latent", [](auto d) { return "missing silence_latent tensor in " + d + "/silence_latent.bpk"; }},
      {"silence latent not a burnpack", [](auto d) { velkor::testing::write_file(d + "/silence_latent.bpk", "NRUB"); },
       "silence latent", [](auto d) { return "failed to read snapshots from " + d + "/silence_latent.bpk | "; }},
      {"silence latent of other channels",
       [](auto d) { write_latent(d + "/silence_latent.bpk", "silence_latent", {1, 6, 5}); }, "silence latent",
       [](auto d) {
         // The middle dimension is the free frame count, so 6 is accepted and the last dimension
         // decides: 5 is not 4.
         return "silence latent in " + d + "/silence_latent.bpk has shape [1, 6, 5], expected [1, frames, 4] from " + d +
                "/dit_config.json";
       }},
      {"silence latent of two dimensions",
       [](auto d) { write_latent(d + "/silence_latent.bpk", "silence_latent", {6, 4}); }, "silence latent",
       [](auto d) { return "silence latent in " + d + "/silence_latent.bpk has shape [6, 4], expected [1, frames, 4]"; }},
      {"silence latent of integers",
       [](auto d) { write_latent(d + "/silence_latent.bpk", "silence_latent", {1, 6, 4}, weights::ElementType::I64); },
       "silence latent", [](auto d) { return "silence_latent tensor in " + d + "/silence_latent.bpk is not a float tensor"; }},
      {"text tokenizer unreadable", [](auto d) { std::filesystem::remove(d + "/tokenizer.json"); }, "tokenizers",
       [](auto d) {
         // The path occurs twice: once from the loader's own message and once from the read error
         // inside it.
         return "failed to load tokenizer from " + d + "/tokenizer.json: read " + d + "/tokenizer.json: No such file";
       }},
      {"planner tokenizer unparsable", [](auto d) { velkor::testing::write_file(d + "/lm_tokenizer.json", "{"); },
       "tokenizers", [](auto d) { return "failed to parse tokenizer from " + d + "/lm_tokenizer.json | "; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = velkor::testing::make_temp_dir();
    write_model_set(dir, false);
    // Paths are resolved from the intact set and the damage is done afterwards. In the other
    // order, a case that removes a file could stop at resolving and its loader message would not
    // be tested.
    const AceStepModelFiles files = files_of(dir);
    c.breaks(dir);
    Loaded l = load(files);
    // Must hold before the error is read below. A failure here ends the whole test, so later cases
    // do not run.
    ASSERT_FALSE(l.pipeline);
    std::string want = c.message(dir), got = chain(l.pipeline.error());
    // Compares the start of the error chain only, since system and parser details may follow. A
    // shorter chain makes substr return what there is, and the comparison fails without an
    // exception.
    EXPECT_EQ(got.substr(0, want.size()), want);
    // Guards the call to back, which is undefined on an empty vector.
    ASSERT_FALSE(l.reports.empty());
    EXPECT_EQ(l.reports.back().operation, c.last_report);
  }
}

}  // namespace
}  // namespace velkor::acestep
