// velkor-heartmula-bench CHECKPOINT_DIR [--frames N] [--cfg-scale S] [--threads N]
//
// Loads heartmula.bpk from the directory with the fixed configuration, generates
// N frames (greedy, so the run is the same every time) and prints the frame rate
// against the read bandwidth measured in the same run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/tensor/read_bandwidth.h"
#include "common/worker_pool.h"
#include "heartmula/assets.h"
#include "heartmula/generate.h"
#include "heartmula/model.h"
#include "nn/decoder.h"

using namespace velkor;
using namespace velkor::heartmula;

namespace {

using Clock = std::chrono::steady_clock;

using bench::read_bandwidth;

using bench::peak_rss_bytes;

uint64_t transformer_bytes(const HeartmulaTransformer& t) { return nn::decoder_step_bytes(t.decoder, 0); }

// What one frame reads: the backbone once, the decoder and the projection for
// each of its 7 passes, codebook 0's head and the 7 slices of the audio head.
uint64_t weight_bytes_per_frame(const HeartmulaModel& m) {
  return transformer_bytes(m.backbone) + 7 * (transformer_bytes(m.decoder) + m.projection.weight.nbytes()) +
         m.codebook0_head.weight.nbytes() + m.audio_head.nbytes();
}

int usage() {
  std::fputs("usage: velkor-heartmula-bench CHECKPOINT_DIR [--frames N] [--cfg-scale S] [--threads N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string dir = argv[1];
  uint64_t frames = 64;
  float cfg_scale = 1.5f;
  try {
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (i + 1 >= argc) return usage();
      if (a == "--frames") frames = std::stoull(argv[++i]);
      else if (a == "--cfg-scale") cfg_scale = std::stof(argv[++i]);
      else if (a == "--threads") {
        Status st = configure_worker_pool(std::stoull(argv[++i]));
        if (!st) return std::fputs(format_error_report(st.error()).c_str(), stderr), 1;
      }
      else return usage();
    }
  } catch (const std::exception&) {
    return usage();
  }
  if (frames < 2) frames = 2;

  const double bandwidth_before = read_bandwidth();  // before the load: adds nothing to the peak
  const std::string path = dir + "/heartmula.bpk";
  auto t0 = Clock::now();
  auto listed = read_burnpack_snapshots(path);
  if (!listed) return std::fputs(format_error_report(listed.error()).c_str(), stderr), 1;
  auto shapes = materialize_tensors(path, *listed, {"text_embeddings.weight", "audio_head"});
  if (!shapes) return std::fputs(format_error_report(shapes.error()).c_str(), stderr), 1;
  auto vocab = read_heartmula_vocab_sizes(*shapes);
  if (!vocab) return std::fputs(format_error_report(vocab.error()).c_str(), stderr), 1;
  auto model = load_heartmula_model(path, tensor::Device::cpu(), vocab->text_vocab, vocab->audio_vocab, &*listed);
  if (!model) return std::fputs(format_error_report(model.error()).c_str(), stderr), 1;
  listed->clear();
  const double load_s = std::chrono::duration<double>(Clock::now() - t0).count();

  // A tag list and a short lyric's worth of Llama 3 ids.
  const std::vector<int64_t> tags = {128000, 27, 4681, 29, 79, 12571, 11, 57621, 524, 4681, 29};
  const std::vector<int64_t> lyrics = {128000, 58, 51178, 60, 198, 15339, 1917, 11, 433, 596, 264, 502, 1060, 0};
  auto run = [&](uint64_t n, std::vector<Frame>& out) -> double {
    HeartmulaGenerationInput in;
    in.tags_tokens = tags;
    in.lyrics_tokens = lyrics;
    in.text_bos_id = 128000;
    in.text_eos_id = 128001;
    in.audio_eos_id = static_cast<int64_t>(vocab->audio_vocab);  // never reached: every run is full length
    in.empty_id = 0;
    in.max_frames = n;
    in.top_k = 1;
    in.cfg_scale = cfg_scale;
    auto s = Clock::now();
    auto f = generate_audio_frames(**model, tensor::Device::cpu(), in);
    double secs = std::chrono::duration<double>(Clock::now() - s).count();
    if (!f) {
      std::fputs(format_error_report(f.error()).c_str(), stderr);
      std::exit(1);
    }
    out = std::move(f).value();
    return secs;
  };
  std::vector<Frame> got;
  // The prefill and the first frame (pages of the file faulted in), then the run:
  // the difference is the frame loop alone.
  const double first_s = run(1, got);
  const double total_s = run(frames, got);
  const double frame_s = (total_s - first_s) / double(frames - 1);
  const double fps = frame_s > 0 ? 1.0 / frame_s : 0.0;

  const uint64_t peak = peak_rss_bytes();
  const double bandwidth = std::max(bandwidth_before, read_bandwidth());
  const uint64_t per_frame = weight_bytes_per_frame(**model);
  const double bound = bandwidth / double(per_frame);
  std::printf("threads=%zu\n", worker_pool().thread_count());
  std::printf("load_seconds=%.3f\n", load_s);
  std::printf("prefill_and_first_frame_seconds=%.3f\n", first_s);
  std::printf("frames=%llu\n", (unsigned long long)frames);
  std::printf("cfg_scale=%g\n", cfg_scale);
  std::printf("last_frame_code0=%lld\n", got.empty() ? -1LL : (long long)got.back()[0]);
  std::printf("frames_per_second=%.3f\n", fps);
  std::printf("weight_bytes_per_frame=%llu\n", (unsigned long long)per_frame);
  std::printf("read_bandwidth_bytes_per_second=%.0f\n", bandwidth);
  std::printf("bandwidth_bound_frames_per_second=%.3f\n", bound);
  std::printf("bandwidth_ratio=%.3f\n", bound > 0 ? fps / bound : 0.0);
  std::printf("peak_rss_bytes=%llu\n", (unsigned long long)peak);
  return 0;
}
