// One generation over a loaded tiny pipeline: the progress phases in order, the
// codes from VELKOR_ACESTEP_CODES or the planner, VELKOR_ACESTEP_NOCODES, the two
// schedules, the same seed giving the same audio, and lengths that cannot be served.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "acestep/generation.h"
#include "acestep/pipeline.h"
#include "model_set.h"

namespace velkor::acestep {
namespace {

// Calls generate_acestep_audio in this process and checks the audio, the step counts, the progress
// reports and the refusals. tiny_pipeline loads one pipeline per variant and shares it between
// tests. generate stores each progress call as a Report and returns the list with the result, and
// phases reduces that list to the order of phases. The code settings come from the process
// environment at generation time, so each test sets them through Env objects before calling
// generate.
struct Report {
  std::string phase, operation;
  float fraction;
};

// Sets a variable for a scope and unsets it at the end, without bringing back an earlier value.
// When an inner Env on the same name ends, the variable is therefore gone, even if an outer Env is
// still alive.
class Env {
 public:
  // A null value removes the variable, which differs from setting it to an empty string.
  Env(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
};

// Returns null when the set cannot be written or loaded, and callers then skip. Only a successful
// load is stored, so a later call tries again after a failure.
const AceStepPipeline* tiny_pipeline(bool sft) {
  static std::map<bool, AceStepPipeline*> loaded;
  if (auto it = loaded.find(sft); it != loaded.end()) return it->second;
  if (!testing::can_write_model_set()) return nullptr;
  const std::string dir = velkor::testing::make_temp_dir();
  testing::write_model_set(dir, sft);
  auto files = resolve_acestep_model_files(dir, sft, shell::AceStepLmSize::Lm0_6B);
  EXPECT_TRUE(files.has_value());
  auto p = load_acestep_pipeline(*files, tensor::Device::cpu(), [](std::string_view, std::string_view, float) {});
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  if (!p) return nullptr;
  // The pipeline is never deleted, so the pointer stays valid for every later test in the process.
  return loaded[sft] = new AceStepPipeline(std::move(*p));
}

struct GenRun {
  std::vector<Report> reports;
  Result<AceStepOutput> out;
};

// The callback gets string views, so it copies them into strings that remain valid after the call.
// The list is moved into the result only once generation has returned.
GenRun generate(const AceStepPipeline& p, uint64_t duration_ms, uint64_t seed, AceStepMetadata m = {}) {
  std::vector<Report> reports;
  auto out = generate_acestep_audio(p, "dreamy synth pop", m, duration_ms, seed,
                                    [&](std::string_view ph, std::string_view op, float f) {
                                      reports.push_back({std::string(ph), std::string(op), f});
                                    });
  return GenRun{std::move(reports), std::move(out)};
}

// Drops neighbouring repeats only: "dit", "dit", "vae" becomes "dit", "vae", while a phase that
// returns later is listed again.
std::vector<std::string> phases(const std::vector<Report>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports)
    if (out.empty() || out.back() != r.phase) out.push_back(r.phase);
  return out;
}

TEST(AceStepGeneration, CodesFromTheEnvironment) {
  const AceStepPipeline* p = tiny_pipeline(false);
  if (!p) GTEST_SKIP() << "tiny model set unavailable";
  // The list contains a blank and an entry that is no number; the run must succeed all the same.
  Env codes("VELKOR_ACESTEP_CODES", "12, 7,abc, 99");
  // Unset explicitly, since a value inherited from the caller's environment would replace the
  // codes.
  Env nocodes("VELKOR_ACESTEP_NOCODES", nullptr);
  GenRun r = generate(*p, 2500, 42);
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
  // One batch, two channels and 63 latent frames of 6 samples, 378 samples per channel.
  EXPECT_EQ(r.out->audio.shape(), (tensor::Shape{1, 2, 63 * 6}));
  EXPECT_EQ(r.out->channels, 2u);
  EXPECT_EQ(r.out->frames, 63u * 6);
  EXPECT_EQ(r.out->steps, 8u);
  EXPECT_EQ(r.out->sample_rate, 48000u);
  EXPECT_GT(r.out->prompt_tokens, 20u);
  EXPECT_LE(r.out->prompt_tokens, 257u);
  EXPECT_EQ(phases(r.reports), (std::vector<std::string>{"text-encoder", "condition", "dit", "vae"}));
  const std::vector<std::pair<std::string, float>> head = {{"tokenizing caption", 0.0f},
                                                           {"encoding caption", 0.3f},
                                                           {"caption encoded", 1.0f},
                                                           {"encoding conditions", 0.0f},
                                                           {"conditions encoded", 1.0f}};
  // Five opening reports, eight steps and two for the decoder make 15. The size is asserted first
  // because the checks below index into the list.
  ASSERT_EQ(r.reports.size(), head.size() + 8 + 2);
  for (size_t i = 0; i < head.size(); ++i) {
    EXPECT_EQ(r.reports[i].operation, head[i].first);
    EXPECT_EQ(r.reports[i].fraction, head[i].second);
  }
  // The steps sit at indices 5 to 12. Eighths are exact in binary floating point, so the fractions
  // can be compared for equality.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.reports[head.size() + size_t(i)].fraction, float(i + 1) / 8.0f);
  EXPECT_EQ(r.reports[head.size() + 8].operation, "decoding audio");
  EXPECT_EQ(r.reports.back().operation, "audio decoded");
  for (float v : r.out->audio.to_f32_vector()) ASSERT_TRUE(std::isfinite(v));

  // The same request gives the same samples; another seed other samples.
  GenRun again = generate(*p, 2500, 42);
  EXPECT_EQ(again.out->audio.to_f32_vector(), r.out->audio.to_f32_vector());
  GenRun other = generate(*p, 2500, 43);
  EXPECT_NE(other.out->audio.to_f32_vector(), r.out->audio.to_f32_vector());
  // Other codes change the audio ...
  {
    Env c2("VELKOR_ACESTEP_CODES", "500,63999");
    // The seed is 42 again, so only the codes can account for a difference.
    EXPECT_NE(generate(*p, 2500, 42).out->audio.to_f32_vector(), r.out->audio.to_f32_vector());
  }
  // ... unless VELKOR_ACESTEP_NOCODES replaces them by the silence latent.
  Env n("VELKOR_ACESTEP_NOCODES", "");
  // VELKOR_ACESTEP_CODES is unset here, because c2 removed it at the end of its block; silent2
  // runs with codes set. Equal audio shows that they are ignored.
  GenRun silent1 = generate(*p, 2500, 42);
  Env c3("VELKOR_ACESTEP_CODES", "500,63999");
  GenRun silent2 = generate(*p, 2500, 42);
  EXPECT_EQ(silent1.out->audio.to_f32_vector(), silent2.out->audio.to_f32_vector());
  EXPECT_NE(silent1.out->audio.to_f32_vector(), r.out->audio.to_f32_vector());
}

TEST(AceStepGeneration, PlannerRunsWithoutCodes) {
  const AceStepPipeline* p = tiny_pipeline(false);
  if (!p) GTEST_SKIP() << "tiny model set unavailable";
  // Both variables are cleared, which leaves the planner as the source of the codes.
  Env codes("VELKOR_ACESTEP_CODES", nullptr);
  Env nocodes("VELKOR_ACESTEP_NOCODES", nullptr);
  GenRun r = generate(*p, 1000, 7, AceStepMetadata{120.0f, std::string("C major"), std::string("4/4")});
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
  // "loading" comes after "condition": the planner's weights are loaded during the generation, not
  // with the pipeline.
  EXPECT_EQ(phases(r.reports), (std::vector<std::string>{"text-encoder", "condition", "loading", "lm", "dit", "vae"}));
  size_t i = 0;
  while (r.reports[i].phase != "loading") ++i;
  EXPECT_EQ(r.reports[i].operation, "lm planner config");
  EXPECT_EQ(r.reports[i + 1].operation, "lm planner weights");
  // 1000 ms is exactly 25 latent frames, so 150 samples per channel.
  EXPECT_EQ(r.out->audio.shape(), (tensor::Shape{1, 2, 25 * 6}));
  // Planner sampling is covered by the seed as well, so the whole path has to repeat.
  GenRun again = generate(*p, 1000, 7, AceStepMetadata{120.0f, std::string("C major"), std::string("4/4")});
  EXPECT_EQ(again.out->audio.to_f32_vector(), r.out->audio.to_f32_vector());
}

TEST(AceStepGeneration, SftRunsFiftySteps) {
  const AceStepPipeline* p = tiny_pipeline(true);
  if (!p) GTEST_SKIP() << "tiny model set unavailable";
  Env codes("VELKOR_ACESTEP_CODES", "");
  GenRun r = generate(*p, 0, 1);
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
  EXPECT_EQ(r.out->steps, 50u);
  EXPECT_EQ(r.out->audio.shape(), (tensor::Shape{1, 2, 5 * 6}));  // 0 ms: the minimum of 5 frames
  int dit = 0;
  // Each denoising step sends one "dit" report, and the comparison adds 0 or 1 to the count.
  for (const auto& rep : r.reports) dit += rep.phase == "dit";
  EXPECT_EQ(dit, 50);
}

TEST(AceStepGeneration, AbsurdLengthsAreRefusedFirst) {
  const AceStepPipeline* p = tiny_pipeline(false);
  if (!p) GTEST_SKIP() << "tiny model set unavailable";
  Env codes("VELKOR_ACESTEP_CODES", "1");
  // UINT64_MAX / 25 is the largest length whose product with 25 still fits 64 bits. Times 25, 2^50
  // ms fits easily but needs far too much memory, so either message is accepted below.
  for (uint64_t ms : {UINT64_MAX, UINT64_MAX / 25, uint64_t(1) << 50}) {
    GenRun r = generate(*p, ms, 1);
    ASSERT_FALSE(r.out.has_value()) << ms;
    const std::string& m = r.out.error().message();
    EXPECT_TRUE(m.find("overflows") != std::string::npos || m.find("bytes of memory") != std::string::npos) << m;
    EXPECT_TRUE(r.reports.empty()) << ms;  // refused before the text encoder runs
  }
}

}  // namespace
}  // namespace velkor::acestep
