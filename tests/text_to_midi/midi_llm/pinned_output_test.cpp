// MIDI-LLM outputs pinned bit for bit: the hash of the logits of a tiny checkpoint
// (prefill, cached steps, a sliding cache, a row subset of the head) and the hash
// of a seeded MIDI file, the same ids on a second device. Any change to the arithmetic of the decoder or the
// sampler shows here; a deliberate one updates the pinned values.
#include <gtest/gtest.h>

#include <filesystem>

#include "device_only_backend.h"
#include "midi_llm_fixture.h"
#include "text_to_midi/midi_llm/midi_llm_model.h"
#include "tiny_checkpoint.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using llama::TransformerConfig;

// Folds bytes into a 64-bit FNV-1a hash and compares the result with fixed constants. Passing the
// previous hash as `h` chains several buffers into one value, which is how the first test covers a
// prefill and twenty cached steps with a single constant. The second test hashes the sampled ids
// on two devices and then two MIDI files, reusing one config and one options object that it
// changes on the way, so its steps depend on their order.
uint64_t fnv1a(const void* data, size_t n, uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

class PinnedOutput : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  velkor::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

struct LogitCase {
  const char* dtype;
  uint64_t max_seq_len;
  uint64_t expected;
};

TEST_F(PinnedOutput, LogitsOfTheTinyCheckpoint) {
  // Six prompt ids and twenty steps make 26 positions: 64 slots hold them all, while 8 are full
  // after the second step and the cache slides, hence another hash. The two rows with capacity 8
  // share one constant because the logits must not depend on whether the weights are stored as
  // BF16 or F32.
  for (const LogitCase& lc : {LogitCase{"BF16", 64, 0x8cbdd99a2f107357ull}, LogitCase{"BF16", 8, 0x10865df62123fd0ull},
                              LogitCase{"F32", 8, 0x10865df62123fd0ull}}) {
    TransformerConfig c;
    c.d_model = 256;
    c.hidden_size = 320;
    c.n_layers = 2;
    c.n_heads = 4;
    c.n_kv_heads = 2;
    c.vocab_size = 300;
    c.max_seq_len = lc.max_seq_len;
    const std::string file = path(std::string(lc.dtype) + ".safetensors");
    ASSERT_TRUE(testing::run_reference(c, file, "", {}, 0, lc.dtype));
    auto model = testing::load_tiny(c, file);
    ASSERT_TRUE(model) << model.error().message();
    // The caches carry state from call to call, so each case needs new ones and the steps below
    // must follow the prefill.
    auto caches = testing::fresh_caches(c);
    auto rot = testing::rotary_for(c);
    std::vector<uint32_t> ids = {1, 17, 299, 42, 42, 0};
    std::vector<float> logits;
    ASSERT_TRUE(llama::transformer_forward(*model, ids.data(), ids.size(), caches, rot, {0, c.vocab_size, true},
                                           logits));
    uint64_t h = fnv1a(logits.data(), logits.size() * 4);
    for (uint32_t t = 0; t < 20; ++t) {
      // Gives 11, 48, 85 and so on, wrapping at t = 8 to 307 - 300 = 7; 37 shares no factor with
      // 300, so the twenty ids are distinct.
      const uint32_t id = (t * 37 + 11) % 300;
      // Even steps ask for rows 100 to 250 and odd ones for the whole vocabulary, so both kinds of
      // request run against the same caches.
      const llama::LogitRequest req = t % 2 ? llama::LogitRequest{0, c.vocab_size, false}
                                            : llama::LogitRequest{100, 250, false};
      ASSERT_TRUE(llama::transformer_forward(*model, &id, 1, caches, rot, req, logits));
      h = fnv1a(logits.data(), logits.size() * 4, h);
    }
    EXPECT_EQ(h, lc.expected) << lc.dtype << " capacity " << lc.max_seq_len << ": 0x" << std::hex << h;
  }
}

TEST_F(PinnedOutput, SeededMidiFileBytes) {
  if (!testing::have_node_oracle()) GTEST_SKIP() << "npm test packages not installed";
  ASSERT_TRUE(testing::make_tokenizer_dir(dir_));
  TransformerConfig c;
  c.d_model = 64;
  c.hidden_size = 96;
  c.n_layers = 2;
  c.n_heads = 4;
  c.n_kv_heads = 2;
  c.vocab_size = midi::MIDI_LLM_VOCAB_SIZE;
  ASSERT_TRUE(testing::run_reference(c, path("model.safetensors"), "", {}, 0, "BF16"));
  midi::MidiLlmOptions o;
  o.tokenizer_path = path("tokenizer.json");
  o.checkpoint_path = path("model.safetensors");
  // More than the 48 slots set below, so the cache slides whatever the length of the prompt.
  o.max_new_tokens = 60;
  o.seed = 7;
  o.max_seq_len = 48;  // the cache slides
  o.temperature = 0.8f;
  o.top_p = 0.95f;
  midi::MidiLlmShape shape{c, {}};
  {
    auto model = midi::load_midi_llm(o, tensor::Device::cpu(), shape);
    ASSERT_TRUE(model) << model.error().message();
    auto prompt = midi::midi_llm_prompt_ids(model->tokenizer, "a calm piano piece", model->vocab);
    ASSERT_TRUE(prompt);
    auto ids = midi::sample_music_ids(*model, *prompt, o);
    ASSERT_TRUE(ids);
    // The ids are hashed themselves because groups out of range are dropped when notes are made,
    // and a change there would not show in the file.
    const uint64_t h = fnv1a(ids->data(), ids->size() * 4);
    EXPECT_EQ(h, 0x1141003522afaf71ull) << "sampled ids 0x" << std::hex << h;
  }
  // The same run on a second device (memory the host cannot address): the same ids.
  {
    const tensor::Device dev = tensor::testing::device_only();
    auto model = midi::load_midi_llm(o, dev, shape);
    ASSERT_TRUE(model) << model.error().message();
    // Without these two checks a model that stayed on the CPU would give the same ids and pass.
    EXPECT_EQ(model->transformer.decoder.layers[0].wq.weight.device(), dev);
    EXPECT_EQ(model->caches[0].keys().device(), dev);
    auto prompt = midi::midi_llm_prompt_ids(model->tokenizer, "a calm piano piece", model->vocab);
    auto ids = midi::sample_music_ids(*model, *prompt, o);
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(fnv1a(ids->data(), ids->size() * 4), 0x1141003522afaf71ull) << "on the second device";
  }
  ASSERT_TRUE(midi::generate_midi_llm_with_shape(o, tensor::Device::cpu(), "a calm piano piece", std::nullopt,
                                                 path("a.mid"), 120.0f, shape));
  std::string bytes = testing::read_file(path("a.mid"));
  uint64_t h = fnv1a(bytes.data(), bytes.size());
  EXPECT_EQ(h, 0x8751bc50b04a4b8eull) << "0x" << std::hex << h << " (" << std::dec << bytes.size() << " bytes)";

  // A file with notes: the bigram chain of the end-to-end tests, sampled with this seed.
  const uint32_t off = midi::MUSIC_TOKEN_OFFSET;
  // vocab_size stays at the full MIDI-LLM size, which the chain's ids need.
  c.d_model = 64;
  c.hidden_size = 64;
  c.n_layers = 1;
  c.n_heads = 1;
  c.n_kv_heads = 1;
  std::string chain = fmt::format("{}|{},{},{}|{}", off + 100, off + 300, off + 10050, off + 11060, off + 11064);
  ASSERT_TRUE(testing::run_fixtures(fmt::format("bigram '{}' --config '{}' --chain '{}' --start {}",
                                                path("bigram.safetensors"), testing::config_json(c), chain,
                                                midi::PROMPT_END_ID)));
  o.checkpoint_path = path("bigram.safetensors");
  // Forty ids make 13 whole groups; the last id is left over.
  o.max_new_tokens = 40;
  midi::MidiLlmShape bigram{c, {}};
  ASSERT_TRUE(midi::generate_midi_llm_with_shape(o, tensor::Device::cpu(), "jazzy piano trio",
                                                 std::make_pair<uint8_t, uint8_t>(3, 4), path("b.mid"), 90.0f,
                                                 bigram));
  bytes = testing::read_file(path("b.mid"));
  h = fnv1a(bytes.data(), bytes.size());
  EXPECT_EQ(h, 0x6871e44ac5a596ffull) << "bigram 0x" << std::hex << h << " (" << std::dec << bytes.size() << " bytes)";
}

}  // namespace
}  // namespace velkor
