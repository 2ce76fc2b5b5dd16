// velkor-heartcodec-device-bench [--backend cpu|vulkan] [--steps N] [--repeat N]
//
// Both HeartCodec stages at small widths on the chosen device, next to the same
// work on the CPU backend in the same run: the flow stage's window (744 latent
// frames, the two guidance rows as one batch, N Euler steps) and one scalar
// window [2, 128, 744] to 1,428,480 samples per channel. Prints the device's
// name, seconds per stage on each, their ratio, and the host fallbacks the device
// took. The production shapes are velkor-heartcodec-bench's.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "heartcodec/flow_records.h"
#include "heartcodec/flow_sampling.h"
#include "heartcodec/scalar_model.h"
#include "heartcodec/scalar_stage.h"
#include "scalar_section.h"
#include "tensor/random.h"
#include "bench/tensor/device_report.h"
#include "shell/backend.h"

using namespace velkor;
using Clock = std::chrono::steady_clock;
using tensor::Device;
using tensor::Shape;
using tensor::Tensor;

namespace {

// The steady clock never goes backwards, so a change of the system time cannot distort a
// measurement.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The high-water mark of the whole process, converted from the KiB that Linux reports. It never
// falls, so on a device run it covers the CPU stages, the upload and the device stages together.
uint64_t peak_rss_bytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return uint64_t(ru.ru_maxrss) * 1024;
}

// In both block groups heads times head_dim equals the group's width: 4 * 32 = 128 and 4 * 64 =
// 256. Fields not set here keep their defaults, and the input shapes in build() have to agree with
// them.
heartcodec::FlowMatchingConfig flow_config() {
  heartcodec::FlowMatchingConfig c;
  c.cond_dim = 64;
  c.codebook_dim = 8;
  c.codebook_size = 1024;
  c.dim1 = 128, c.blocks1 = 2, c.heads1 = 4, c.head_dim1 = 32;
  c.dim2 = 256, c.blocks2 = 1, c.heads2 = 4, c.head_dim2 = 64;
  return c;
}

heartcodec::ScalarModelConfig scalar_config() {
  heartcodec::ScalarModelConfig c;
  c.channels = {64, 32, 16, 16, 8, 8};
  return c;
}

// Both models travel with their inputs, so one value holds all that time_stages needs on one
// device, and the CPU and device runs work from the same numbers.
struct Stages {
  heartcodec::FlowMatching flow;
  heartcodec::ScalarModel scalar;
  Tensor codes, initial, window;
};

// Builds everything on the CPU. One generator with a fixed seed feeds the models and then the
// inputs, so adding or moving a draw changes the values of those after it. Folding happens here to
// keep it out of the timings.
Result<Stages> build() {
  tensor::Generator gen(1);
  Stages s;
  VELKOR_TRY(flow, heartcodec::build_flow_matching(flow_config(), gen));
  VELKOR_CHECK(heartcodec::fold_for_inference(flow));
  s.flow = std::move(flow);
  s.scalar = bench::random_scalar_model(gen, scalar_config());
  std::vector<int64_t> codes(8 * 372);
  // Spreads the codes over 0 to 1023, the range of the codebook_size of 1024 set in flow_config.
  // Index 1 gives 433, index 2 gives 866, and index 3 wraps to 275.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = int64_t((i * 2654435761u) % 1024);
  VELKOR_TRY(c, Tensor::from_i64(Shape{1, 8, 372}, codes));
  s.codes = c;
  VELKOR_TRY(init, tensor::random_normal(gen, Shape{1, 744, 256}));
  s.initial = init;
  VELKOR_TRY(w, tensor::random_normal(gen, Shape{2, 128, 744}));
  s.window = w;
  return s;
}

// Uploads a copy of the stages and leaves the caller's own as the CPU set. Both models and all
// three tensors have to move, since the stages combine them; the first failure ends the upload and
// is returned.
Result<Stages> moved(const Stages& s, const Device& d) {
  Stages m = s;
  VELKOR_CHECK(heartcodec::move_to_device(m.flow, d));
  VELKOR_CHECK(m.scalar.to_device(d));
  VELKOR_TRY(c, s.codes.to(d));
  VELKOR_TRY(i, s.initial.to(d));
  VELKOR_TRY(w, s.window.to(d));
  m.codes = c, m.initial = i, m.window = w;
  return m;
}

struct Seconds {
  // Starts far above any real time, so the first run always replaces it in std::min.
  double flow = 1e30, scalar = 1e30;
};

// The best of `repeat` runs of each stage; every run ends with a read-back.
Result<Seconds> time_stages(const Stages& s, uint64_t steps, int repeat) {
  Seconds best;
  const heartcodec::WindowGeometry g = heartcodec::window_geometry(744);
  for (int r = 0; r < repeat; ++r) {
    // The clock stops only after to_f32_vector has fetched the result, so work still queued on a
    // device counts towards the stage. The two stages keep separate minima, which may come from
    // different rounds.
    auto t0 = Clock::now();
    VELKOR_TRY(x, heartcodec::inference_codes(s.flow, {s.codes}, s.initial, 744, 0, steps, s.initial));
    (void)x.to_f32_vector();
    best.flow = std::min(best.flow, since(t0));
    auto t1 = Clock::now();
    VELKOR_TRY(y, heartcodec::decode_scalar_window(s.scalar, s.window, g));
    (void)y.to_f32_vector();
    best.scalar = std::min(best.scalar, since(t1));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string backend = "cpu";
  uint64_t steps = 2;
  int repeat = 2;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value fails the i + 1 check and falls through to the usage
    // message. The repeat count is raised to at least 1, otherwise no run would replace the 1e30
    // start values.
    if (a == "--backend" && i + 1 < argc) backend = argv[++i];
    else if (a == "--steps" && i + 1 < argc) steps = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: velkor-heartcodec-device-bench [--backend cpu|vulkan] [--steps N] [--repeat N]\n");
      return 2;
    }
  }
  if (backend != "cpu" && backend != "vulkan") {
    std::fprintf(stderr, "velkor-heartcodec-device-bench: unknown backend '%s'\n", backend.c_str());
    return 2;
  }
  // The device, set up as the program does.
  auto dev = shell::setup_backend_device(backend == "vulkan" ? shell::BackendKind::Vulkan : shell::BackendKind::Cpu);
  if (!dev) {
    std::fputs(format_error_report(dev.error()).c_str(), stderr);
    return 1;
  }
  const Device device = *dev;
  auto built = build();
  if (!built) {
    std::fprintf(stderr, "build: %s\n", built.error().message().c_str());
    return 1;
  }
  // The CPU is timed even when Vulkan was asked for, because its seconds are the divisor of
  // cpu_ratio.
  auto cpu = time_stages(*built, steps, repeat);
  if (!cpu) {
    std::fprintf(stderr, "cpu: %s\n", cpu.error().message().c_str());
    return 1;
  }
  bench::print_device(device);
  std::printf("cpu: flow_seconds_per_window=%.3f scalar_seconds_per_window=%.3f (steps=%llu)\n", cpu->flow,
              cpu->scalar, (unsigned long long)heartcodec::clamp_ode_steps(steps));
  if (!device.is_cpu()) {
    auto on = moved(*built, device);
    if (!on) {
      std::fprintf(stderr, "upload: %s\n", on.error().message().c_str());
      return 1;
    }
    // One untimed run compiles the pipelines.
    if (auto warm = time_stages(*on, 1, 1); !warm) {
      std::fprintf(stderr, "device: %s\n", warm.error().message().c_str());
      return 1;
    }
    // This dev holds seconds and hides the outer dev, which holds the device; the code below uses
    // the device through its own name.
    auto dev = time_stages(*on, steps, repeat);
    if (!dev) {
      std::fprintf(stderr, "device: %s\n", dev.error().message().c_str());
      return 1;
    }
    std::printf("%s: flow_seconds_per_window=%.3f scalar_seconds_per_window=%.3f\n", backend.c_str(), dev->flow,
                dev->scalar);
    // Below 1 the device is faster: 0.5 s against 2.0 s on the CPU prints 0.250.
    std::printf("cpu_ratio: flow=%.3f scalar=%.3f (device seconds / cpu seconds)\n", dev->flow / cpu->flow,
                dev->scalar / cpu->scalar);
    bench::print_host_fallbacks(device);
  }
  std::printf("peak_rss_bytes=%llu\n", (unsigned long long)peak_rss_bytes());
  return 0;
}
