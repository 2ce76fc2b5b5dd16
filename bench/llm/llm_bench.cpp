// velkor-llm-bench CHECKPOINT [--prompt-ids ID,ID,...] [--steps N] [--logits FILE] [--backend cpu|vulkan]
//
// Loads a MIDI-LLM checkpoint with the fixed configuration, runs the prefill, then
// N single-token steps that feed back the highest music logit, and prints the
// decode speed against the read bandwidth measured in the same run.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>


#include "bench/tensor/device_report.h"
#include "bench/tensor/read_bandwidth.h"
#include "common/worker_pool.h"
#include "shell/backend.h"
#include "text_to_midi/midi_llm/midi_llm_model.h"

using namespace velkor;

namespace {

using Clock = std::chrono::steady_clock;

using bench::read_bandwidth;

using bench::peak_rss_bytes;

int usage() {
  std::fputs("usage: velkor-llm-bench CHECKPOINT [--prompt-ids ID,ID,...] [--steps N] [--logits FILE] [--backend cpu|vulkan]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string checkpoint = argv[1], logits_path, backend = "cpu";
  // Begin-of-text, a short prompt's worth of text ids, then the prompt-end id.
  std::vector<uint32_t> ids = {128000, 2675, 527, 264, 1917, 15144, 40550, 13, 5321, 31435, 1063, 4731,
                               4184, 311, 279, 2768, 4096, 25, 85693, 27374, 35062, 220, midi::PROMPT_END_ID};
  uint64_t steps = 64;
  try {
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (i + 1 >= argc) return usage();
      if (a == "--prompt-ids") {
        ids.clear();
        std::string v = argv[++i];
        for (size_t p = 0; p < v.size();) {
          size_t c = v.find(',', p);
          ids.push_back(uint32_t(std::stoul(v.substr(p, c - p))));
          p = c == std::string::npos ? v.size() : c + 1;
        }
      } else if (a == "--steps") {
        steps = std::stoull(argv[++i]);
      } else if (a == "--logits") {
        logits_path = argv[++i];
      } else if (a == "--backend") {
        backend = argv[++i];
        if (backend != "cpu" && backend != "vulkan") return usage();
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {  // a number that does not parse
    return usage();
  }
  if (ids.empty()) return usage();

  const double bandwidth_before = read_bandwidth();  // before the load: adds nothing to the peak
  const midi::MidiLlmShape shape = midi::midi_llm_shape(4096);
  const llama::TransformerConfig& cfg = shape.config;
  auto t0 = Clock::now();
  auto model = midi::load_midi_llm_weights(checkpoint, cfg);
  if (!model) {
    std::fputs(format_error_report(model.error()).c_str(), stderr);
    return 1;
  }
  // The device (the CPU unless --backend vulkan), set up as the program does; the
  // weights move to it once.
  auto dev = shell::setup_backend_device(backend == "vulkan" ? shell::BackendKind::Vulkan : shell::BackendKind::Cpu);
  if (!dev) return std::fputs(format_error_report(dev.error()).c_str(), stderr), 1;
  const tensor::Device device = *dev;
  if (!device.is_cpu()) {
    if (auto st = nn::move_to(model->decoder, device); !st) {
      std::fputs(format_error_report(st.error()).c_str(), stderr);
      return 1;
    }
  }
  auto caches = llama::new_kv_caches(cfg, device);
  auto rotary = llama::new_rotary_table(cfg.head_dim(), cfg.rope_theta, 2 * cfg.max_seq_len, cfg.rope_scaling, device);
  if (!caches || !rotary) {
    std::fputs("failed to set up the key-value caches\n", stderr);
    return 1;
  }
  const double load_s = std::chrono::duration<double>(Clock::now() - t0).count();

  const uint32_t music = shape.vocab.music_offset;
  std::vector<float> logits;
  auto argmax_music = [&](const std::vector<float>& l, uint32_t base) {
    size_t best = 0;
    for (size_t i = 1; i < l.size(); ++i)
      if (l[i] > l[best]) best = i;
    return base + uint32_t(best);
  };
  t0 = Clock::now();
  uint32_t next;
  if (!logits_path.empty()) {
    // The whole head, before any mask, for comparisons with other implementations.
    auto st = llama::transformer_forward(*model, ids.data(), ids.size(), *caches, *rotary, {0, cfg.vocab_size, false}, logits);
    if (!st) return std::fputs(format_error_report(st.error()).c_str(), stderr), 1;
    std::ofstream(logits_path, std::ios::binary).write(reinterpret_cast<const char*>(logits.data()),
                                                       std::streamsize(logits.size() * sizeof(float)));
    logits.erase(logits.begin(), logits.begin() + music);
  } else {
    auto st = llama::transformer_forward(*model, ids.data(), ids.size(), *caches, *rotary, {music, cfg.vocab_size, false}, logits);
    if (!st) return std::fputs(format_error_report(st.error()).c_str(), stderr), 1;
  }
  next = argmax_music(logits, music);
  const double prefill_s = std::chrono::duration<double>(Clock::now() - t0).count();

  // A device builds the step's pipelines on first use: its first step is not timed.
  const uint64_t untimed = device.is_cpu() || steps < 2 ? 0 : 1;
  for (uint64_t s = 0; s < steps; ++s) {
    if (s == untimed) t0 = Clock::now();
    auto st = llama::transformer_forward(*model, &next, 1, *caches, *rotary, {music, cfg.vocab_size, false}, logits);
    if (!st) return std::fputs(format_error_report(st.error()).c_str(), stderr), 1;
    next = argmax_music(logits, music);
  }
  const double decode_s = std::chrono::duration<double>(Clock::now() - t0).count();

  const double tps = steps > untimed ? double(steps - untimed) / decode_s : 0.0;
  const uint64_t peak = peak_rss_bytes();
  // A second probe after the decode (load on a shared machine varies); the best counts.
  const double bandwidth = std::max(bandwidth_before, read_bandwidth());
  const uint64_t per_token = llama::weight_bytes_per_token(*model, cfg.vocab_size - music);
  const double bound = bandwidth / double(per_token);
  bench::print_device(device);
  std::printf("threads=%zu\n", worker_pool().thread_count());
  std::printf("load_seconds=%.3f\n", load_s);
  std::printf("prefill_tokens=%zu\n", ids.size());
  std::printf("prefill_seconds=%.3f\n", prefill_s);
  std::printf("steps=%llu\n", (unsigned long long)steps);
  std::printf("last_token=%u\n", next);
  std::printf("tokens_per_second=%.3f\n", tps);
  std::printf("weight_bytes_per_token=%llu\n", (unsigned long long)per_token);
  std::printf("read_bandwidth_bytes_per_second=%.0f\n", bandwidth);
  std::printf("bandwidth_bound_tokens_per_second=%.3f\n", bound);
  std::printf("bandwidth_ratio=%.3f\n", bound > 0 ? tps / bound : 0.0);
  std::printf("peak_rss_bytes=%llu\n", (unsigned long long)peak);
  bench::print_host_fallbacks(device);
  return 0;
}
