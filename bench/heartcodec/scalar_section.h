// The scalar stage's section of velkor-heartcodec-bench.
#pragma once

namespace velkor::bench {

// One standard window [2, 128, 744] through the ScalarModel at its real widths on
// random weights: seconds, GFLOP/s next to OpenBLAS sgemm on the layers' own
// product shapes (gemm_ratio), the same window through torch_scalar_bench.py
// (torch_ratio = torch seconds / ours) and peak_rss_bytes. Returns 0 on success.
int run_scalar_section(bool torch, int repeats);

}  // namespace velkor::bench
