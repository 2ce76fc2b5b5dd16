// MIDI-LLM loading and generation: the key rules over Hugging Face checkpoints,
// the rank file, and tiny end-to-end runs whose MIDI files mido reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "midi_llm_fixture.h"
#include "text_to_midi/midi_llm/midi_llm_model.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using llama::TransformerConfig;

// Drives MIDI-LLM loading, option mapping, prompt encoding and generation against small
// checkpoints written into a per-test temporary directory, and compares exact error texts or the
// notes read back from the MIDI file. MidiLlmTest owns the directory; MidiLlmEndToEnd adds the
// tokenizer files, a bigram checkpoint and options_, which generate() reads at the moment of the
// call. Tests therefore change options_ or overwrite files first and generate afterwards. The
// config built here is the default for the loading tests, with heads 256 / 4 = 64 wide.
TransformerConfig small(uint64_t layers = 2, uint64_t kv = 2) {
  TransformerConfig c;
  c.d_model = 256;
  c.hidden_size = 320;
  c.n_layers = layers;
  c.n_heads = 4;
  c.n_kv_heads = kv;
  c.vocab_size = 300;
  c.max_seq_len = 16;
  return c;
}

class MidiLlmTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Must stay declared before dir_: members are initialized in declaration order, and dir_ is
  // built from tmp_.path().
  velkor::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

// One load: the checkpoint is generated from `written` and read back as `loaded`, so a difference
// between the two produces missing, surplus or misshapen tensors.
struct LoadCase {
  const char* name;
  TransformerConfig written;
  // Arguments for the fixture script, except that a value containing F32 is turned into the dtype
  // argument and the string itself is not passed on.
  std::string extra_args;
  TransformerConfig loaded;
  const char* cause_prefix;  // nullptr: the load succeeds
};

TEST_F(MidiLlmTest, CheckpointLoadTable) {
  // The shape row follows from the head width 256 / 4 = 64: four key-value heads write a key
  // matrix of 4 * 64 = 256 rows, while a config with two expects 2 * 64 = 128. The short
  // checkpoint holds only layer 0, so the missing names begin at layers.1.
  const LoadCase cases[] = {
      {"plain", small(), "", small(), nullptr},
      {"surplus tensors are ignored", small(), "--extra", small(), nullptr},
      {"a 17th layer is ignored", small(3), "", small(2), nullptr},
      {"f32 checkpoint", small(), "--dtype F32", small(), nullptr},
      {"no lm_head", small(), "--drop lm_head.weight", small(), "Validation error: Missing tensors: [output.weight]"},
      {"a layer short", small(1), "", small(2), "Validation error: Missing tensors: [layers.1.attention_norm.gamma, layers.1.attention.wq.weight, "},
      {"k_proj of the wrong shape", small(2, 4), "", small(2, 2),
       "Validation error: Import errors: [layers.0.attention.wk.weight: shape [256, 256] does not match the "
       "expected [128, 256]"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ck = path("model.safetensors");
    std::string dtype = c.extra_args.find("F32") != std::string::npos ? "F32" : "BF16";
    std::string extra = dtype == "F32" ? "" : c.extra_args;
    ASSERT_TRUE(testing::run_reference(c.written, ck, "", {}, 0, dtype, extra));
    auto m = midi::load_midi_llm_weights(ck, c.loaded);
    if (c.cause_prefix == nullptr) {
      ASSERT_TRUE(m) << format_error_report(m.error());
      EXPECT_EQ(m->decoder.layers.size(), c.loaded.n_layers);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), "failed to load weights from " + ck);
      ASSERT_NE(m.error().cause(), nullptr);
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // expected texts may stop in the middle of a list of tensors.
      EXPECT_EQ(m.error().cause()->message().rfind(c.cause_prefix, 0), 0u) << m.error().cause()->message();
    }
  }
}

TEST_F(MidiLlmTest, CheckpointPathProblems) {
  // The link itself exists but its target does not, and the loader must report the path as absent,
  // with no cause, instead of failing later while reading it.
  fs::create_symlink(path("nowhere.safetensors"), path("dangling.safetensors"));
  auto m = midi::load_midi_llm_weights(path("dangling.safetensors"), small());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "checkpoint file " + path("dangling.safetensors") + " does not exist");
  EXPECT_EQ(m.error().cause(), nullptr);
  std::ofstream(path("junk.safetensors")) << "not a checkpoint";
  m = midi::load_midi_llm_weights(path("junk.safetensors"), small());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "failed to load weights from " + path("junk.safetensors"));
  EXPECT_NE(m.error().cause(), nullptr);
}

TEST_F(MidiLlmTest, ModelDirectoryFiles) {
  auto r = midi::resolve_midi_llm_files(path("empty"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing tokenizer file " + path("empty") + "/tokenizer.json");
  std::ofstream(path("tokenizer.json")) << "{}";
  r = midi::resolve_midi_llm_files(dir_.string() + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing checkpoint file " + dir_.string() + "/model.safetensors");
  std::ofstream(path("model.safetensors")) << "";
  r = midi::resolve_midi_llm_files(dir_.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tokenizer_path, path("tokenizer.json"));
  EXPECT_EQ(r->checkpoint_path, path("model.safetensors"));
  fs::remove(path("tokenizer.json"));
  fs::create_symlink(path("gone.json"), path("tokenizer.json"));
  r = midi::resolve_midi_llm_files(dir_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing tokenizer file " + path("tokenizer.json"));
}

TEST(MidiLlmOptionsFromRequest, EachFieldFromItsOwnSource) {
  shell::GenerateRequest r;
  r.midi_max_tokens = 7;
  r.midi_seed = 18446744073709551615ull;
  r.temperature = 0.25f;
  r.midi_top_p = 0.5f;
  // topk, decoder_seed and cfg_scale get values of their own so that a mapping from the wrong
  // field, such as seed 9 in place of midi_seed, fails below.
  r.topk = 3;
  r.decoder_seed = 9;
  r.cfg_scale = 4.0f;
  auto o = midi::midi_llm_options({"dir/tokenizer.json", "dir/model.safetensors"}, r);
  EXPECT_EQ(o.tokenizer_path, "dir/tokenizer.json");
  EXPECT_EQ(o.checkpoint_path, "dir/model.safetensors");
  EXPECT_EQ(o.max_new_tokens, 7u);
  EXPECT_EQ(o.seed, 18446744073709551615ull);
  EXPECT_EQ(o.max_seq_len, 4096u);
  EXPECT_EQ(o.temperature, 0.25f);
  EXPECT_EQ(o.top_p, 0.5f);
}

TEST(MidiLlmPaths, RankFileBesideTokenizerJson) {
  EXPECT_EQ(midi::rank_file_path("/a/b/tokenizer.json"), "/a/b/tokenizer.model");
  EXPECT_EQ(midi::rank_file_path("rel/tokenizer.json"), "rel/tokenizer.model");
  EXPECT_EQ(midi::rank_file_path("tokenizer.json"), "tokenizer.model");
  EXPECT_EQ(midi::rank_file_path("/tokenizer.json"), "/tokenizer.model");
}

// The bigram checkpoint: after the prompt-end id a start time (100 or 300), then
// duration 50, then key 60 or 64 on the piano, and round again.
constexpr uint32_t kOff = midi::MUSIC_TOKEN_OFFSET;

TransformerConfig bigram_config() {
  TransformerConfig c;
  c.d_model = 64;
  c.hidden_size = 64;
  c.n_layers = 1;
  c.n_heads = 1;
  c.n_kv_heads = 1;
  c.vocab_size = midi::MIDI_LLM_VOCAB_SIZE;
  return c;
}

class MidiLlmEndToEnd : public MidiLlmTest {
 protected:
  // A skip or a failed assertion returns from SetUp, and gtest then does not run the test body, so
  // the tests can rely on both tokenizer files, the checkpoint and options_.
  void SetUp() override {
    MidiLlmTest::SetUp();
    if (!testing::have_node_oracle()) GTEST_SKIP() << "npm test packages not installed";
    ASSERT_TRUE(testing::make_tokenizer_dir(dir_));
    // Relative to kOff, start times lie below 10000, durations begin at 10000 and notes at 11000:
    // 10050 is duration 50 and 11060 is key 60.
    std::string chain = fmt::format("{}|{},{},{}|{}", kOff + 100, kOff + 300, kOff + 10050, kOff + 11060, kOff + 11064);
    // The chain starts at the id that closes a prompt, so the first sampled id is already a start
    // time.
    ASSERT_TRUE(testing::run_fixtures(fmt::format("bigram '{}' --config '{}' --chain '{}' --start {}",
                                                  path("model.safetensors"), testing::config_json(bigram_config()),
                                                  chain, midi::PROMPT_END_ID)));
    options_.tokenizer_path = path("tokenizer.json");
    options_.checkpoint_path = path("model.safetensors");
    options_.max_new_tokens = 10;
    options_.seed = 1;
    options_.max_seq_len = 64;
  }
  Status generate(const std::string& out, std::optional<std::pair<uint8_t, uint8_t>> ts = std::nullopt,
                  float bpm = 120.0f, const std::string& prompt = "jazzy piano trio") {
    midi::MidiLlmShape shape{bigram_config(), {}};
    return midi::generate_midi_llm_with_shape(options_, tensor::Device::cpu(), prompt, ts, out, bpm, shape);
  }
  midi::MidiLlmOptions options_;
};

TEST_F(MidiLlmEndToEnd, WritesNotesThatMidoReads) {
  ASSERT_TRUE(generate(path("a.mid"), std::make_pair<uint8_t, uint8_t>(3, 4), 90.0f));
  auto s = testing::mido_summary(path("a.mid"));
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["type"], 0);
  // Microseconds per quarter note: 60000000 / 90 = 666666.67, rounded to 666667 and not truncated.
  EXPECT_EQ(s["tempos"], nlohmann::json::array({666667}));
  EXPECT_EQ(s["time_signatures"], nlohmann::json::parse("[[3,4]]"));
  // Ten tokens: three whole groups, the tenth value dropped.
  ASSERT_EQ(s["notes"].size(), 3u);
  for (const auto& n : s["notes"]) {
    int key = n[3];
    EXPECT_TRUE(key == 60 || key == 64) << n;
  }
}

TEST_F(MidiLlmEndToEnd, SameSeedSameBytesOtherSeedOtherNotes) {
  ASSERT_TRUE(generate(path("a.mid")));
  ASSERT_TRUE(generate(path("b.mid")));
  EXPECT_EQ(testing::read_file(path("a.mid")), testing::read_file(path("b.mid")));
  auto s = testing::mido_summary(path("a.mid"));
  EXPECT_EQ(s["time_signatures"].size(), 0u);
  EXPECT_EQ(s["tempos"], nlohmann::json::array({500000}));
  // One other seed could happen to draw the same notes, so seeds 2 to 5 are tried until a file
  // differs.
  bool differs = false;
  for (uint64_t seed = 2; seed < 6 && !differs; ++seed) {
    options_.seed = seed;
    ASSERT_TRUE(generate(path("c.mid")));
    differs = testing::read_file(path("c.mid")) != testing::read_file(path("a.mid"));
  }
  EXPECT_TRUE(differs);
}

TEST_F(MidiLlmEndToEnd, CacheSlidesPastItsCapacity) {
  // The prompt is about 25 ids; 64 slots are full after about 40 steps.
  options_.max_new_tokens = 90;
  ASSERT_TRUE(generate(path("a.mid")));
  auto s = testing::mido_summary(path("a.mid"));
  // 90 / 3 = 30: no group was lost, so the ids stayed in range and in step after the cache began
  // to slide.
  EXPECT_EQ(s["notes"].size(), 30u);
}

TEST_F(MidiLlmEndToEnd, LoadFailures) {
  // A prompt longer than the cache.
  options_.max_seq_len = 8;
  auto r = generate(path("a.mid"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("does not fit the key-value cache of 8 positions"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(fs::exists(path("a.mid")));
  // A truncated rank file that is newer than tokenizer.json would shift every special id.
  options_.max_seq_len = 64;
  std::string ranks = testing::read_file(path("tokenizer.model"));
  // Drops the last line: the search starts at size - 2 to pass over the final newline, and the + 1
  // keeps the newline it finds. In a file of 8 bytes with newlines at 3 and 7 it finds 3 and keeps
  // 4 bytes, the first line.
  ranks.resize(ranks.rfind('\n', ranks.size() - 2) + 1);
  std::ofstream(path("tokenizer.model"), std::ios::binary) << ranks;
  // Later than the 1000000000 of tokenizer.json, otherwise the damaged file would be regenerated
  // and the error never reached.
  testing::set_mtime(path("tokenizer.model"), 1000000200);
  r = generate(path("a.mid"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to initialize MIDI-LLM model: rank file " + path("tokenizer.model") +
                                     " holds 127999 base tokens, expected 128000");
  // A rank line that does not parse.
  std::ofstream(path("tokenizer.model"), std::ios::binary) << "YQ==\n";
  testing::set_mtime(path("tokenizer.model"), 1000000200);
  r = generate(path("a.mid"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to initialize MIDI-LLM model: Missing rank");
}

TEST_F(MidiLlmEndToEnd, PromptIdsCarryTheFrameAndSpecialTokens) {
  auto t = llama::LlamaTokenizer::from_rank_file(path("tokenizer.model"));
  ASSERT_TRUE(t);
  auto ids = midi::midi_llm_prompt_ids(*t, "a <|eot_id|> b", midi::MidiVocabLayout{});
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->front(), 128000u);
  EXPECT_EQ(ids->back(), midi::PROMPT_END_ID);
  EXPECT_NE(std::find(ids->begin(), ids->end(), 128009u), ids->end());
  // The byte 0xff cannot occur in UTF-8, so encoding has to return an error and not ids.
  auto bad = midi::midi_llm_prompt_ids(*t, "bad \xff byte", midi::MidiVocabLayout{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("Regex error while tokenizing: ", 0), 0u);
}

}  // namespace
}  // namespace velkor
