// velkor-acestep-bench MODEL_DIR: the compute-bound ACE-Step stages on a model set.
//
// Prints, for a 30-second request (750 latent frames):
//   dit_step_seconds= with gemm_ratio= (the time OpenBLAS sgemm needs for the same
//     products, on as many threads as the pool, over the measured time),
//   vae_decode_seconds= with gemm_ratio= (each convolution as its GEMM: output
//     length x (input channels · kernel) x output channels),
//   audio_stages_seconds= (conditions, context latents, 8 turbo steps, VAE),
//     all three stages over seeded weights in owned memory (not the fixture's zeros),
//   the planner's figures (bench/acestep_lm), and
//   whole_run_seconds= of one turbo request through the runner (WAV included) with
//     whole_run_phases: (seconds per progress phase) and peak_rss_bytes= against the
//     largest model's stored bytes + 2 GiB.
// --no-stages / --no-lm / --no-whole-run leave parts out; --whole-run-lm SIZE and
// --whole-run-ms N choose the whole run's planner and length; --vae-only [--vae-block N]...
// times the VAE decode alone at the given block lengths (--vae-random: over seeded
// weights in owned memory, with a hash of the audio's bits). --backend cpu|vulkan
// picks the device (printed as device=, with its host fallbacks at the end); seeded
// weights are the CPU's only.
// The model set needs the audio files (tests/tools/acestep writes a full-size one);
// another device than the CPU loads through the program's loader, so needs them all.
#include <cblas.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "acestep/condition.h"
#include "acestep/config.h"
#include "acestep/dit.h"
#include "acestep/files.h"
#include "acestep/fsq.h"
#include "acestep/generation.h"
#include "acestep/pipeline.h"
#include "acestep/runner.h"
#include "lm_bench.h"
#include "acestep/vae.h"
#include "bench/tensor/device_report.h"
#include "common/worker_pool.h"
#include "shell/backend.h"
#include "tensor/elementwise.h"
#include "tensor/tensor.h"
#include "weights/byte_source.h"
#include "weights/record.h"
#include "weights/tensor_convert.h"

// Sets OpenBLAS's own thread count. sgemm_seconds raises it to the pool size for its probe and
// puts it back to 1 before returning.
extern "C" void openblas_set_num_threads(int);

namespace {

using namespace velkor;
using namespace velkor::acestep;
using tensor::Shape;
using tensor::Tensor;

// Seconds on the steady clock. The absolute value has no meaning; the difference of two calls
// does, and changes to the wall clock do not disturb it.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// One product shape: m rows, k summed dimension, n output columns. count is how often that shape
// occurs in the pass being modelled, so a shape is timed once and multiplied.
struct Gemm {
  int64_t m, k, n, count;
};

// Best of three runs of plain multi-threaded sgemm, x·Wᵀ, per shape. Products of
// more than kMaxRows rows are timed on kMaxRows and scaled (the time is linear in
// the rows there), which keeps the probe's own memory small.
constexpr int64_t kMaxRows = 16384;

// Returns the seconds sgemm needs for the whole list. The first loop times each distinct shape,
// the second adds up best time x count, so repeated shapes cost no extra measuring.
double sgemm_seconds(const std::vector<Gemm>& gemms) {
  std::map<std::tuple<int64_t, int64_t, int64_t>, double> best;
  openblas_set_num_threads(int(worker_pool().thread_count()));
  // g is a copy because m is clamped below. The key is built before the clamp, so the summing loop
  // finds the entry again under the caller's original m.
  for (Gemm g : gemms) {
    auto key = std::make_tuple(g.m, g.k, g.n);
    if (best.count(key)) continue;
    // A product of 32768 rows, for example, is timed on 16384 and its result doubled; at or below
    // the limit the scale is 1.
    const double scale = g.m > kMaxRows ? double(g.m) / double(kMaxRows) : 1.0;
    g.m = std::min(g.m, kMaxRows);
    std::vector<float> a(size_t(g.m * g.k), 0.5f), w(size_t(g.n * g.k), 0.25f), c(size_t(g.m * g.n));
    double b = 1e30;
    for (int r = 0; r < 3; ++r) {
      double t0 = now();
      // W is stored as [n, k] and passed transposed, which is why its leading dimension is k and
      // not n. Beta 0 overwrites c, so the three runs do the same work.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(g.m), int(g.n), int(g.k), 1.0f, a.data(), int(g.k),
                  w.data(), int(g.k), 0.0f, c.data(), int(g.n));
      b = std::min(b, now() - t0);
    }
    best[key] = b * scale;
  }
  openblas_set_num_threads(1);
  // The pause comes after the last measurement, so it is not part of the returned total.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  double total = 0;
  for (const Gemm& g : gemms) total += best[std::make_tuple(g.m, g.k, g.n)] * double(g.count);
  return total;
}

// Lists the matrix products of one DiT step for t latent frames and l condition positions. The key
// and value projections of cross-attention have no entry: they belong to the cache, which
// bench_audio_stages builds before it starts timing steps.
std::vector<Gemm> dit_gemms(const AceStepConfig& c, int64_t t, int64_t l) {
  // Patches per sequence, rounded up: with a patch size of 2, 750 frames give 375 patches and 751
  // give 376.
  const int64_t s = (t + int64_t(c.patch_size) - 1) / int64_t(c.patch_size);
  // q and kv are total widths over all heads. They are kept apart from h and from each other
  // because heads x head_dim need not equal the hidden size, and there may be fewer key/value
  // heads than query heads.
  const int64_t h = int64_t(c.hidden_size), q = int64_t(c.num_attention_heads * c.head_dim);
  const int64_t kv = int64_t(c.num_key_value_heads * c.head_dim), i = int64_t(c.intermediate_size);
  const int64_t d = int64_t(c.head_dim), heads = int64_t(c.num_attention_heads), layers = int64_t(c.num_hidden_layers);
  return {
      {s, int64_t(c.in_channels * c.patch_size), h, 1},  // patching
      {s, h, q, 2 * layers},                               // self and cross q_proj
      {s, h, kv, 2 * layers},                              // self k_proj, v_proj
      {s, q, h, 2 * layers},                               // self and cross o_proj
      {s, h, i, 2 * layers},                               // gate_proj, up_proj
      {s, i, h, layers},                                   // down_proj
      {s, d, s, heads * layers},                           // self scores
      {s, s, d, heads * layers},                           // self values
      {s, d, l, heads * layers},                           // cross scores
      {s, l, d, heads * layers},                           // cross values
      {s, h, int64_t(c.audio_acoustic_hidden_dim * c.patch_size), 1},  // unpatching
  };
}

// Walks the decoder in execution order and carries the current length along, since each upsampling
// block makes the following convolutions longer. The order of the calls therefore matters.
std::vector<Gemm> vae_gemms(const OobleckDecoder& d, int64_t t) {
  std::vector<Gemm> g;
  auto conv = [&](const WnConv1d& c, int64_t len) { g.push_back({len, c.in_channels * c.kernel, c.out_channels, 1}); };
  int64_t len = t;
  conv(d.conv1, len);
  for (const auto& b : d.block) {
    // A transposed convolution is charged at its input length: each input step yields kernel x
    // out_channels values, which are then overlapped into the output. This entry must be pushed
    // before len is updated.
    g.push_back({len, b.conv_t1.in_channels, b.conv_t1.out_channels * b.conv_t1.kernel, 1});
    // Output length of a transposed convolution. With len 750, stride 2, padding 1 and kernel 4 it
    // is 749 * 2 - 2 + 4 = 1500.
    len = (len - 1) * b.conv_t1.stride - 2 * b.conv_t1.padding + b.conv_t1.kernel;
    for (const auto* u : {&b.res_unit1, &b.res_unit2, &b.res_unit3}) {
      conv(u->conv1, len);
      conv(u->conv2, len);
    }
  }
  conv(d.conv2, len);
  return g;
}

// Unwraps a result by moving its value out, or prints the error with its causes and ends the
// process with status 1. Because std::exit does not unwind the stack, local objects of the callers
// are not destroyed on that path.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    for (const auto& c : r.error().cause_messages()) std::fprintf(stderr, "  caused by: %s\n", c.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Current and peak resident bytes (Linux /proc; 0 elsewhere).
std::pair<long long, long long> rss_now() {
  long long cur = 0, peak = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      // sscanf returns 1 only on the line that holds the field, so cur is converted from kB to
      // bytes once and other lines leave it alone. "VmRSS: 2048 kB" becomes 2097152.
      if (std::sscanf(line, "VmRSS: %lld kB", &cur) == 1) cur *= 1024;
      if (std::sscanf(line, "VmHWM: %lld kB", &peak) == 1) peak *= 1024;
    }
    std::fclose(f);
  }
  return {cur, peak};
}

void print_rss(const char* stage) {
  auto [cur, peak] = rss_now();
  std::printf("rss_after_%s=%lld peak=%lld\n", stage, cur, peak);
  // Flushed at once so that the figure is already visible if a later, larger stage gets killed.
  std::fflush(stdout);
}

std::string cpu_model() {
  std::string model = "unknown";
  if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "model name", 10) == 0) {
        // The text starts two characters after the colon, past the separating space, and strcspn
        // stops it before the newline. The first match ends the loop, as the field is repeated for
        // each logical processor.
        const char* c = std::strchr(line, ':');
        if (c) model = std::string(c + 2, std::strcspn(c + 2, "\n"));
        break;
      }
    std::fclose(f);
  }
  return model;
}

Tensor random_tensor(const Shape& shape, uint64_t seed, const tensor::Device& device) {
  auto v = seeded_normal_noise(seed, uint64_t(shape.numel()));
  return must(Tensor::from_f32(shape, v, device), "tensor");
}

// The audio stages' models. The CPU loads them alone; another device goes through
// the program's loader (every weight moved to it once), keeping these parts.
struct AudioModels {
  AceStepConfig cfg;
  OobleckVaeConfig vcfg;
  AceStepCondition cond;
  AceStepDiT dit;
  OobleckDecoder vae;
  Tensor silence;
};

AudioModels load_audio_models(const std::string& dir, const tensor::Device& device) {
  if (!device.is_cpu()) {
    const auto files = must(resolve_acestep_model_files(dir, false, shell::AceStepLmSize::Lm0_6B), "model set");
    AceStepPipeline p = must(load_acestep_pipeline(files, device, [](std::string_view, std::string_view, float) {}),
                             "model set");
    return {std::move(p.dit_config), std::move(p.vae_config), std::move(p.condition),
            std::move(p.dit),        std::move(p.vae),        std::move(p.silence_latent)};
  }
  const AceStepConfig cfg = must(read_acestep_config(dir + "/dit_config.json"), "dit config");
  const OobleckVaeConfig vcfg = must(read_oobleck_vae_config(dir + "/vae_config.json"), "vae config");
  AceStepCondition cond = new_acestep_condition(cfg);
  if (auto loaded = load_acestep_condition_weights(cond, dir + "/acestep-condition.bpk"); !loaded) {
    std::fprintf(stderr, "condition: %s\n", loaded.error().message().c_str());
    std::exit(1);
  }
  AceStepDiT dit = must(load_acestep_dit(cfg, dir + "/acestep-dit.bpk"), "dit");
  OobleckDecoder vae = must(load_oobleck_decoder(vcfg, dir + "/acestep-vae.bpk"), "vae");
  auto silence_store = must(weights::WeightStore::open_burnpack(dir + "/silence_latent.bpk"), "silence latent");
  const weights::TensorSnapshot* snap = silence_store.find("silence_latent");
  if (!snap) std::fprintf(stderr, "no silence_latent tensor\n"), std::exit(1);
  Tensor silence = must(weights::to_tensor(must(snap->read(), "silence latent")), "silence latent");
  return {cfg, vcfg, std::move(cond), std::move(dit), std::move(vae), std::move(silence)};
}


// Resets the peak resident size (Linux: clear_refs 5), so each part reports its own.
void reset_peak_rss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Seeded values in owned memory for every folded VAE weight: a fixture's zero
// weights share one file range (cache-resident) and make every Snake argument 0.
// Each convolution's weight is scaled by 1/sqrt(fan-in) (a residual branch's last
// one by a further 0.3), so the signal keeps the order of magnitude of a trained
// decoder's rather than doubling its variance at every residual unit.
void randomize_vae(OobleckDecoder& d, uint64_t seed) {
  auto conv = [&](WnConv1d& c, double gain = 1.0) {
    const int64_t fan_in = c.transposed ? c.in_channels * c.kernel / c.stride : c.in_channels * c.kernel;
    c.weight = must(tensor::mul_scalar(random_tensor(c.weight.shape(), seed++, tensor::Device::cpu()), gain / std::sqrt(double(fan_in))), "w");
    if (c.has_bias) c.bias = must(tensor::mul_scalar(random_tensor(c.bias.shape(), seed++, tensor::Device::cpu()), 0.1), "bias");
  };
  auto snake = [&](Snake1d& s) {
    auto positive = [&](const Shape& shape) {
      auto v = seeded_normal_noise(seed++, uint64_t(shape.numel()));
      for (float& x : v) x = std::exp(0.25f * x);
      return must(Tensor::from_f32(shape, v), "snake");
    };
    s.exp_alpha = positive(s.exp_alpha.shape());
    s.exp_beta = positive(s.exp_beta.shape());
  };
  conv(d.conv1);
  for (auto& b : d.block) {
    snake(b.snake1);
    conv(b.conv_t1);
    for (auto* u : {&b.res_unit1, &b.res_unit2, &b.res_unit3}) {
      snake(u->snake1);
      conv(u->conv1);
      snake(u->snake2);
      conv(u->conv2, 0.3);
    }
  }
  snake(d.snake1);
  conv(d.conv2);
}

// Seeded values in owned memory for every parameter of a walk (a loaded model's
// records): matrices uniform with unit gain over their fan-in, biases near 0, norm
// weights near 1. Timed stages then read real, distinct memory and compute on
// values of a trained model's order rather than on a fixture's shared zero range.
void randomize_walk(weights::RecordWalk& walk, uint64_t seed) {
  for (const auto& p : walk.params()) {
    uint64_t n = 1;
    for (uint64_t d : p.spec.shape) n *= d;
    auto bytes = must(weights::allocate_bytes(size_t(n) * 4), "weights");
    float* v = reinterpret_cast<float*>(bytes.data);
    const bool vector = p.spec.shape.size() <= 1 || n == p.spec.shape.back();
    const double fan_in = p.spec.shape.empty() ? 1.0 : double(n) / double(p.spec.shape.front());
    const float scale = vector ? (p.field == "bias" ? 0.02f : 0.1f) : float(std::sqrt(3.0 / fan_in));
    const float offset = vector && p.field != "bias" ? 1.0f : 0.0f;
    const uint64_t s0 = seed++ * 0x9E3779B97F4A7C15ull;
    worker_pool().parallel_for(size_t(n), 1 << 16, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        uint64_t z = s0 + uint64_t(i) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 31)) * 0x94D049BB133111EBull;
        z ^= z >> 29;
        const float u = float(double(z >> 40) / double(uint64_t(1) << 24)) * 2.0f - 1.0f;
        v[i] = offset + scale * u;
      }
    });
    weights::TensorData data{weights::ElementType::F32, p.spec.shape, weights::into_tensor_bytes(std::move(bytes), size_t(n) * 4)};
    if (auto st = p.sink(std::move(data)); !st) {
      std::fprintf(stderr, "%s: %s\n", p.path.c_str(), st.error().message().c_str());
      std::exit(1);
    }
  }
}

// FNV-1a over the bits of an f32 tensor.
uint64_t bits_hash(const Tensor& t) {
  const auto* p = static_cast<const unsigned char*>(t.raw());
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size_t(t.numel()) * 4; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The VAE decode alone, on a seeded latent of 30 seconds (with --vae-random, over
// seeded weights in owned memory, and the hash of the audio's bits).
int bench_vae_only(const std::string& dir, int repeat, std::vector<int64_t> blocks, const tensor::Device& device,
                   bool random_weights) {
  const int64_t t = 750;
  const OobleckVaeConfig vcfg = must(read_oobleck_vae_config(dir + "/vae_config.json"), "vae config");
  const double l0 = now();
  OobleckDecoder vae = device.is_cpu() ? must(load_oobleck_decoder(vcfg, dir + "/acestep-vae.bpk"), "vae")
                                       : load_audio_models(dir, device).vae;
  std::printf("vae_load_seconds=%.4f\n", now() - l0);
  if (random_weights && device.is_cpu()) randomize_vae(vae, 100);
  reset_peak_rss();
  const Tensor latent = random_tensor(Shape{1, t, int64_t(vcfg.decoder_input_channels)}, 7, device);
  // Block lengths measured in turns, so each sees the same machine.
  if (blocks.empty()) blocks.push_back(kVaeTimeBlock);
  std::vector<double> best(blocks.size(), 1e30);
  for (int r = 0; r < repeat; ++r)
    for (size_t b = 0; b < blocks.size(); ++b) {
      const double v0 = now();
      const Tensor audio = must(vae_decode(vae, latent, blocks[b]), "vae");
      device.synchronize();
      best[b] = std::min(best[b], now() - v0);
      if (r == 0 && random_weights && device.is_cpu()) {
        const float* a = audio.data<float>();
        double sq = 0;
        for (int64_t i = 0; i < audio.numel(); ++i) sq += double(a[i]) * double(a[i]);
        std::printf("vae_block=%lld audio_bits_hash=%016llx audio_rms=%.4g\n", (long long)blocks[b],
                    (unsigned long long)bits_hash(audio), std::sqrt(sq / double(audio.numel())));
      }
    }
  const long long peak = rss_now().second;
  const double bound = sgemm_seconds(vae_gemms(vae, t));
  for (size_t b = 0; b < blocks.size(); ++b)
    std::printf("vae_block=%lld vae_decode_seconds=%.4f sgemm_seconds=%.4f gemm_ratio=%.3f\n", (long long)blocks[b],
                best[b], bound, bound / best[b]);
  std::printf("vae_peak_rss_bytes=%lld\n", peak);
  return 0;
}

int bench_audio_stages(const std::string& dir, int repeat, const tensor::Device& device) {
  const int64_t t = 750, lyric = 30, caption = 257;

  AudioModels models = load_audio_models(dir, device);
  if (device.is_cpu()) {
    weights::RecordWalk cw, dw;
    visit_acestep_condition(cw, models.cond);
    randomize_walk(cw, 1000);
    visit_acestep_dit(dw, models.dit);
    randomize_walk(dw, 2000);
    randomize_vae(models.vae, 100);
  }
  const AceStepConfig& cfg = models.cfg;
  const AceStepCondition& cond = models.cond;
  const AceStepDiT& dit = models.dit;
  const OobleckDecoder& vae = models.vae;
  const Tensor& silence = models.silence;

  reset_peak_rss();
  print_rss("load");
  const int64_t c = int64_t(cfg.audio_acoustic_hidden_dim), h = int64_t(cfg.hidden_size);
  const Tensor caption_hidden = random_tensor(Shape{1, caption, int64_t(cfg.text_hidden_dim)}, 1, device);
  const Tensor lyric_emb = random_tensor(Shape{1, lyric, int64_t(cfg.text_hidden_dim)}, 2, device);
  const Tensor lyric_mask = must(Tensor::full(tensor::DType::I64, Shape{1, lyric}, 1.0, device), "mask");
  const int64_t l = lyric + 1 + caption;

  // The audio stages of one turbo request, end to end.
  double audio_best = 1e30, dit_best = 1e30, vae_best = 1e30;
  for (int r = 0; r < repeat; ++r) {
    double t0 = now();
    const Tensor timbre = must(tile_latent(silence, 750), "timbre");
    const Tensor enc = must(encode_conditions(cond, caption_hidden, lyric_emb, lyric_mask, timbre), "conditions");
    const Tensor ctx = must(codes_to_context_latents(cond, silence, std::vector<uint32_t>(150, 1234), 30, t), "context");
    auto noise = seeded_normal_noise(42, uint64_t(t * c));
    Tensor x = must(Tensor::from_f32(Shape{1, t, c}, noise, device), "noise");
    const CrossAttentionCache cache = must(build_cross_attention_cache(dit, enc), "cache");
    if (r == 0) print_rss("conditions");
    const auto schedule = turbo_schedule();
    for (size_t i = 0; i < schedule.size(); ++i) {
      double s0 = now();
      Tensor v = must(dit_forward(dit, x, schedule[i], ctx, cache), "dit");
      device.synchronize();
      dit_best = std::min(dit_best, now() - s0);
      const float next = i + 1 < schedule.size() ? schedule[i + 1] : 0.0f;
      Tensor step = must(tensor::mul_scalar(v, double(schedule[i] - next)), "step");
      x = must(tensor::sub(x, step), "step");
    }
    if (r == 0) print_rss("dit");
    double v0 = now();
    const Tensor audio = must(vae_decode(vae, x), "vae");
    device.synchronize();
    vae_best = std::min(vae_best, now() - v0);
    audio_best = std::min(audio_best, now() - t0);
    if (r == 0) {
      std::printf("audio shape=%s\n", audio.shape().to_string().c_str());
      print_rss("vae");
    }
  }

  const long long audio_peak = rss_now().second;
  const double dit_bound = sgemm_seconds(dit_gemms(cfg, t, l));
  const double vae_bound = sgemm_seconds(vae_gemms(vae, t));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("threads=%zu hidden=%lld layers=%llu frames=%lld\n", worker_pool().thread_count(), (long long)h,
              (unsigned long long)cfg.num_hidden_layers, (long long)t);
  std::printf("dit_step_seconds=%.4f sgemm_seconds=%.4f gemm_ratio=%.3f\n", dit_best, dit_bound, dit_bound / dit_best);
  std::printf("vae_decode_seconds=%.4f sgemm_seconds=%.4f gemm_ratio=%.3f\n", vae_best, vae_bound,
              vae_bound / vae_best);
  std::printf("audio_stages_seconds=%.3f\n", audio_best);
  std::printf("audio_stages_peak_rss_bytes=%lld\n", audio_peak);
  (void)ru;
  return 0;
}

// The whole 30-second turbo request with the planner, through the runner as the
// command line runs it (loading, caption, conditions, planner, 8 DiT steps, VAE,
// WAV writer), with the seconds of each phase. The planner's own loading counts
// as "lm_loading".
void bench_whole_run(const std::string& dir, shell::AceStepLmSize lm_size, uint64_t length_ms,
                     shell::BackendKind backend, const tensor::Device& device) {
  ::unsetenv("VELKOR_ACESTEP_CODES");
  ::unsetenv("VELKOR_ACESTEP_NOCODES");
  // The heap the earlier parts freed goes back first, so the peak is the run's own.
  ::malloc_trim(0);
  reset_peak_rss();
  std::vector<std::pair<std::string, double>> phases;  // (phase, start time), in order
  auto progress = [&](std::string_view phase, std::string_view op, float) {
    std::string name(phase);
    if (phase == "loading" && op.substr(0, 3) == "lm ") name = "lm_loading";
    if (phases.empty() || phases.back().first != name) phases.emplace_back(name, now());
  };
  shell::GenerateRequest request;
  request.model = shell::ModelKind::AceStepTurbo;
  request.model_dir = dir;
  request.acestep_lm = lm_size;
  request.backend = backend;
  request.length = length_ms;
  request.decoder_seed = 42;
  request.prompt = "dreamy synth pop";
  char path[] = "/tmp/velkor-acestep-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return (void)std::printf("whole_run: no temporary file\n");
  ::close(fd);
  request.output_path = path;
  const double t0 = now();
  auto summary = acestep::run_acestep(request, device, progress,
                                      [](std::string_view, const std::vector<std::string>&) -> Result<std::string> {
                                        return fail("no downloads in the benchmark");
                                      });
  const double t1 = now();
  ::unlink(path);
  if (!summary) return (void)std::printf("whole_run: %s\n", summary.error().message().c_str());
  std::map<std::string, double> seconds;
  for (size_t i = 0; i < phases.size(); ++i)
    seconds[phases[i].first] += (i + 1 < phases.size() ? phases[i + 1].second : t1) - phases[i].second;
  std::printf("whole_run_seconds=%.3f frames=%llu\n", t1 - t0, (unsigned long long)summary->frames);
  std::printf("whole_run_phases:");
  for (const char* name : {"loading", "text-encoder", "condition", "lm_loading", "lm", "dit", "vae", "writer"})
    std::printf(" %s=%.3f", name, seconds.count(name) ? seconds[name] : 0.0);
  std::printf("\n");
  // The bound: the largest model file's tensors as stored, plus 2 GiB of working set.
  uint64_t largest = 0;
  if (auto files = resolve_acestep_model_files(dir, false, lm_size)) {
    for (const std::string* f : {&files->text_encoder_weights, &files->lm_weights, &files->condition_weights,
                                 &files->dit_weights, &files->vae_weights}) {
      auto store = weights::WeightStore::open_burnpack(*f);
      if (!store) continue;
      uint64_t bytes = 0;
      for (const auto& [name, t] : store->tensors()) bytes += t.end - t.begin;
      largest = std::max(largest, bytes);
    }
  }
  const long long peak = rss_now().second;
  const double bound = double(largest) + double(uint64_t(2) << 30);
  std::printf("peak_rss_bytes=%lld largest_model_bytes=%llu bound_bytes=%.0f rss_ratio=%.3f\n", peak,
              (unsigned long long)largest, bound, double(peak) / bound);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velkor-acestep-bench MODEL_DIR [--repeat N] [--no-stages] [--no-lm] [--no-whole-run] [--whole-run-lm 0.6B|1.7B|4B] [--whole-run-ms N] [--vae-only [--vae-random] [--vae-block N]...] [--backend cpu|vulkan]\n");
    return 2;
  }
  const std::string dir = argv[1];
  int repeat = 3;
  bool whole = true, stages = true, lm = true, vae_only = false, vae_random = false;
  std::vector<int64_t> vae_blocks;
  shell::AceStepLmSize whole_lm = shell::AceStepLmSize::Lm0_6B;
  uint64_t whole_ms = 30000;
  shell::BackendKind backend = shell::BackendKind::Cpu;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--backend" && i + 1 < argc) {
      const std::string b = argv[++i];
      if (b != "cpu" && b != "vulkan") return std::fprintf(stderr, "--backend must be cpu or vulkan\n"), 2;
      backend = b == "vulkan" ? shell::BackendKind::Vulkan : shell::BackendKind::Cpu;
    }
    if (std::string(argv[i]) == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    if (std::string(argv[i]) == "--no-whole-run") whole = false;
    if (std::string(argv[i]) == "--no-stages") stages = false;
    if (std::string(argv[i]) == "--no-lm") lm = false;
    if (std::string(argv[i]) == "--vae-only") vae_only = true;
    if (std::string(argv[i]) == "--vae-random") vae_random = true;
    if (std::string(argv[i]) == "--whole-run-ms" && i + 1 < argc) whole_ms = std::strtoull(argv[++i], nullptr, 10);
    if (std::string(argv[i]) == "--whole-run-lm" && i + 1 < argc) {
      const std::string size = argv[++i];
      whole_lm = size == "4B" ? shell::AceStepLmSize::Lm4B
                 : size == "1.7B" ? shell::AceStepLmSize::Lm1_7B
                                  : shell::AceStepLmSize::Lm0_6B;
    }
    if (std::string(argv[i]) == "--vae-block" && i + 1 < argc) vae_blocks.push_back(std::atoll(argv[++i]));
  }
  std::printf("cpu=%s\n", cpu_model().c_str());
  // The device, set up as the program does.
  const tensor::Device device = must(shell::setup_backend_device(backend), "device");
  velkor::bench::print_device(device);
  if (vae_only) {
    const int rc = bench_vae_only(dir, repeat, vae_blocks, device, vae_random);
    velkor::bench::print_host_fallbacks(device);
    return rc;
  }
  if (stages)
    if (int rc = bench_audio_stages(dir, repeat, device); rc != 0) return rc;
  device.release_cached_memory();
  auto files = resolve_acestep_model_files(dir, false, whole_lm);
  if (!files) {
    std::printf("whole_run: skipped (%s)\n", files.error().message().c_str());
    velkor::bench::print_host_fallbacks(device);
    return 0;
  }
  const std::pair<shell::AceStepLmSize, const char*> sizes[] = {
      {shell::AceStepLmSize::Lm0_6B, "0.6B"}, {shell::AceStepLmSize::Lm1_7B, "1.7B"}, {shell::AceStepLmSize::Lm4B, "4B"}};
  for (const auto& [size, text] : sizes) {
    if (!lm || !resolve_acestep_model_files(dir, false, size)) continue;
    auto f = acestep::bench::bench_lm_planner(dir, size, false, 64, 150, 2, device);
    device.release_cached_memory();
    if (f) acestep::bench::print_lm_figures(*f, text);
    else std::printf("lm %s: %s\n", text, f.error().message().c_str());
  }
  if (whole) bench_whole_run(dir, whole_lm, whole_ms, backend, device);
  velkor::bench::print_host_fallbacks(device);
  return 0;
}
