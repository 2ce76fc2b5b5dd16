// Prints a hash of the logits of a tiny checkpoint computed with a given number
// of pool threads: thread_count_probe THREADS CHECKPOINT
#include <cstdio>
#include <cstring>

#include "common/worker_pool.h"
#include "tiny_checkpoint.h"

int main(int argc, char** argv) {
  using namespace velkor;
  if (argc != 3) return 2;
  if (!configure_worker_pool(std::stoul(argv[1]))) return 3;
  llama::TransformerConfig c;
  c.d_model = 256, c.hidden_size = 320, c.n_layers = 2, c.n_heads = 4, c.n_kv_heads = 2, c.vocab_size = 300;
  c.max_seq_len = 8;
  auto model = testing::load_tiny(c, argv[2]);
  if (!model) return 4;
  auto caches = testing::fresh_caches(c);
  auto rot = testing::rotary_for(c);
  std::vector<uint32_t> ids = {1, 2, 3, 4, 5, 6, 250, 7, 8, 9, 10, 11, 12};
  std::vector<float> logits, all;
  if (!llama::transformer_forward(*model, ids.data(), 6, caches, rot, {0, 300, true}, logits)) return 5;
  all = logits;
  for (size_t t = 6; t < ids.size(); ++t) {  // past the capacity of 8: the cache slides
    if (!llama::transformer_forward(*model, &ids[t], 1, caches, rot, {0, 300, false}, logits)) return 6;
    all.insert(all.end(), logits.begin(), logits.end());
  }
  uint64_t h = 1469598103934665603ull;
  for (float f : all) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    h = (h ^ b) * 1099511628211ull;
  }
  std::printf("%016llx %zu\n", (unsigned long long)h, all.size());
  return 0;
}
