// Tensor kernel benchmarks. Every figure is printed beside its bound from the same
// run: the read bandwidth of this machine (memory-bound kernels) or plain
// multi-threaded OpenBLAS sgemm on the same shape (GEMMs). Conv figures are compared
// with PyTorch by torch_conv_bench.py.
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "bench/tensor/read_bandwidth.h"
#include "common/worker_pool.h"
#include "nn/decoder.h"
#include "tensor/conv.h"
#include "tensor/decode.h"
#include "tensor/decoder_step.h"
#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"
#if defined(VELKOR_HAVE_VULKAN)
#include "tensor/vulkan/backend.h"
#endif

namespace velkor::tensor {
namespace {

// The device the kernels run on (--backend cpu|vulkan; the CPU by default). On a
// queueing device every timed call waits for its work.
Device& bench_device() {
  static Device d;
  return d;
}
void bench_sync() {
  if (!bench_device().is_cpu()) bench_device().synchronize();
}

// A failed call ends its benchmark with the message: the figure of calls that did
// nothing would mislead.
template <typename R>
bool failed(benchmark::State& state, const R& r) {
  if (r) return false;
  state.SkipWithError(r.error().message().c_str());
  return true;
}

Tensor filled(DType t, const Shape& s, float value) { return *(*Tensor::full(t, s, value)).to(bench_device()); }

Tensor ramp(const Shape& s) {
  std::vector<float> v(static_cast<size_t>(s.numel()));
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(int(i % 97) - 48) * (1.0f / 64);
  return *(*Tensor::from_f32(s, v)).to(bench_device());
}

// ---- read bandwidth -------------------------------------------------------------------

// One probe for the whole run (bench/tensor/read_bandwidth.h), measured right
// after each memory-bound benchmark so that the figure and its bound see the same
// machine state (this machine is shared).
bench::ReadProbe& probe() {
  static bench::ReadProbe p;
  return p;
}

double measure_read_bandwidth() { return probe().best(3); }

void BM_ReadBandwidth(benchmark::State& state) {
  bench::ReadProbe& p = probe();
  for (auto _ : state) benchmark::DoNotOptimize(p.best(1));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bench::ReadProbe::kBytes));
  state.counters["threads"] = double(worker_pool().thread_count());
}
BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();

void set_bound(benchmark::State& state, double bytes) {
  double bw = measure_read_bandwidth();
  state.counters["read_GBps"] = bw / 1e9;
  state.counters["of_bandwidth"] =
      benchmark::Counter(bytes / bw, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- pool dispatch -----------------------------------------------------------------------

// One parallel region of `tasks` empty tasks: the fixed cost every kernel call pays.
void BM_PoolRun(benchmark::State& state) {
  size_t tasks = size_t(state.range(0));
  std::vector<size_t> sink(tasks * 16);  // one cache line per task: no sharing
  for (auto _ : state) worker_pool().run(tasks, [&](size_t i) { sink[i * 16] += i; });
  benchmark::DoNotOptimize(sink.data());
  state.counters["threads"] = double(worker_pool().thread_count());
}
BENCHMARK(BM_PoolRun)->Arg(15)->Arg(120)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- matrix-vector ----------------------------------------------------------------------

// Enough copies of a tensor to cycle through at least 512 MiB, so that no figure is
// helped by the 32 MiB last-level cache (a model reads each layer's weights once per step).
std::vector<Tensor> copies_beyond_cache(const Tensor& t) {
  size_t n = std::max<size_t>(1, (size_t(512) << 20) / std::max<size_t>(t.nbytes(), 1) + 1);
  std::vector<Tensor> out{t};
  for (size_t i = 1; i < n; ++i) out.push_back(*t.clone());
  return out;
}

// args: weight type (0 f32, 1 bf16, 2 f16), rows, out, in
void BM_Gemv(benchmark::State& state) {
  DType wt = std::array{DType::F32, DType::BF16, DType::F16}[size_t(state.range(0))];
  int64_t rows = state.range(1), out = state.range(2), in = state.range(3);
  std::vector<Tensor> ws = copies_beyond_cache(filled(wt, Shape{out, in}, 0.015625f));
  Tensor x = ramp(Shape{rows, in});
  Tensor y = *Tensor::empty(DType::F32, Shape{rows, out}, bench_device());
  probe();
  size_t next = 0;
  if (!bench_device().is_cpu()) {  // the device builds its pipelines on first use: not timed
    (void)linear_into(x, ws[0], WeightLayout::OutIn, 0, out, Tensor(), y);
    bench_sync();
  }
  for (auto _ : state) {
    auto s = linear_into(x, ws[next++ % ws.size()], WeightLayout::OutIn, 0, out, Tensor(), y);
    bench_sync();
    if (failed(state, s)) break;
    benchmark::DoNotOptimize(s);
  }
  double bytes = double(ws[0].nbytes());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  set_bound(state, bytes);
  state.SetLabel(std::string(dtype_name(wt)) + " [" + std::to_string(out) + ", " + std::to_string(in) + "] x" +
                 std::to_string(rows));
}
void gemv_args(benchmark::internal::Benchmark* b) {
  for (int t = 0; t < 3; ++t)
    for (int rows : {1, 2})
      for (auto [o, i] : {std::pair{8192, 3072}, std::pair{3072, 8192}, std::pair{2048, 8192}, std::pair{55030, 2048}})
        b->Args({t, rows, o, i});
}
BENCHMARK(BM_Gemv)->Apply(gemv_args)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The step-order product of decoders (tensor/decode.h): the same shapes, [out, in].
void BM_RowDot(benchmark::State& state) {
  DType wt = std::array{DType::F32, DType::BF16, DType::F16}[size_t(state.range(0))];
  int64_t rows = state.range(1), out = state.range(2), in = state.range(3);
  std::vector<Tensor> ws = copies_beyond_cache(filled(wt, Shape{out, in}, 0.015625f));
  Tensor x = ramp(Shape{rows, in});
  Tensor y = *Tensor::empty(DType::F32, Shape{rows, out}, bench_device());
  probe();
  size_t next = 0;
  if (!bench_device().is_cpu()) {
    (void)rowdot_into(x, ws[0], 0, out, Tensor(), y);
    bench_sync();
  }
  for (auto _ : state) {
    auto s = rowdot_into(x, ws[next++ % ws.size()], 0, out, Tensor(), y);
    bench_sync();
    if (failed(state, s)) break;
    benchmark::DoNotOptimize(s);
  }
  double bytes = double(ws[0].nbytes());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  set_bound(state, bytes);
  state.SetLabel(std::string(dtype_name(wt)) + " [" + std::to_string(out) + ", " + std::to_string(in) + "] x" +
                 std::to_string(rows));
}
BENCHMARK(BM_RowDot)->Apply(gemv_args)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The fused decoder step (tensor/decoder_step.h) on a Llama 3.2 1B shape with
// bf16 weights, 1 or 2 rows: the whole step's weights against the bandwidth.
void BM_DecoderStep(benchmark::State& state) {
  if (!has_decoder_step(bench_device())) {
    // Models compose the step from its operations there (velkor-llm-bench --backend times that).
    state.SkipWithError("no fused decoder step on this device");
    return;
  }
  const int64_t batch = state.range(0), layers = 16, d = 2048, heads = 32, kv = 8, hd = 64, hidden = 8192;
  const int64_t vocab = 55030, cap = 512;
  struct Layer {
    Tensor an, fn, wq, wk, wv, wo, g, u, dn, k, v;
  };
  std::vector<Layer> ls(static_cast<size_t>(layers));
  for (Layer& l : ls) {
    l.an = filled(DType::BF16, Shape{d}, 1.0f);
    l.fn = filled(DType::BF16, Shape{d}, 1.0f);
    l.wq = filled(DType::BF16, Shape{heads * hd, d}, 0.01f);
    l.wk = filled(DType::BF16, Shape{kv * hd, d}, 0.01f);
    l.wv = filled(DType::BF16, Shape{kv * hd, d}, 0.01f);
    l.wo = filled(DType::BF16, Shape{d, heads * hd}, 0.01f);
    l.g = filled(DType::BF16, Shape{hidden, d}, 0.01f);
    l.u = filled(DType::BF16, Shape{hidden, d}, 0.01f);
    l.dn = filled(DType::BF16, Shape{d, hidden}, 0.01f);
    l.k = *Tensor::zeros(DType::F32, Shape{batch, kv, cap, hd});
    l.v = *Tensor::zeros(DType::F32, Shape{batch, kv, cap, hd});
  }
  std::vector<DecoderStepLayer> sl(ls.size());
  uint64_t bytes = 0;
  for (size_t i = 0; i < ls.size(); ++i) {
    Layer& l = ls[i];
    sl[i].attn_norm = &l.an, sl[i].ffn_norm = &l.fn;
    sl[i].wq = &l.wq, sl[i].wk = &l.wk, sl[i].wv = &l.wv, sl[i].wo = &l.wo;
    sl[i].gate = &l.g, sl[i].up = &l.u, sl[i].down = &l.dn;
    for (Tensor* w : {&l.wq, &l.wk, &l.wv, &l.wo, &l.g, &l.u, &l.dn}) bytes += w->nbytes();
  }
  Tensor norm = filled(DType::BF16, Shape{d}, 1.0f);
  Tensor head = filled(DType::BF16, Shape{vocab, d}, 0.01f);
  bytes += head.nbytes();
  std::vector<float> inv(size_t(hd / 2), 0.01f);
  RotaryTables rt = *rotary_tables(inv, cap);
  Tensor x = filled(DType::F32, Shape{batch, d}, 0.1f);
  Tensor out = *Tensor::empty(DType::F32, Shape{batch, vocab});
  // Row b at batch index b of each layer's cache pair.
  std::vector<DecoderStepCache> caches(size_t(batch) * ls.size());
  for (int64_t b = 0; b < batch; ++b)
    for (size_t i = 0; i < ls.size(); ++i) caches[size_t(b) * ls.size() + i] = {&ls[i].k, &ls[i].v, b};
  std::vector<DecoderStepRow> rows(static_cast<size_t>(batch));
  for (int64_t b = 0; b < batch; ++b) rows[size_t(b)].caches = std::span(caches).subspan(size_t(b) * ls.size(), ls.size());
  const HeadRows all{0, vocab};
  DecoderStep st;
  st.rows = rows, st.d_model = d, st.n_heads = heads, st.n_kv_heads = kv, st.head_dim = hd, st.hidden = hidden;
  st.rotary = &rt, st.layers = sl, st.final_norm = &norm, st.head = &head, st.head_rows = std::span(&all, 1);
  st.x = &x, st.out = &out;
  probe();
  int64_t pos = 0;
  for (auto _ : state) {
    for (DecoderStepRow& r : rows) {
      r.position = pos % (cap - 1);
      r.slot = r.position;
      r.ring = RingAttention{0, r.position + 1, 0, 0.0f};
    }
    auto s = decoder_step(st);
    if (failed(state, s)) break;
    ++pos;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  set_bound(state, double(bytes));
  state.SetLabel("bf16 1B decoder x" + std::to_string(batch));
}
BENCHMARK(BM_DecoderStep)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same shape as a model runs it on any device: one new position per row
// through the shared decoder (the fused step where the device has one, else the
// step composed from its operations), caches sliding over 512 positions.
void BM_DecoderForward(benchmark::State& state) {
  const int64_t batch = state.range(0), cap = 512;
  nn::DecoderConfig c;
  c.d_model = 2048, c.n_layers = 16, c.n_heads = 32, c.n_kv_heads = 8, c.head_dim = 64, c.hidden = 8192;
  c.vocab = 55030, c.embedding = false;
  auto made = nn::make_decoder(c);
  if (failed(state, made)) return;
  nn::Decoder& d = *made;
  auto fill = [](nn::Linear& l) { l.weight = filled(DType::BF16, Shape{l.out, l.in}, 0.01f); };
  auto scale = [](nn::RmsNorm& n) { n.weight = filled(DType::BF16, Shape{n.width}, 1.0f); };
  for (nn::DecoderLayer& l : d.layers) {
    scale(l.attn_norm), scale(l.ffn_norm);
    for (nn::Linear* w : {&l.wq, &l.wk, &l.wv, &l.wo, &l.mlp.gate, &l.mlp.up, &l.mlp.down}) fill(*w);
  }
  scale(d.norm), fill(d.head);
  auto caches = nn::make_caches(d, batch, cap, true, bench_device());
  auto rotary = nn::Rotary::make(nn::rotary_inv_freq(c.head_dim, 500000.0f), 1 << 15, c.rotary_style, bench_device());
  if (failed(state, caches) || failed(state, rotary)) return;
  Tensor x = filled(DType::F32, Shape{batch, 1, c.d_model}, 0.1f);
  const uint64_t bytes = nn::decoder_step_bytes(d, c.vocab);
  // The device builds its pipelines on first use; positions past the tables restart the caches.
  auto step = [&]() -> Status {
    if ((*caches)[0].total() + 1 >= rotary->positions()) {
      VELKOR_TRY(fresh, nn::make_caches(d, batch, cap, true, bench_device()));
      *caches = std::move(fresh);
    }
    VELKOR_TRY(y, nn::decoder_forward(d, *caches, *rotary, x));
    (void)y;
    return ok();
  };
  if (failed(state, step())) return;
  bench_sync();
  probe();
  for (auto _ : state) {
    auto s = step();
    bench_sync();
    if (failed(state, s)) break;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  set_bound(state, double(bytes));
  state.SetLabel("bf16 1B decoder x" + std::to_string(batch));
}
BENCHMARK(BM_DecoderForward)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the weight [in, out] (x·W).
void BM_GemvInOut(benchmark::State& state) {
  DType wt = std::array{DType::F32, DType::BF16, DType::F16}[size_t(state.range(0))];
  int64_t rows = state.range(1), out = state.range(2), in = state.range(3);
  std::vector<Tensor> ws = copies_beyond_cache(filled(wt, Shape{in, out}, 0.015625f));
  Tensor x = ramp(Shape{rows, in});
  Tensor y = *Tensor::empty(DType::F32, Shape{rows, out}, bench_device());
  probe();
  size_t next = 0;
  if (!bench_device().is_cpu()) {
    (void)linear_into(x, ws[0], WeightLayout::InOut, 0, out, Tensor(), y);
    bench_sync();
  }
  for (auto _ : state) {
    auto s = linear_into(x, ws[next++ % ws.size()], WeightLayout::InOut, 0, out, Tensor(), y);
    bench_sync();
    if (failed(state, s)) break;
  }
  double bytes = double(ws[0].nbytes());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  set_bound(state, bytes);
  state.SetLabel(std::string(dtype_name(wt)) + " [" + std::to_string(in) + ", " + std::to_string(out) + "] x" +
                 std::to_string(rows));
}
void gemv_in_out_args(benchmark::internal::Benchmark* b) {
  for (int t : {1, 0, 2})
    for (int rows : {1, 2})
      for (auto [o, i] : {std::pair{8192, 2048}, std::pair{2048, 8192}}) b->Args({t, rows, o, i});
}
BENCHMARK(BM_GemvInOut)->Apply(gemv_in_out_args)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An in-place residual add on a decoder-sized activation: two reads and a write
// per element, against the read bandwidth.
void BM_AddInto(benchmark::State& state) {
  Tensor acc = filled(DType::F32, Shape{64, state.range(0)}, 1.0f);
  Tensor x = ramp(Shape{64, state.range(0)});
  probe();
  for (auto _ : state) {
    auto s = add_into(acc, x);
    bench_sync();
    if (failed(state, s)) break;
  }
  double bytes = 3.0 * double(x.nbytes());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  set_bound(state, bytes);
}
BENCHMARK(BM_AddInto)->Arg(714240)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- GEMM -------------------------------------------------------------------------------

double sgemm_seconds(int64_t batch, int64_t m, int64_t k, int64_t n) {
  // Plain OpenBLAS on its own threads (as many as the pool has), f32, x·Wᵀ.
  static std::map<std::vector<int64_t>, double> cache;
  auto key = std::vector<int64_t>{batch, m, k, n};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::vector<float> a(static_cast<size_t>(batch * m * k), 0.5f), w(static_cast<size_t>(n * k), 0.25f),
      c(static_cast<size_t>(batch * m * n));
  openblas_set_num_threads(int(worker_pool().thread_count()));
  double best = 1e30;
  for (int r = 0; r < 4; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t b = 0; b < batch; ++b)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(n), int(k), 1.0f, a.data() + b * m * k, int(k),
                  w.data(), int(k), 0.0f, c.data() + b * m * n, int(n));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  openblas_set_num_threads(1);
  // OpenBLAS's own threads keep spinning for a while after a call; let them settle
  // so that they do not compete with the figure measured next.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  cache[key] = best;
  return best;
}

// args: weight type (0 f32, 1 bf16), batch, m, k, n
void BM_Gemm(benchmark::State& state) {
  DType wt = state.range(0) == 0 ? DType::F32 : DType::BF16;
  int64_t batch = state.range(1), m = state.range(2), k = state.range(3), n = state.range(4);
  Tensor x = filled(DType::F32, Shape{batch, m, k}, 0.5f);
  Tensor w = filled(wt, Shape{n, k}, 0.25f);
  Tensor y = *Tensor::empty(DType::F32, Shape{batch, m, n}, bench_device());
  double base = sgemm_seconds(batch, m, k, n);
  if (!bench_device().is_cpu()) {
    (void)linear_into(x, w, WeightLayout::OutIn, 0, n, Tensor(), y);
    bench_sync();
  }
  for (auto _ : state) {
    auto s = linear_into(x, w, WeightLayout::OutIn, 0, n, Tensor(), y);
    bench_sync();
    if (failed(state, s)) break;
  }
  double flops = 2.0 * double(batch * m * k * n);
  state.counters["GFLOPs"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sgemm_GFLOPs"] = flops * 1e-9 / base;
  state.counters["of_sgemm"] =
      benchmark::Counter(base, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(dtype_name(wt)));
}
void gemm_args(benchmark::internal::Benchmark* b) {
  for (int t = 0; t < 2; ++t) {
    b->Args({t, 1, 744, 1536, 4096});
    b->Args({t, 1, 1488, 3072, 8192});
    b->Args({t, 2, 750, 2048, 6144});
  }
}
BENCHMARK(BM_Gemm)->Apply(gemm_args)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- convolution ------------------------------------------------------------------------

// args: channels, samples, dilation (kernel 7, same padding)
void BM_Conv1d(benchmark::State& state) {
  int64_t c = state.range(0), t = state.range(1), d = state.range(2);
  Tensor x = ramp(Shape{1, c, t});
  Tensor w = filled(DType::F32, Shape{c, c, 7}, 0.01f);
  Tensor b = filled(DType::F32, Shape{c}, 0.1f);
  Conv1dOptions o;
  o.dilation = d;
  o.padding = 3 * d;
  for (auto _ : state) {
    auto r = conv1d(x, w, b, o);
    bench_sync();
    if (failed(state, r)) break;
  }
  state.counters["GFLOPs"] =
      benchmark::Counter(2.0 * double(c * c * 7 * t) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Conv1d)
    ->Args({64, 1400000, 1})->Args({64, 1400000, 3})->Args({64, 1400000, 9})
    ->Args({256, 350000, 1})->Args({256, 350000, 9})
    ->Args({1024, 100000, 1})->Args({2048, 100000, 3})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// args: in channels, out channels, stride, input samples (kernel 2·stride, padding ceil(stride/2))
void BM_ConvTranspose1d(benchmark::State& state) {
  int64_t ci = state.range(0), co = state.range(1), s = state.range(2), t = state.range(3);
  Tensor x = ramp(Shape{1, ci, t});
  Tensor w = filled(DType::F32, Shape{ci, co, 2 * s}, 0.01f);
  Tensor b = filled(DType::F32, Shape{co}, 0.1f);
  ConvTranspose1dOptions o;
  o.stride = s;
  o.padding = (s + 1) / 2;
  for (auto _ : state) {
    auto r = conv_transpose1d(x, w, b, o);
    bench_sync();
    if (failed(state, r)) break;
  }
  state.counters["GFLOPs"] =
      benchmark::Counter(2.0 * double(ci * co * 2 * s * t) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConvTranspose1d)
    ->Args({1024, 512, 8, 12500})->Args({512, 256, 5, 25000})->Args({256, 128, 4, 175000})
    ->Args({128, 64, 2, 700000})->Args({64, 32, 10, 140000})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// ---- decode attention ---------------------------------------------------------------------

void BM_AttentionDecode(benchmark::State& state) {
  int64_t T = state.range(0);
  Tensor q = ramp(Shape{1, 32, 1, 64});
  // One cache pair per layer, read in turn as a decode step does.
  std::vector<Tensor> ks = copies_beyond_cache(ramp(Shape{1, 8, T, 64}));
  std::vector<Tensor> vs = copies_beyond_cache(ramp(Shape{1, 8, T, 64}));
  AttentionOptions o;
  o.kv_len = T;
  probe();
  size_t next = 0;
  if (!bench_device().is_cpu()) {
    (void)attention(q, ks[0], vs[0], o);
    bench_sync();
  }
  for (auto _ : state) {
    size_t i = next++ % ks.size();
    auto r = attention(q, ks[i], vs[i], o);
    bench_sync();
    if (failed(state, r)) break;
  }
  double bytes = double(ks[0].nbytes() + vs[0].nbytes());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  set_bound(state, bytes);
}
BENCHMARK(BM_AttentionDecode)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Causal prefill: s queries over s keys, 32 heads over 8 key-value heads, width 64.
void BM_AttentionPrefill(benchmark::State& state) {
  int64_t s = state.range(0);
  Tensor q = ramp(Shape{1, 32, s, 64});
  Tensor k = ramp(Shape{1, 8, s, 64});
  Tensor v = ramp(Shape{1, 8, s, 64});
  AttentionOptions o;
  o.causal = true;
  if (!bench_device().is_cpu()) {
    (void)attention(q, k, v, o);
    bench_sync();
  }
  for (auto _ : state) {
    auto r = attention(q, k, v, o);
    bench_sync();
    if (failed(state, r)) break;
  }
  // scores and weighted sum over the visible half
  state.counters["GFLOPs"] =
      benchmark::Counter(2.0 * 32 * double(s) * double(s) * 64 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AttentionPrefill)->Arg(744)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velkor::tensor

int main(int argc, char** argv) {
  // VELKOR_BENCH_THREADS sizes the pool (default: every core), to see the figures of a smaller machine.
  if (const char* t = std::getenv("VELKOR_BENCH_THREADS")) {
    if (!velkor::configure_worker_pool(size_t(std::strtoul(t, nullptr, 10))).has_value()) return 2;
  }
  // --backend cpu|vulkan (default cpu), taken out before the benchmark library's flags.
  std::string backend = "cpu";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--backend" && i + 1 < argc) {
      backend = argv[++i];
    } else if (a.rfind("--backend=", 0) == 0) {
      backend = a.substr(10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (backend == "vulkan") {
#if defined(VELKOR_HAVE_VULKAN)
    // VELKOR_BENCH_VULKAN_GPU_STYLE=1: the kernels' GPU forms even on the software
    // driver (storage-buffer weights), to compare the two.
    velkor::tensor::vulkan::Options vo;
    vo.gpu_style_kernels = std::getenv("VELKOR_BENCH_VULKAN_GPU_STYLE") != nullptr;
    auto dev = velkor::tensor::vulkan::create_vulkan_device(vo);
    if (!dev) {
      std::fprintf(stderr, "velkor-bench: %s\n", dev.error().message().c_str());
      return 1;
    }
    velkor::tensor::bench_device() = *dev;
#else
    std::fprintf(stderr, "velkor-bench: this build has no Vulkan backend\n");
    return 1;
#endif
  } else if (backend != "cpu") {
    std::fprintf(stderr, "velkor-bench: --backend must be cpu or vulkan\n");
    return 2;
  }
  benchmark::AddCustomContext("device", std::string(velkor::tensor::bench_device().name()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
#if defined(VELKOR_HAVE_VULKAN)
  // Operations the device handed to the host would make its figures meaningless: say so.
  for (const auto& [op, n] : velkor::tensor::vulkan::vulkan_fallbacks(velkor::tensor::bench_device()))
    std::fprintf(stderr, "host fallback: %s x%llu\n", op.c_str(), (unsigned long long)n);
#endif
  benchmark::Shutdown();
  return 0;
}
