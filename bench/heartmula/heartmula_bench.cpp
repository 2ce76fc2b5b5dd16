// velkor-heartmula-bench CHECKPOINT_DIR [--frames N] [--cfg-scale S] [--threads N]
//                        [--backend cpu|vulkan] [--tiny]
//
// Loads heartmula.bpk from the directory with the fixed configuration, generates
// N frames (greedy, so the run is the same every time) and prints the frame rate
// against the read bandwidth measured in the same run. --backend vulkan runs on
// the default Vulkan device (weights uploaded once). --tiny reads the tests' tiny
// checkpoint (tests/heartmula/heartmula_reference.py make DIR) with its sizes:
// the per-step cost of the loop's operations rather than of its weights.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/tensor/device_report.h"
#include "bench/tensor/read_bandwidth.h"
#include "common/worker_pool.h"
#include "heartmula/assets.h"
#include "heartmula/generate.h"
#include "heartmula/model.h"
#include "nn/decoder.h"
#include "shell/backend.h"
#include "tensor/device.h"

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
  std::fputs("usage: velkor-heartmula-bench CHECKPOINT_DIR [--frames N] [--cfg-scale S] [--threads N] "
             "[--backend cpu|vulkan] [--tiny]\n",
             stderr);
  return 2;
}

// The sizes of the tests' tiny checkpoint (tests/heartmula/tiny_model.h).
HeartmulaConfig tiny_config() {
  HeartmulaConfig c;
  c.hidden = 64;
  c.muq_width = 8;
  c.backbone = {2, 4, 2, 96};
  c.decoder = {2, 2, 1, 80};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string dir = argv[1];
  uint64_t frames = 64;
  float cfg_scale = 1.5f;
  std::string backend = "cpu";
  bool tiny = false;
  try {
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--tiny") {
        tiny = true;
        continue;
      }
      if (i + 1 >= argc) return usage();
      if (a == "--frames") frames = std::stoull(argv[++i]);
      else if (a == "--cfg-scale") cfg_scale = std::stof(argv[++i]);
      else if (a == "--backend") {
        backend = argv[++i];
        if (backend != "cpu" && backend != "vulkan") return usage();
      }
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

  // The device (the CPU unless --backend vulkan), set up as the program does.
  auto dev = shell::setup_backend_device(backend == "vulkan" ? shell::BackendKind::Vulkan : shell::BackendKind::Cpu);
  if (!dev) return std::fputs(format_error_report(dev.error()).c_str(), stderr), 1;
  const tensor::Device device = *dev;

  const double bandwidth_before = read_bandwidth();  // before the load: adds nothing to the peak
  const std::string path = dir + "/heartmula.bpk";
  auto t0 = Clock::now();
  auto listed = read_burnpack_snapshots(path);
  if (!listed) return std::fputs(format_error_report(listed.error()).c_str(), stderr), 1;
  auto shapes = materialize_tensors(path, *listed, {"text_embeddings.weight", "audio_head"});
  if (!shapes) return std::fputs(format_error_report(shapes.error()).c_str(), stderr), 1;
  auto vocab = read_heartmula_vocab_sizes(*shapes);
  if (!vocab) return std::fputs(format_error_report(vocab.error()).c_str(), stderr), 1;
  auto model = load_heartmula_model(path, device, vocab->text_vocab, vocab->audio_vocab, &*listed,
                                    tiny ? tiny_config() : heartmula_config());
  if (!model) return std::fputs(format_error_report(model.error()).c_str(), stderr), 1;
  listed->clear();
  device.synchronize();
  const double load_s = std::chrono::duration<double>(Clock::now() - t0).count();

  // A tag list and a short lyric's worth of Llama 3 ids (the tiny vocabulary: small ids).
  const std::vector<int64_t> tags = tiny ? std::vector<int64_t>{1, 5, 6, 2}
                                         : std::vector<int64_t>{128000, 27, 4681, 29, 79, 12571, 11, 57621, 524, 4681, 29};
  const std::vector<int64_t> lyrics =
      tiny ? std::vector<int64_t>{1, 7, 8, 9, 10, 11, 12, 2}
           : std::vector<int64_t>{128000, 58, 51178, 60, 198, 15339, 1917, 11, 433, 596, 264, 502, 1060, 0};
  const int64_t bos = tiny ? 1 : 128000, eos = tiny ? 2 : 128001;
  auto run = [&](uint64_t n, std::vector<Frame>& out) -> double {
    HeartmulaGenerationInput in;
    in.tags_tokens = tags;
    in.lyrics_tokens = lyrics;
    in.text_bos_id = bos;
    in.text_eos_id = eos;
    in.audio_eos_id = static_cast<int64_t>(vocab->audio_vocab);  // never reached: every run is full length
    in.empty_id = 0;
    in.max_frames = n;
    in.top_k = 1;
    in.cfg_scale = cfg_scale;
    auto s = Clock::now();
    auto f = generate_audio_frames(**model, device, in);
    double secs = std::chrono::duration<double>(Clock::now() - s).count();
    if (!f) {
      std::fputs(format_error_report(f.error()).c_str(), stderr);
      std::exit(1);
    }
    out = std::move(f).value();
    return secs;
  };
  std::vector<Frame> got;
  // A device builds its pipelines on first use: one untimed frame first.
  if (!device.is_cpu()) run(1, got);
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
  bench::print_device(device);
  std::printf("config=%s\n", tiny ? "tiny" : "full");
  std::printf("threads=%zu\n", worker_pool().thread_count());
  std::printf("load_seconds=%.3f\n", load_s);
  std::printf("prefill_and_first_frame_seconds=%.3f\n", first_s);
  std::printf("frames=%llu\n", (unsigned long long)frames);
  std::printf("cfg_scale=%g\n", cfg_scale);
  std::printf("last_frame_code0=%lld\n", got.empty() ? -1LL : (long long)got.back()[0]);
  std::printf("frames_per_second=%.3f\n", fps);
  // A frame is 8 codes: one backbone step and the decoder's 7 passes.
  std::printf("seconds_per_code=%.6f\n", frame_s / double(kCodebooks));
  std::printf("weight_bytes_per_frame=%llu\n", (unsigned long long)per_frame);
  std::printf("read_bandwidth_bytes_per_second=%.0f\n", bandwidth);
  std::printf("bandwidth_bound_frames_per_second=%.3f\n", bound);
  std::printf("bandwidth_ratio=%.3f\n", bound > 0 ? fps / bound : 0.0);
  std::printf("peak_rss_bytes=%llu\n", (unsigned long long)peak);
  bench::print_host_fallbacks(device);
  return 0;
}
