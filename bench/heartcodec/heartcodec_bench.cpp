// velkor-heartcodec-bench [--backend cpu|vulkan] [--steps N] [--no-torch] [--no-flow] [--no-scalar]
//
// The HeartCodec decoder at its real shapes on random weights, stage by stage, on
// the chosen device (default the CPU backend; a device's times end with a read-back).
//
// Flow stage: one window (744 latent frames, the two guidance rows as one batch,
// N Euler steps) through `inference_codes`; its GFLOP/s next to OpenBLAS sgemm on
// the estimator's own product shapes measured in the same run (gemm_ratio), and
// the same window through the PyTorch f32 implementation in torch_flow_bench.py
// (torch_ratio = torch seconds / ours).
#include <sys/resource.h>

#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "heartcodec/flow_records.h"
#include "heartcodec/flow_sampling.h"
#include "scalar_section.h"
#include "tensor/random.h"
#include "bench/tensor/device_report.h"
#include "shell/backend.h"

using namespace velkor;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A high-water mark that never falls: a reading taken late in the run still includes the largest
// earlier stage. Linux reports it in KiB.
uint64_t peak_rss_bytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return uint64_t(ru.ru_maxrss) * 1024;
}

// ---- flow stage ------------------------------------------------------------------------

struct Gemm {
  // One product [m, k] · [k, n], run count times in a pass. Equal products share an entry, so
  // sgemm_seconds measures them once.
  int64_t m, k, n, count;
};

// The products of one estimator pass over `rows` = batch · frames.
std::vector<Gemm> estimator_gemms(const heartcodec::FlowMatchingConfig& c, int64_t rows) {
  std::vector<Gemm> g;
  // Four kinds of product for n transformer blocks: one projection to queries, keys and values
  // together (3 * inner), one back to dim, two from dim to the hidden width, and one back again.
  // The attention products between frames are not here; attention_flops counts those.
  auto blocks = [&](int64_t dim, int64_t heads, int64_t hd, int64_t n) {
    int64_t inner = heads * hd, hid = heartcodec::mlp_hidden_dim(dim);
    g.push_back({rows, dim, 3 * inner, n});
    g.push_back({rows, inner, dim, n});
    g.push_back({rows, dim, hid, 2 * n});
    g.push_back({rows, hid, dim, n});
  };
  g.push_back({rows, 3 * c.input_dim(), c.dim1, 1});
  g.push_back({rows, c.dim1, c.dim1, 1});
  blocks(c.dim1, c.heads1, c.head_dim1, c.blocks1);
  // The second block group takes the estimator's input next to the output of the first group, so
  // its width is the sum of both.
  g.push_back({rows, 3 * (c.input_dim() + c.dim1), c.dim2, 1});
  g.push_back({rows, c.dim2, c.dim2, 1});
  blocks(c.dim2, c.heads2, c.head_dim2, c.blocks2);
  g.push_back({rows, 3 * c.dim2, c.latent_dim, 1});
  g.push_back({rows, c.latent_dim, c.latent_dim, 1});
  return g;
}

double gemm_flops(const std::vector<Gemm>& g) {
  double f = 0;
  // Each multiply-add counts as two operations: a 2 by 3 times 3 by 4 product run once is 2 * 2 *
  // 3 * 4 = 48. The factors become doubles before multiplying, so large shapes do not overflow an
  // integer.
  for (const Gemm& x : g) f += 2.0 * double(x.m) * double(x.k) * double(x.n) * double(x.count);
  return f;
}

// Q·Kᵀ and P·V of every head.
double attention_flops(const heartcodec::FlowMatchingConfig& c, int64_t batch, int64_t frames) {
  // For L frames a head multiplies [L, d] by [d, L] and then [L, L] by [L, d], each 2·L²·d
  // operations, which gives the 4 below. With 744 frames L² is 553,536, so a batch of 2 costs
  // 4,428,288 per unit of blocks · heads · head_dim.
  double l2 = double(frames) * double(frames);
  return 4.0 * double(batch) * l2 *
         (double(c.blocks1 * c.heads1 * c.head_dim1) + double(c.blocks2 * c.heads2 * c.head_dim2));
}

// OpenBLAS sgemm with its own threads on the same shapes: seconds for one pass.
double sgemm_seconds(const std::vector<Gemm>& g, int threads) {
  // The caller passes the worker pool's thread count, so both sides of gemm_ratio have the same
  // number of threads.
  openblas_set_num_threads(threads);
  double total = 0;
  for (const Gemm& x : g) {
    std::vector<float> a(size_t(x.m * x.k), 0.5f), b(size_t(x.k * x.n), 0.25f), y(size_t(x.m * x.n));
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(x.m), int(x.n), int(x.k), 1.0f, a.data(), int(x.k),
                b.data(), int(x.n), 0.0f, y.data(), int(x.n));  // warm
    // The untimed call above has already touched the buffers and started the threads. The best of
    // three is then multiplied by count: 0.01 s for a product used 24 times adds 0.24 s.
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
      auto t0 = Clock::now();
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(x.m), int(x.n), int(x.k), 1.0f, a.data(), int(x.k),
                  b.data(), int(x.n), 0.0f, y.data(), int(x.n));
      best = std::min(best, seconds_since(t0));
    }
    total += best * double(x.count);
  }
  // Leaves OpenBLAS on a single thread for whatever the process runs next.
  openblas_set_num_threads(1);
  return total;
}

// Times a single window, not the best of several. Returns 1 when building, folding, uploading or
// decoding fails; a failed torch run is only reported and still returns 0.
int run_flow(uint64_t steps, bool torch, const tensor::Device& device) {
  const auto config = heartcodec::FlowMatchingConfig::production();
  const int64_t frames = 744, batch = 2;
  // Declared outside the block below because they must outlive it. The model and its tensors are
  // released at the block's end, before the sgemm buffers are allocated and the torch process
  // starts.
  double flow_seconds = 0, flops = 0;
  {
    tensor::Generator gen(1);
    auto t0 = Clock::now();
    auto model = heartcodec::build_flow_matching(config, gen);
    if (!model) {
      std::fprintf(stderr, "build: %s\n", model.error().message().c_str());
      return 1;
    }
    if (auto st = heartcodec::fold_for_inference(*model); !st) {
      std::fprintf(stderr, "fold: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("flow: model built in %.1f s\n", seconds_since(t0));
    std::vector<int64_t> codes(8 * 372);
    // Spreads the codes over 0 to 8191: index 1 gives 6577, and index 2 gives 13,154 - 8192 =
    // 4962.
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = int64_t((i * 2654435761u) % 8192);
    auto code_t = tensor::Tensor::from_i64(tensor::Shape{1, 8, 372}, codes, device);
    auto initial = tensor::random_normal(gen, tensor::Shape{1, frames, 256});
    // The upload finishes before t1 is taken, so it does not count towards the window.
    if (!device.is_cpu()) {
      if (auto st = heartcodec::move_to_device(*model, device); !st) {
        std::fprintf(stderr, "upload: %s\n", st.error().message().c_str());
        return 1;
      }
      initial = initial->to(device);
    }
    auto t1 = Clock::now();
    auto x = heartcodec::inference_codes(*model, {*code_t}, *initial, uint64_t(frames), 0, steps, *initial);
    // Reading the result back makes a device complete its work before the clock is read. The error
    // check waits until after that, so the timed span holds only the window.
    if (x) (void)x->to_f32_vector();
    flow_seconds = seconds_since(t1);
    if (!x) {
      std::fprintf(stderr, "window: %s\n", x.error().message().c_str());
      return 1;
    }
    // The operation count has to follow the clamped steps, not the requested ones, or the GFLOP/s
    // would be scaled by steps that never ran.
    const uint64_t s = heartcodec::clamp_ode_steps(steps);
    flops = double(s) * (gemm_flops(estimator_gemms(config, batch * frames)) +
                         attention_flops(config, batch, frames));
  }
  const int threads = int(worker_pool().thread_count());
  const auto gemms = estimator_gemms(config, batch * frames);
  // One pass is enough here: this is a rate, so the number of steps cancels out. Attention is
  // counted in our figure but not in this one.
  const double blas_gflops = gemm_flops(gemms) / sgemm_seconds(gemms, threads) / 1e9;
  const double gflops = flops / flow_seconds / 1e9;
  // Read after the sgemm comparison, so the peak covers its buffers as well as the model. The
  // torch child is not part of it.
  const uint64_t rss = peak_rss_bytes();
  std::printf("flow: steps=%llu seconds_per_window=%.2f gflops=%.1f sgemm_gflops=%.1f gemm_ratio=%.3f\n",
              (unsigned long long)heartcodec::clamp_ode_steps(steps), flow_seconds, gflops, blas_gflops,
              gflops / blas_gflops);
  if (torch) {
    // The single quotes keep a directory with spaces as one shell argument. Steps and threads are
    // passed on so that the script runs the same amount of work.
    std::string cmd = std::string("/usr/bin/python3 '") + VELKOR_BENCH_DIR + "/torch_flow_bench.py' --steps " +
                      std::to_string(heartcodec::clamp_ode_steps(steps)) + " --threads " + std::to_string(threads);
    FILE* p = ::popen(cmd.c_str(), "r");
    double torch_seconds = 0;
    // The script's output is scanned for "seconds=", whose 8 characters are skipped before
    // parsing: "seconds=12.5" gives 12.5. If several lines match, the last one counts. Zero stands
    // for no result, which also covers a failed popen.
    char line[256];
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr)
      if (std::strncmp(line, "seconds=", 8) == 0) torch_seconds = std::atof(line + 8);
    if (p != nullptr) ::pclose(p);
    if (torch_seconds > 0)
      std::printf("flow: torch_seconds=%.2f torch_ratio=%.3f\n", torch_seconds, torch_seconds / flow_seconds);
    else
      std::printf("flow: torch run failed\n");
  }
  std::printf("flow: peak_rss_bytes=%llu\n", (unsigned long long)rss);
  return 0;
}

}  // namespace

// ---- scalar stage: scalar_section.cpp ------------------------------------------------

int main(int argc, char** argv) {
  uint64_t steps = 10;
  bool torch = true, flow = true, scalar = true;
  std::string backend = "cpu";
  // A value option in last place has no argument to take and ends in the usage message.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--backend" && i + 1 < argc) backend = argv[++i];
    else if (a == "--steps" && i + 1 < argc) steps = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--no-torch") torch = false;
    else if (a == "--no-flow") flow = false;
    else if (a == "--no-scalar") scalar = false;
    else {
      std::fprintf(stderr,
                   "usage: velkor-heartcodec-bench [--backend cpu|vulkan] [--steps N] [--no-torch] [--no-flow] "
                   "[--no-scalar]\n");
      return 2;
    }
  }
  if (backend != "cpu" && backend != "vulkan") {
    std::fprintf(stderr, "velkor-heartcodec-bench: unknown backend '%s'\n", backend.c_str());
    return 2;
  }
  // The device, set up as the program does.
  auto dev = shell::setup_backend_device(backend == "vulkan" ? shell::BackendKind::Vulkan : shell::BackendKind::Cpu);
  if (!dev) {
    std::fputs(format_error_report(dev.error()).c_str(), stderr);
    return 1;
  }
  const tensor::Device device = *dev;
  bench::print_device(device);
  std::printf("threads=%zu\n", worker_pool().thread_count());
  // The flow model is dropped before the scalar section builds its own.
  if (flow && run_flow(steps, torch, device) != 0) return 1;
  if (scalar && bench::run_scalar_section(torch, 3, device) != 0) return 1;
  // Printed after both sections, so it covers the fallbacks of either.
  bench::print_host_fallbacks(device);
  return 0;
}
