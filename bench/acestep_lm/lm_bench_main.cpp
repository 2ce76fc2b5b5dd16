// velkor-acestep-lm-bench MODEL_DIR [--acestep-lm SIZE] [--sft] [--steps N] [--repeat N] [--backend cpu|vulkan]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/tensor/device_report.h"
#include "lm_bench.h"
#include "shell/backend.h"

// Returns 2 for a bad command line, 1 when the device or the bench fails, and 0 once every figure
// is printed. Both failures go to stderr, so stdout holds only results.
int main(int argc, char** argv) {
  using namespace velkor;
  auto usage = [] {
    std::fprintf(stderr, "usage: velkor-acestep-lm-bench MODEL_DIR [--acestep-lm 0.6B|1.7B|4B] [--sft] [--steps N] "
                         "[--repeat N] [--backend cpu|vulkan]\n");
    return 2;
  };
  if (argc < 2) return usage();
  shell::AceStepLmSize size = shell::AceStepLmSize::Lm0_6B;
  std::string size_text = "0.6B";
  bool sft = false;
  int steps = 64, repeat = 3;
  shell::BackendKind backend = shell::BackendKind::Cpu;
  // Starts at 2 because argv[1] is the model directory. An option that takes a value consumes the
  // next argument through ++i, and so needs one to follow it.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sft") sft = true;
    else if (a == "--acestep-lm" && i + 1 < argc) {
      size_text = argv[++i];
      size = size_text == "4B" ? shell::AceStepLmSize::Lm4B
             : size_text == "1.7B" ? shell::AceStepLmSize::Lm1_7B
                                   : shell::AceStepLmSize::Lm0_6B;
    } else if (a == "--steps" && i + 1 < argc) steps = std::atoi(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc) repeat = std::atoi(argv[++i]);
    else if (a == "--backend" && i + 1 < argc) {
      const std::string b = argv[++i];
      if (b == "vulkan") backend = shell::BackendKind::Vulkan;
      else if (b != "cpu") return usage();
    }
  }
  // The device (the CPU unless --backend vulkan), set up as the program does.
  auto device = shell::setup_backend_device(backend);
  if (!device) {
    std::fputs(format_error_report(device.error()).c_str(), stderr);
    return 1;
  }
  // Printed ahead of the bench, so the device is on record even when the bench fails.
  bench::print_device(*device);
  auto f = acestep::bench::bench_lm_planner(argv[1], size, sft, steps, 120, repeat, *device);
  if (!f) {
    std::fputs(format_error_report(f.error()).c_str(), stderr);
    return 1;
  }
  acestep::bench::print_lm_figures(*f, size_text);
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // The planner's own peak: the probe's buffer was resident through it.
  const long long peak = static_cast<long long>(ru.ru_maxrss) * 1024 - static_cast<long long>(f->probe_bytes);
  std::printf("peak_rss_bytes=%lld\n", peak);
  // Comes last, so that it covers what the bench ran on the device.
  bench::print_host_fallbacks(*device);
  return 0;
}
