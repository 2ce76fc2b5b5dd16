// The LM planner: its generator and its whole sampling loop against an
// independent Python implementation over a PyTorch forward, the candidate rules,
// the audio-code tokens of a tokenizer file and the planner prompts.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "acestep/lm.h"
#include "acestep_test_util.h"
#include "tensor/random.h"

namespace velkor::acestep {
namespace {

using namespace testing;

// Checks the planner from its parts up to its loop. The generator's raw draws are compared with a
// script's output, and the candidate and choice rules with literal values, so a failure there
// points below the loop. The loop test writes a tiny model, gives plan_audio_codes and the Python
// reference the same prompts, budget and seed, and compares the codes and the progress reports. A
// hand-built token map stands in wherever no tokenizer file is under test. Error texts and prompt
// strings are compared literally, so rewording them means changing these tests too.
std::string capture(const std::string& cmd) { return velkor::testing::run_shell(cmd).out; }

TEST(LmPlanner, GeneratorDrawsMatchAnIndependentXoshiro) {
  // The two ends of the 64-bit range are included because the seed also travels to the script as
  // decimal text and has to arrive there unchanged.
  for (uint64_t seed : {uint64_t(0), uint64_t(42), UINT64_MAX}) {
    std::string want = capture("/usr/bin/python3 '" + reference_script() + "' xoshiro " + std::to_string(seed) + " 6");
    tensor::Generator g(seed);
    std::string got;
    for (int i = 0; i < 6; ++i) {
      if (i) got += ' ';
      got += std::to_string(g.next_u64());
    }
    // The script ends its line with a newline, which is added here because the loop puts only
    // spaces between numbers.
    EXPECT_EQ(got + "\n", want) << "seed " << seed;
  }
}

// A vocabulary just past the Qwen3 special ids: codes 0..49 at ids 151650..151699,
// so the candidates are the stop id and the fifty code ids.
constexpr uint32_t kFirst = 151650;
// One past the last code id: 151650 + 50 = 151700. Adding codes to code_tokens() means raising
// this too, or their ids fall outside the vocabulary.
constexpr uint64_t kVocab = 151700;

nlohmann::json planner_config() {
  return {{"hidden_size", 16},       {"intermediate_size", 24},  {"num_hidden_layers", 2},
          {"num_attention_heads", 2}, {"num_key_value_heads", 1}, {"head_dim", 8},
          {"rms_norm_eps", 1e-5},    {"rope_theta", 10000.0},    {"vocab_size", kVocab}};
}

// Fills both directions of the map so that they stay inverse: code 49 gives id 151699 and id
// 151699 gives code 49.
AudioCodeTokens code_tokens() {
  AudioCodeTokens t;
  for (uint32_t c = 0; c < 50; ++c) {
    t.code_to_id[c] = kFirst + c;
    t.id_to_code[kFirst + c] = c;
  }
  return t;
}

// The separator goes only between elements, so an empty list gives an empty string.
std::string join(const std::vector<uint32_t>& v, const char* sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += sep;
    s += std::to_string(v[i]);
  }
  return s;
}

// The whole loop, guidance rows batched over caches, against the reference that
// reruns the full sequences every step: the same codes and the same stop.
TEST(LmPlanner, CodesMatchTheReferenceLoop) {
  std::string dir = make_qwen3_set(planner_config(), 21, "bf16");
  auto config = read_qwen3_config(dir + "/config.json");
  ASSERT_TRUE(config);
  auto model = load_qwen3_model(*config, dir + "/weights.bpk", tensor::Device::cpu());
  ASSERT_TRUE(model) << chain(model.error());
  // The two prompts differ in length, 12 ids against 5, so the guidance rows sit at different
  // positions in every step. Both contain 151645, the stop id, which must end planning only when
  // it is sampled, not when it is read from a prompt.
  const std::vector<uint32_t> cond = {151644, 8948, 198, 2, 77, 1500, 9, 151645, 198, 40, 41, 42};
  const std::vector<uint32_t> uncond = {151644, 8948, 198, 151645, 7};
  const AudioCodeTokens tokens = code_tokens();
  int stopped = 0;
  for (uint64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE(seed);
    LmSamplingParams p;
    p.max_new_tokens = 30;
    p.seed = seed;
    std::vector<float> fractions;
    auto codes = plan_audio_codes(*model, cond, uncond, tokens, p,
                                  [&](std::string_view, std::string_view, float f) { fractions.push_back(f); });
    ASSERT_TRUE(codes) << chain(codes.error());
    ASSERT_TRUE(run_reference("plan " + quote(dir) + " " + join(cond, ",") + " " + join(uncond, ",") + " " +
                              std::to_string(kFirst) + " 30 " + std::to_string(seed)));
    // The reference leaves its raw token ids in plan.txt, with the stop id as the last entry if it
    // was drawn. The file is read right after this seed's run, since the directory is shared by
    // all seeds.
    std::vector<uint32_t> ids;
    {
      std::ifstream f(dir + "/plan.txt");
      uint32_t id;
      while (f >> id) ids.push_back(id);
    }
    std::vector<uint32_t> want;
    // Turns reference ids into codes to match what the planner returns: 151657 becomes 7, and the
    // stop id is dropped because it carries no code.
    for (uint32_t id : ids)
      if (id != kLmStopId) want.push_back(id - kFirst);
    EXPECT_EQ(join(*codes, " "), join(want, " "));
    // One report per step, then the closing one repeating the last fraction.
    const bool stop = !ids.empty() && ids.back() == kLmStopId;
    stopped += stop;
    // Counts the codes produced, without the stop. If the reference wrote 13 ids ending in the
    // stop, steps is 12; without a stop the whole budget of 30 was used.
    const size_t steps = stop ? ids.size() - 1 : 30;
    // With a stop after 12 codes this expects 14 reports, the last two both 12/30 = 0.4. Without a
    // stop it expects 31, ending at 1.0. It has to be an ASSERT because the check below indexes
    // size() - 2.
    ASSERT_EQ(fractions.size(), steps + 2 - (stop ? 0 : 1));
    EXPECT_FLOAT_EQ(fractions.back(), float(steps) / 30.0f);
    if (stop) {
      EXPECT_EQ(fractions[fractions.size() - 2], fractions.back());
    }
  }
  EXPECT_GT(stopped, 0) << "no seed reached the stop id: the stop path is untested";
}

// The parameters keep their default budget, which this test relies on being zero. The result is
// then an empty list, not an error, and the single report is 1.0 rather than a division by zero.
TEST(LmPlanner, ZeroBudgetStillRunsThePromptsAndReportsDone) {
  std::string dir = make_qwen3_set(planner_config(), 22, "f32");
  auto config = read_qwen3_config(dir + "/config.json");
  auto model = load_qwen3_model(*config, dir + "/weights.bpk", tensor::Device::cpu());
  ASSERT_TRUE(model);
  std::vector<float> fractions;
  LmSamplingParams p;
  auto codes = plan_audio_codes(*model, {1, 2, 3}, std::vector<uint32_t>{4}, code_tokens(), p,
                                [&](std::string_view, std::string_view, float f) { fractions.push_back(f); });
  ASSERT_TRUE(codes);
  EXPECT_TRUE(codes->empty());
  EXPECT_EQ(fractions, std::vector<float>{1.0f});
  // A prompt id beyond the planner vocabulary is refused before any work.
  auto bad = plan_audio_codes(*model, {1, uint32_t(kVocab)}, std::nullopt, code_tokens(), p, [](auto, auto, float) {});
  // Ids run from 0 to 151699, so 151700 is the smallest one that must be refused.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "planner prompt token id 151700 is outside the planner vocabulary of 151700");
}

// The first argument is the exclusive end of the vocabulary, the second the first code id. The
// stop id comes first, followed by the codes: 151646..151649 in the first case and none when the
// first code id equals the end. A vocabulary of 4 holds neither the stop id nor a code, and then
// every id is a candidate.
TEST(LmPlanner, Candidates) {
  EXPECT_EQ(lm_candidates(151650, 151646), (std::vector<uint32_t>{151645, 151646, 151647, 151648, 151649}));
  EXPECT_EQ(lm_candidates(151650, 151650), (std::vector<uint32_t>{151645}));
  EXPECT_EQ(lm_candidates(4, 151646), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(LmPlanner, ChoiceOrderAndDraw) {
  tensor::Generator gen(5);
  LmSamplingParams greedy;
  greedy.temperature = 0.0f;
  // Equal logits keep candidate order; NaN ranks above every number; +0 above -0.
  EXPECT_EQ(lm_choose({151645, 151646, 151647}, {2.0f, 2.0f, 1.0f}, greedy, gen), 151645u);
  EXPECT_EQ(lm_choose({7, 8, 9}, {2.0f, NAN, 1.0f}, greedy, gen), 8u);
  // The two zeros compare equal under the ordinary operators, so a plain less-than sort would keep
  // candidate order and return 7.
  EXPECT_EQ(lm_choose({7, 8}, {-0.0f, 0.0f}, greedy, gen), 8u);
  LmSamplingParams topk1;
  // A cut to one candidate leaves id 8, the largest logit, with the temperature at its default.
  topk1.top_k = 1;
  EXPECT_EQ(lm_choose({7, 8, 9}, {0.0f, 3.0f, 1.0f}, topk1, gen), 8u);
  // Greedy draws nothing from the generator.
  tensor::Generator fresh(5);
  // The same generator also served the top-k 1 call, so that call must leave its state untouched
  // as well.
  EXPECT_EQ(gen.next_u64(), fresh.next_u64());

  // A draw walks the cut candidates: with top-p 0.9 a dominant logit is the only one left.
  LmSamplingParams p;
  // At temperature 1 the odds for id 2 are e^20, about 485 million to 1, so it passes 0.9 alone
  // and the value drawn from this seed does not matter.
  tensor::Generator g2(9);
  EXPECT_EQ(lm_choose({1, 2, 3}, {0.0f, 20.0f, 0.0f}, p, g2), 2u);
}

TEST(LmPlanner, AudioCodeTokensFromATokenizerFile) {
  std::string dir = velkor::testing::make_temp_dir();
  // Only contents with a code number that fits 32 bits and an integer id count. The sign in +5 is
  // accepted, while an empty number, -1, 4294967296 (2^32), the floating-point id 5.0 and the
  // unrelated <|endoftext|> are skipped without an error.
  nlohmann::json added = nlohmann::json::array({
      {{"id", 151669}, {"content", "<|audio_code_+5|>"}},
      {{"id", 151670}, {"content", "<|audio_code_|>"}},
      {{"id", 151671}, {"content", "<|audio_code_-1|>"}},
      {{"id", 151672}, {"content", "<|audio_code_4294967296|>"}},
      {{"id", 5.0}, {"content", "<|audio_code_7|>"}},
      {{"id", 151673}, {"content", "<|endoftext|>"}},
      {{"id", 151674}, {"content", "<|audio_code_0|>"}},
      {{"id", 151675}, {"content", "<|audio_code_0|>"}},  // a later entry replaces
  });
  velkor::testing::write_file(dir + "/t.json", nlohmann::json{{"added_tokens", added}}.dump());
  auto t = load_audio_code_tokens(dir + "/t.json");
  ASSERT_TRUE(t) << chain(t.error());
  // Comparing the whole map also proves that nothing from the skipped entries got in.
  EXPECT_EQ(t->code_to_id, (std::unordered_map<uint32_t, uint32_t>{{5, 151669}, {0, 151675}}));
  EXPECT_EQ(t->id_to_code.at(151669), 5u);
  EXPECT_EQ(t->id_to_code.at(151675), 0u);

  struct Case {
    std::string body, want;
  };
  const std::string p = dir + "/e.json";
  // An id of 2^32 on a valid code is an error, although a code number of that size is merely
  // skipped. The other two bodies are cut-off JSON and trailing text after a complete value.
  const Case errors[] = {
      {R"({"added_tokens":[{"id":4294967296,"content":"<|audio_code_3|>"}]})",
       "token id out of range for <|audio_code_3|>"},
      {R"({"added_tokens":[)", "failed to parse tokenizer from " + p + " | "},
      {"{} x", "failed to parse tokenizer from " + p + " | "},
  };
  for (const auto& c : errors) {
    velkor::testing::write_file(p, c.body);
    auto r = load_audio_code_tokens(p);
    ASSERT_FALSE(r) << c.body;
    // Only the start is compared, because the JSON parser's own wording follows it.
    EXPECT_EQ(chain(r.error()).substr(0, c.want.size()), c.want);
  }
  // Valid JSON without an added_tokens array gives empty maps, not an error: a top-level array, an
  // absent key and a value of the wrong type.
  for (const char* empty : {"[1, 2]", R"({"model": {}})", R"({"added_tokens": {}})"}) {
    velkor::testing::write_file(p, empty);
    auto r = load_audio_code_tokens(p);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->code_to_id.empty() && r->id_to_code.empty());
  }
  auto missing = load_audio_code_tokens(dir + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()),
            "failed to read tokenizer from " + dir + "/none.json | No such file or directory (os error 2)");
}

// A code token on a text id (or the stop id) is refused before anything is read.
TEST(LmPlanner, RefusesCodeTokensOnTextIds) {
  AudioCodeTokens t = code_tokens();
  t.id_to_code[151645] = 99;
  AceStepModelFiles files;
  // The path does not exist, so a planner that opened the file before checking the map would
  // report a read failure instead of the message expected below.
  files.lm_tokenizer = "/nonexistent/lm_tokenizer.json";
  auto r = run_lm_planner(files, t, tensor::Device::cpu(), "x", {}, 1000, 0, [](auto, auto, float) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "audio code 99 maps to token id 151645 of /nonexistent/lm_tokenizer.json, a text or stop token of the "
            "planner");
}

TEST(LmPlanner, Prompts) {
  AceStepMetadata none;
  // Durations are cut to whole seconds, not rounded: 2500 ms gives 2 here and 999 ms gives 0
  // below. Absent metadata leaves its line out altogether.
  EXPECT_EQ(lm_think_block("soft piano", none, 2500),
            "<think>\ncaption: soft piano\nduration: 2\nlanguage: unknown\n</think>");
  // The keys come in alphabetical order whatever the field order, and a whole bpm prints without a
  // fraction: 120, against 120.5 in the next case.
  AceStepMetadata all{120.0f, std::string("C major"), std::string("3/4")};
  EXPECT_EQ(lm_think_block("x", all, 30000),
            "<think>\nbpm: 120\ncaption: x\nduration: 30\nkeyscale: C major\nlanguage: unknown\ntimesignature: "
            "3/4\n</think>");
  AceStepMetadata half{120.5f, std::nullopt, std::nullopt};
  EXPECT_EQ(lm_think_block("x", half, 999), "<think>\nbpm: 120.5\ncaption: x\nduration: 0\nlanguage: unknown\n</think>");
  EXPECT_EQ(kLmUnconditionalPrompt.size(), 176u);
  EXPECT_EQ(lm_sampling_params(2500, 7).max_new_tokens, 60u);
  // The caption appears twice, in the user turn and in the think block. The prompt ends after the
  // closed block and a blank line, so generation starts directly with audio codes.
  EXPECT_EQ(lm_conditional_prompt("c", none, 1000),
            "<|im_start|>system\n# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n"
            "<|im_end|>\n<|im_start|>user\n# Caption\nc\n\n# Lyric\n[Instrumental]\n<|im_end|>\n<|im_start|>assistant\n"
            "<think>\ncaption: c\nduration: 1\nlanguage: unknown\n</think>\n\n");
}

}  // namespace
}  // namespace velkor::acestep
