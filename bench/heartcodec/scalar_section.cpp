/*
 * Times the convolutional decoder on one window of random data and sets its speed against OpenBLAS
 * and, on request, PyTorch. run_scalar_section drives it: it builds a model with
 * random_scalar_model, uploads it if needed, keeps the best decode time, and then has window_gemms
 * restate the layers as matrix products. Those products give both the operation count and the
 * shapes that sgemm_seconds measures, so the two rates rest on the same work. OpenBLAS runs only
 * after the decode timings, with the worker pool's thread count, and is set back to one thread.
 */
#include "scalar_section.h"

#include <sys/resource.h>

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "heartcodec/scalar_model.h"
#include "heartcodec/scalar_stage.h"
#include "tensor/random.h"

namespace velkor::bench {

namespace {

using Clock = std::chrono::steady_clock;
using heartcodec::ScalarModel;
using tensor::Tensor;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

uint64_t peak_rss() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return uint64_t(ru.ru_maxrss) * 1024;
}

// One convolution as the product it is: [cout, cin · k] · [cin · k, batch · length].
struct ConvGemm {
  int64_t m, k, n;
};

Tensor random_tensor(tensor::Generator& gen, tensor::Shape shape, float scale) {
  Tensor t = tensor::random_normal(gen, shape, 0.0f, scale).value();
  return t;
}

}  // namespace

// Takes the layer sizes from a fresh model and replaces its weights layer by layer, so any
// configuration works without listing shapes here. The generator is the caller's and is advanced
// by every draw.
ScalarModel random_scalar_model(tensor::Generator& gen, const heartcodec::ScalarModelConfig& config) {
  ScalarModel m = ScalarModel::fresh(config).value();
  // The first tensor holds one magnitude per output channel and the second the full kernel. Weight
  // normalisation rescales each channel's kernel to its magnitude, so 0.5 sets the size of the
  // weights, whatever the scale of the second tensor.
  auto wn = [&](heartcodec::WNConv1d& c) {
    c = heartcodec::WNConv1d::from_tensors(random_tensor(gen, {c.out, 1, 1}, 0.5f),
                                           random_tensor(gen, {c.out, c.in, c.kernel}, 1.0f),
                                           random_tensor(gen, {c.out}, 0.01f), c.kernel, c.dilation, c.causal)
            .value();
  };
  wn(m.decoder_0);
  for (auto& b : m.blocks) {
    // A transposed convolution is laid out with input channels first, so the magnitudes are per
    // input channel, unlike in wn.
    auto& u = b.up_conv;
    u = heartcodec::WNConvTranspose1d::from_tensors(random_tensor(gen, {u.in, 1, 1}, 0.5f),
                                                    random_tensor(gen, {u.in, u.out, u.kernel}, 1.0f),
                                                    random_tensor(gen, {u.out}, 0.01f), u.kernel, u.stride, true)
            .value();
    for (auto& r : b.convs) {
      wn(r.conv1);
      wn(r.conv2);
    }
  }
  // This convolution has a plain weight with no magnitude to rescale it, so the small scale of
  // 0.05 is applied to the weight directly.
  auto& pc = m.decoder_6.conv;
  pc.weight = random_tensor(gen, {pc.channels, pc.channels, pc.kernel}, 0.05f);
  pc.bias = random_tensor(gen, {pc.channels}, 0.01f);
  wn(m.decoder_7);
  // Called once every weight above is in place, since later replacements would not be reflected in
  // what it prepares.
  if (auto s = m.prepare(); !s) std::fprintf(stderr, "prepare: %s\n", s.error().message().c_str());
  return m;
}

namespace {

// The products of one window, as the layers define them (the phase forms of
// the upsampling layers do less work than this).
std::vector<ConvGemm> window_gemms(const ScalarModel& m, int64_t batch, int64_t frames) {
  std::vector<ConvGemm> g;
  // The current length of the signal, which grows at every upsampling step. Each product must be
  // added at the length its layer sees, so the order of pushes and multiplications matters.
  int64_t l = frames;
  g.push_back({m.decoder_0.out, m.decoder_0.in * m.decoder_0.kernel, batch * l});
  for (const auto& b : m.blocks) {
    g.push_back({b.up_conv.out, b.up_conv.in * b.up_conv.kernel, batch * l});  // per input step
    l *= b.up_conv.stride;
    for (const auto& u : b.convs) {
      g.push_back({u.conv1.out, u.conv1.in * u.conv1.kernel, batch * l});
      g.push_back({u.conv2.out, u.conv2.in * u.conv2.kernel, batch * l});
    }
  }
  // After this l is the output length. A window of 744 frames that comes out at 1,428,480 samples
  // has been stretched 1,920 times in all.
  l *= m.decoder_6.upsample_factor;
  g.push_back({m.decoder_6.conv.channels, m.decoder_6.conv.channels * m.decoder_6.conv.kernel, batch * l});
  g.push_back({m.decoder_7.out, m.decoder_7.in * m.decoder_7.kernel, batch * l});
  return g;
}

double gemm_flops(const std::vector<ConvGemm>& g) {
  double f = 0;
  for (const ConvGemm& x : g) f += 2.0 * double(x.m) * double(x.k) * double(x.n);
  return f;
}

// OpenBLAS sgemm on the same shapes, all threads; the longest products are
// measured on a slice of their columns and scaled.
double sgemm_seconds(const std::vector<ConvGemm>& g, int threads) {
  openblas_set_num_threads(threads);
  double total = 0;
  for (const ConvGemm& x : g) {
    // At most 131,072 columns are measured, which bounds memory and time. For 2,856,960 columns
    // the time is scaled by about 21.8 below, so 0.01 s counts as 0.218 s.
    const int64_t n = std::min<int64_t>(x.n, 1 << 17);
    std::vector<float> a(size_t(x.m * x.k), 0.5f), b(size_t(x.k * n), 0.25f), y(size_t(x.m * n));
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(x.m), int(n), int(x.k), 1.0f, a.data(), int(x.k),
                b.data(), int(n), 0.0f, y.data(), int(n));
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
      auto t0 = Clock::now();
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(x.m), int(n), int(x.k), 1.0f, a.data(), int(x.k),
                  b.data(), int(n), 0.0f, y.data(), int(n));
      best = std::min(best, since(t0));
    }
    total += best * double(x.n) / double(n);
  }
  openblas_set_num_threads(1);
  return total;
}

}  // namespace

int run_scalar_section(bool torch, int repeats, const tensor::Device& device) {
  constexpr int64_t kBatch = 2, kFrames = 744;
  tensor::Generator gen(1234);
  auto t0 = Clock::now();
  ScalarModel model = random_scalar_model(gen, heartcodec::ScalarModelConfig::production());
  std::printf("scalar: model built in %.1f s\n", since(t0));
  Tensor window = random_tensor(gen, {kBatch, 128, kFrames}, 1.0f);
  // Model and window must be on the same device before decoding, and both uploads stay outside the
  // timed loop.
  if (!device.is_cpu()) {
    if (auto st = model.to_device(device); !st) {
      std::fprintf(stderr, "scalar: %s\n", st.error().message().c_str());
      return 1;
    }
    window = window.to(device).value();
  }
  const heartcodec::WindowGeometry g = heartcodec::window_geometry(kFrames);
  double best = 1e30;
  // Runs at least once even for a repeat count of zero or less, so best always holds a real time.
  // Keeping the minimum also drops a slower first run, such as one that builds device pipelines.
  for (int r = 0; r < std::max(repeats, 1); ++r) {
    auto t1 = Clock::now();
    auto cur = heartcodec::decode_scalar_window(model, window, g);
    if (!cur) {
      std::fprintf(stderr, "scalar: %s\n", cur.error().message().c_str());
      return 1;
    }
    // On a device the result is fetched so that the time includes finishing the work. On the CPU
    // that would only add a copy to the measurement.
    if (!device.is_cpu()) (void)cur->to_f32_vector();
    best = std::min(best, since(t1));
  }
  const std::vector<ConvGemm> gemms = window_gemms(model, kBatch, kFrames);
  const double flops = gemm_flops(gemms);
  const int threads = int(worker_pool().thread_count());
  // Both rates divide the same operation count, so gemm_ratio is simply sgemm seconds over ours: 3
  // s against 4 s gives 0.750.
  const double blas = flops / sgemm_seconds(gemms, threads) / 1e9;
  const double ours = flops / best / 1e9;
  std::printf("scalar: seconds_per_window=%.2f gflops=%.1f sgemm_gflops=%.1f gemm_ratio=%.3f\n", best, ours, blas,
              ours / blas);
  const uint64_t rss = peak_rss();
  if (torch) {
    // The script gets the same threads and number of repeats as the loop above.
    std::string cmd = std::string("/usr/bin/python3 '") + VELKOR_BENCH_DIR + "/torch_scalar_bench.py' --threads " +
                      std::to_string(threads) + " --repeats " + std::to_string(std::max(repeats, 1));
    FILE* p = popen(cmd.c_str(), "r");
    // Stays zero when the script cannot start or prints no "seconds=" line, and is then reported
    // as a failed run without changing the return value.
    double torch_seconds = 0;
    char line[256];
    while (p && std::fgets(line, sizeof line, p))
      if (std::strncmp(line, "seconds=", 8) == 0) torch_seconds = std::atof(line + 8);
    if (p) pclose(p);
    if (torch_seconds > 0)
      std::printf("scalar: torch_seconds=%.2f torch_ratio=%.3f\n", torch_seconds, torch_seconds / best);
    else
      std::printf("scalar: torch run failed\n");
  }
  std::printf("scalar: peak_rss_bytes=%llu\n", (unsigned long long)rss);
  return 0;
}

}  // namespace velkor::bench
