/*
 * Runs tensor operations on the GPU through Vulkan and hands over to the host what the GPU code
 * declines. An operation turns its Tensor arguments into device views with d(), calls the function
 * of the same kind in ops.h, and wraps a successful result as a Tensor again. An empty or false
 * native result leads to the base class Backend, which does the work on the host, and the detour
 * is counted under the operation's name. The counters are the mutable state this class adds to its
 * shared Context, and a mutex guards them. Callers outside obtain a Device from
 * create_vulkan_device and read the context or the counters back through it.
 */
#include "tensor/vulkan/backend.h"

#include <mutex>

#include "tensor/vulkan/ops.h"

namespace velkor::tensor::vulkan {

namespace {

// A tensor-core buffer over one pool allocation.
class VkBuffer final : public tensor::Buffer {
 public:
  // The base class is initialised before alloc_, so alloc->size is read while the handle is still
  // intact; the move into alloc_ comes afterwards. The backend pointer passed up is what d() and
  // copy() later compare to tell whether a buffer belongs to this backend.
  VkBuffer(std::shared_ptr<Backend> backend, vulkan::Buffer alloc)
      : tensor::Buffer(std::move(backend), alloc->size, nullptr, true), alloc_(std::move(alloc)) {}
  const vulkan::Buffer& alloc() const { return alloc_; }

 private:
  vulkan::Buffer alloc_;
};

// Instances must be owned by a shared_ptr, because allocate and wrap call shared_from_this.
// Overrides call the Backend:: version by its qualified name; an unqualified call would dispatch
// back to the override and recurse.
class VulkanBackend final : public Backend {
 public:
  explicit VulkanBackend(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}

  Context& ctx() { return *ctx_; }
  // Returns a copy taken under the lock, so the caller can iterate over it while other threads go
  // on counting.
  std::map<std::string, uint64_t> fallbacks() {
    std::lock_guard lock(mu_);
    return fallbacks_;
  }

  std::string_view name() const override { return ctx_->device_name(); }
  DeviceKind kind() const override { return DeviceKind::Vulkan; }

  Result<std::shared_ptr<tensor::Buffer>> allocate(size_t bytes) override {
    VELKOR_TRY(a, ctx_->allocate(bytes));
    return std::shared_ptr<tensor::Buffer>(std::make_shared<VkBuffer>(shared_from_this(), a));
  }
  // The destination must be a buffer of this backend, since vk() casts without a check. The same
  // holds for the source in download.
  Status upload(tensor::Buffer& dst, size_t offset, const void* src, size_t bytes) override {
    return ctx_->upload(vk(dst), offset, src, bytes);
  }
  Status download(const tensor::Buffer& src, size_t offset, void* dst, size_t bytes) override {
    return ctx_->download(vk(src), offset, dst, bytes);
  }
  Status copy(tensor::Buffer& dst, size_t dst_offset, const tensor::Buffer& src, size_t src_offset,
              size_t bytes) override {
    // The source may come from another backend, and vk() would then cast it to the wrong type.
    // Such copies take the base class route; the native copy runs only when the source is ours.
    if (&src.backend() != this) return Backend::copy(dst, dst_offset, src, src_offset, bytes);
    return ctx_->copy(vk(src), src_offset, vk(dst), dst_offset, bytes);
  }
  Status fill_zero(tensor::Buffer& dst, size_t offset, size_t bytes) override {
    // Vulkan's buffer fill works on 32-bit words and needs offset and size to be multiples of 4.
    // Three f16 elements at offset 0 are 6 bytes, so they take the base class route; four elements
    // are 8 bytes and are filled on the device.
    if (offset % 4 == 0 && bytes % 4 == 0) return ctx_->fill(vk(dst), offset, bytes, 0u);
    return Backend::fill_zero(dst, offset, bytes);
  }
  void synchronize() override { (void)ctx_->synchronize(); }
  void release_cached_memory() override { (void)ctx_->release_cached_memory(); }
  // The same process-wide generator as the CPU: one stream, one seed.
  Generator& generator() override { return device_generator(); }
  // Operations this backend does not override run on the host too: counted as well.
  void host_run(std::string_view op) override {
    // A depth above zero means that an override on this thread has already counted the operation,
    // or chose not to count it, before entering the host path. At depth zero the operation came
    // straight from the base class and is counted here.
    if (Noted::depth() == 0) count(op);
  }

  // ---- operations ---------------------------------------------------------------------
#define VK_NATIVE(expr, fallback_name, fallback)  \
  do {                                            \
    auto _r = (expr);                             \
    if (_r.has_value()) return wrap(*_r);         \
    const auto _noted = note(fallback_name);      \
    return fallback;                              \
  } while (0)

  // The macro pastes its third argument after the native attempt, so Backend::binary is evaluated
  // only when the native result is empty, and while the guard from note() is alive. An empty
  // result does not say why: an unsupported case and invalid arguments both go to the host, which
  // either computes the result or words the error. The macro returns on both paths, so nothing
  // after it in a function runs.
  Result<Tensor> binary(BinaryOp op, const Tensor& a, const Tensor& b) override {
    VK_NATIVE(vulkan::binary(*ctx_, op, d(a), d(b)), "binary", Backend::binary(op, a, b));
  }
  Result<Tensor> binary_scalar(BinaryOp op, const Tensor& x, double s, bool first) override {
    VK_NATIVE(vulkan::binary_scalar(*ctx_, op, d(x), s, first), "binary_scalar",
              Backend::binary_scalar(op, x, s, first));
  }
  Result<Tensor> unary(UnaryOp op, const Tensor& x) override {
    VK_NATIVE(vulkan::unary(*ctx_, op, d(x)), "unary", Backend::unary(op, x));
  }
  Result<Tensor> compare(CompareOp op, const Tensor& a, const Tensor& b) override {
    VK_NATIVE(vulkan::compare(*ctx_, op, d(a), d(b)), "compare", Backend::compare(op, a, b));
  }
  Result<Tensor> compare_scalar(CompareOp op, const Tensor& x, double s) override {
    VK_NATIVE(vulkan::compare_scalar(*ctx_, op, d(x), s), "compare_scalar", Backend::compare_scalar(op, x, s));
  }
  Result<Tensor> where(const Tensor& c, const Tensor& a, const Tensor& b) override {
    VK_NATIVE(vulkan::where(*ctx_, d(c), d(a), d(b)), "where", Backend::where(c, a, b));
  }
  Result<Tensor> masked_fill(const Tensor& x, const Tensor& mask, double value) override {
    VK_NATIVE(vulkan::masked_fill(*ctx_, d(x), d(mask), value), "masked_fill", Backend::masked_fill(x, mask, value));
  }
  Result<Tensor> prelu(const Tensor& x, const Tensor& w, int axis) override {
    VK_NATIVE(vulkan::prelu(*ctx_, d(x), d(w), axis), "prelu", Backend::prelu(x, w, axis));
  }
  Result<Tensor> snake(const Tensor& x, const Tensor& a, const Tensor& b, int axis) override {
    VK_NATIVE(vulkan::snake(*ctx_, d(x), d(a), d(b), axis), "snake", Backend::snake(x, a, b, axis));
  }
  Result<Tensor> cast(const Tensor& x, DType t) override {
    VK_NATIVE(vulkan::cast(*ctx_, d(x), t), "cast", Backend::cast(x, t));
  }
  Status add_into(Tensor& dst, const Tensor& src) override {
    // The view refers to dst's own allocation, so the operation writes straight into dst and there
    // is no result to wrap. A read-only dst skips the device and leaves the answer to the base
    // class. The other operations with an output argument follow the same pattern.
    DTensor dd = d(dst);
    if (dst.writable() && vulkan::add_into(*ctx_, dd, d(src))) return ok();
    const auto noted = note("add_into");
    return Backend::add_into(dst, src);
  }

  Result<Tensor> linear(const Tensor& x, const Tensor& w, WeightLayout layout, const Tensor& bias) override {
    VK_NATIVE(vulkan::linear(*ctx_, d(x), d(w), layout, d(bias)), "linear", Backend::linear(x, w, layout, bias));
  }
  Result<Tensor> linear_rows(const Tensor& x, const Tensor& w, WeightLayout layout, int64_t r0, int64_t r1,
                             const Tensor& bias) override {
    VK_NATIVE(vulkan::linear_rows(*ctx_, d(x), d(w), layout, r0, r1, d(bias)), "linear_rows",
              Backend::linear_rows(x, w, layout, r0, r1, bias));
  }
  Status linear_into(const Tensor& x, const Tensor& w, WeightLayout layout, int64_t r0, int64_t r1,
                     const Tensor& bias, Tensor& out) override {
    DTensor o = d(out);
    if (out.writable() && vulkan::linear_into(*ctx_, d(x), d(w), layout, r0, r1, d(bias), o)) return ok();
    const auto noted = note("linear_into");
    return Backend::linear_into(x, w, layout, r0, r1, bias, out);
  }
  Result<Tensor> matmul(const Tensor& a, const Tensor& b, bool tb) override {
    VK_NATIVE(vulkan::matmul(*ctx_, d(a), d(b), tb), "matmul", Backend::matmul(a, b, tb));
  }

  Result<Tensor> embedding(const Tensor& table, const Tensor& ids, bool clamp) override {
    // The device cannot report a bad id: check the (few) ids on the host first.
    if (!clamp && ids.defined() && ids.numel() <= 65536 && table.defined() && table.rank() == 2) {
      // Reads the ids back to the host, which costs a transfer on each unclamped call; the limit
      // of 65536 ids bounds that cost. With a table of 1000 rows, ids 0 to 999 pass, while -1 or
      // 1000 goes to the host.
      std::vector<int64_t> v = ids.to_i64_vector();
      for (int64_t id : v)
        if (id < 0 || id >= table.dim(0)) {
          // Raises the depth without calling count, so the host run that reports the bad id leaves
          // the counters unchanged.
          const Noted error_only;  // the host's message for a bad id, not work moved off the device
          return Backend::embedding(table, ids, clamp);
        }
    } else if (!clamp) {
      // Reached without clamp when there are more than 65536 ids, when either tensor is undefined,
      // or when the table is not two-dimensional. The ids have not been checked, so the device is
      // not tried.
      const auto noted = note("embedding");
      return Backend::embedding(table, ids, clamp);
    }
    // From here either clamp is set or the ids were found to be in range.
    VK_NATIVE(vulkan::embedding(*ctx_, d(table), d(ids), clamp), "embedding", Backend::embedding(table, ids, clamp));
  }
  Result<Tensor> rms_norm(const Tensor& x, const Tensor& w, float eps) override {
    VK_NATIVE(vulkan::rms_norm(*ctx_, d(x), d(w), eps), "rms_norm", Backend::rms_norm(x, w, eps));
  }
  Result<Tensor> layer_norm(const Tensor& x, const Tensor& w, const Tensor& b, float eps) override {
    VK_NATIVE(vulkan::layer_norm(*ctx_, d(x), d(w), d(b), eps), "layer_norm", Backend::layer_norm(x, w, b, eps));
  }
  Result<Tensor> softmax(const Tensor& x) override {
    VK_NATIVE(vulkan::softmax(*ctx_, d(x)), "softmax", Backend::softmax(x));
  }
  Result<Tensor> log_softmax(const Tensor& x) override {
    VK_NATIVE(vulkan::log_softmax(*ctx_, d(x)), "log_softmax", Backend::log_softmax(x));
  }
  Result<Tensor> rotary(const Tensor& x, const RotaryTables& t, int64_t start, RotaryStyle style,
                        int seq_axis) override {
    // The tables are passed by position, cosine first and sine second.
    DRotaryTables dt{d(t.cos), d(t.sin)};
    // Both tables must live on this very backend object, not merely on a Vulkan device; another
    // instance has its own context. If either is elsewhere, the host does the whole rotation.
    if (t.cos.device().backend_ptr().get() == this && t.sin.device().backend_ptr().get() == this) {
      auto r = vulkan::rotary(*ctx_, d(x), dt, start, style, seq_axis);
      if (r) return wrap(*r);
    }
    const auto noted = note("rotary");
    return Backend::rotary(x, t, start, style, seq_axis);
  }
  Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& o) override {
    DAttentionOptions dopt{o.scale, o.causal, o.window, o.kv_len, o.q_offset, d(o.mask), o.lookahead};
    // d() returns the same undefined view for a mask that is absent and for one stored on another
    // device. Without this test the device could not tell them apart and might compute attention
    // with the mask left out. A mask held elsewhere therefore sends the call to the host.
    if (!o.mask.defined() || o.mask.device().backend_ptr().get() == this) {
      auto r = vulkan::attention(*ctx_, d(q), d(k), d(v), dopt);
      if (r) return wrap(*r);
    }
    const auto noted = note("attention");
    return Backend::attention(q, k, v, o);
  }

  Result<Tensor> permute(const Tensor& x, std::span<const int> perm) override {
    VK_NATIVE(vulkan::permute(*ctx_, d(x), perm), "permute", Backend::permute(x, perm));
  }
  Result<Tensor> slice(const Tensor& x, int axis, int64_t s, int64_t e, int64_t step) override {
    VK_NATIVE(vulkan::slice(*ctx_, d(x), axis, s, e, step), "slice", Backend::slice(x, axis, s, e, step));
  }
  Result<Tensor> concat(std::span<const Tensor> parts, int axis) override {
    std::vector<DTensor> ds;
    // Views keep the order of parts. A part from another device becomes an undefined view, so one
    // such part moves the whole concatenation to the host.
    for (auto& p : parts) ds.push_back(d(p));
    VK_NATIVE(vulkan::concat(*ctx_, ds, axis), "concat", Backend::concat(parts, axis));
  }
  Result<Tensor> repeat(const Tensor& x, int axis, int64_t times) override {
    VK_NATIVE(vulkan::repeat(*ctx_, d(x), axis, times), "repeat", Backend::repeat(x, axis, times));
  }
  Result<Tensor> pad(const Tensor& x, int axis, int64_t before, int64_t after, double value) override {
    VK_NATIVE(vulkan::pad(*ctx_, d(x), axis, before, after, value), "pad", Backend::pad(x, axis, before, after, value));
  }
  Result<Tensor> repeat_interleave(const Tensor& x, int axis, int64_t times) override {
    VK_NATIVE(vulkan::repeat_interleave(*ctx_, d(x), axis, times), "repeat_interleave",
              Backend::repeat_interleave(x, axis, times));
  }
  Result<Tensor> index_select(const Tensor& x, int axis, const Tensor& index, bool clamp) override {
    // With clamp set, out-of-range indices are legal and need no check, so the index is not read
    // back. The macro returns in either case, so the code below handles only unclamped calls.
    if (clamp) {
      VK_NATIVE(vulkan::index_select(*ctx_, d(x), axis, d(index), clamp), "index_select",
                Backend::index_select(x, axis, index, clamp));
    }
    // As for embedding: a few indices are checked on the host (the CPU reports a
    // bad one); valid indices are unchanged by the clamp.
    if (x.defined() && index.defined() && index.rank() == 1 && index.numel() <= 65536 && x.rank() >= 1 &&
        axis >= -x.rank() && axis < x.rank()) {
      // The axis was checked against the rank first, because indexing a shape outside its rank is
      // undefined. For rank 3, axis -1 becomes 2 and the bound is the size of the last dimension.
      const int64_t dim = x.dim(axis < 0 ? axis + x.rank() : axis);
      bool valid = true;
      // An empty index leaves valid true, so it still goes to the device.
      for (int64_t i : index.to_i64_vector()) valid = valid && i >= 0 && i < dim;
      if (valid)
        VK_NATIVE(vulkan::index_select(*ctx_, d(x), axis, d(index), true), "index_select",
                  Backend::index_select(x, axis, index, clamp));
    }
    // Reached when an index is out of range, when there are more than 65536 of them, or when the
    // tensors or axis fail the test above. Unlike in embedding, a bad index is counted as a
    // fallback here.
    const auto noted = note("index_select");
    return Backend::index_select(x, axis, index, clamp);
  }
  Status assign_slice(Tensor& dst, int axis, int64_t start, const Tensor& src) override {
    DTensor dd = d(dst);
    if (dst.writable() && vulkan::assign_slice(*ctx_, dd, axis, start, d(src))) return ok();
    const auto noted = note("assign_slice");
    return Backend::assign_slice(dst, axis, start, src);
  }
  Status move_slice(Tensor& dst, int axis, int64_t from, int64_t to, int64_t length) override {
    DTensor dd = d(dst);
    if (dst.writable()) {
      // Takes the source range as a separate view, then assigns it at the new position. The end is
      // exclusive: from 4 with length 3 reads positions 4, 5 and 6. If either step fails, the base
      // class performs the whole move.
      auto part = vulkan::slice(*ctx_, dd, axis, from, from + length);
      if (part && vulkan::assign_slice(*ctx_, dd, axis, to, *part)) return ok();
    }
    const auto noted = note("move_slice");
    return Backend::move_slice(dst, axis, from, to, length);
  }

  Result<Tensor> reduce_last(ReduceOp op, const Tensor& x) override {
    VK_NATIVE(vulkan::reduce_last(*ctx_, op, d(x)), "reduce_last", Backend::reduce_last(op, x));
  }
  Result<Tensor> argmax_last(const Tensor& x) override {
    VK_NATIVE(vulkan::argmax_last(*ctx_, d(x)), "argmax_last", Backend::argmax_last(x));
  }
  Result<ValuesIndices> topk(const Tensor& x, int64_t k) override {
    // Two tensors come back, which the macro cannot wrap, so the native attempt, the note and the
    // fallback are written out. sort_descending does the same.
    auto r = vulkan::topk(*ctx_, d(x), k);
    if (r) return ValuesIndices{wrap(r->values), wrap(r->indices)};
    const auto noted = note("topk");
    return Backend::topk(x, k);
  }
  Result<ValuesIndices> sort_descending(const Tensor& x) override {
    auto r = vulkan::sort_descending(*ctx_, d(x));
    if (r) return ValuesIndices{wrap(r->values), wrap(r->indices)};
    const auto noted = note("sort_descending");
    return Backend::sort_descending(x);
  }

  Result<Tensor> conv1d(const Tensor& x, const Tensor& w, const Tensor& b, const Conv1dOptions& o) override {
    VK_NATIVE(vulkan::conv1d(*ctx_, d(x), d(w), d(b), o), "conv1d", Backend::conv1d(x, w, b, o));
  }
  // The fused form as the device's own snake, convolution and addition (one
  // dispatch each): the blocks change only the CPU's summation, so they are not
  // needed here, and the sums round as the device's do.
  Result<Tensor> snake_conv1d(const Tensor& x, const Tensor& a, const Tensor& be, const Tensor& w, const Tensor& b,
                              const Tensor& r, const Conv1dOptions& o, int64_t block) override {
    // The snake step below runs on axis 1, which is the channel axis only when channels do not
    // come last.
    if (o.channels_last) return fail("snake_conv1d: channels-last input is not supported");
    Tensor in = x;
    // An undefined a means there is no activation: the input goes to the convolution as it is, and
    // be is not looked at.
    if (a.defined()) {
      VELKOR_TRY(s, snake(x, a, be, 1));
      in = std::move(s);
    }
    // This and the snake call go through the class's own overrides, so each part can fall back
    // separately and is counted as snake, conv1d or add_into, not as snake_conv1d.
    VELKOR_TRY(y, conv1d(in, w, b, o));
    if (!r.defined()) return y;
    // The shape must be equal, not just broadcastable, because the residual is added in place to
    // y. An output of [1, 64, 100] refuses a residual of [1, 64, 1].
    if (r.dtype() != DType::F32 || r.shape() != y.shape())
      return fail("snake_conv1d: residual {} does not match the output {}", r.shape().to_string(), y.shape().to_string());
    VELKOR_CHECK(add_into(y, r));
    return y;
  }
  Status snake_conv1d_into(const Tensor& x, const Tensor& a, const Tensor& be, const Tensor& w, const Tensor& b,
                           const Tensor& r, const Conv1dOptions& o, int64_t block, Tensor& out) override {
    // The whole result first, so that `out` may be the input itself.
    VELKOR_TRY(y, snake_conv1d(x, a, be, w, b, r, o, block));
    // The expected shape is taken from y, so out can only be checked once the result has been
    // computed. When the check fails, out has not been touched.
    if (!out.defined() || out.dtype() != DType::F32 || out.shape() != y.shape() || !out.writable())
      return fail("snake_conv1d: output must be a writable f32 tensor of shape {}", y.shape().to_string());
    return copy(*out.buffer(), out.byte_offset(), *y.buffer(), y.byte_offset(), y.nbytes());
  }
  Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& w, const Tensor& b,
                                  const ConvTranspose1dOptions& o) override {
    VK_NATIVE(vulkan::conv_transpose1d(*ctx_, d(x), d(w), d(b), o), "conv_transpose1d",
              Backend::conv_transpose1d(x, w, b, o));
  }
  Status rowdot_into(const Tensor& x, const Tensor& w, int64_t r0, int64_t r1, const Tensor& bias,
                     Tensor& out) override {
    DTensor o = d(out);
    if (out.writable() && vulkan::rowdot_into(*ctx_, d(x), d(w), r0, r1, d(bias), o)) return ok();
    const auto noted = note("rowdot_into");
    return Backend::rowdot_into(x, w, r0, r1, bias, out);
  }
  Result<Tensor> rms_norm_sequential(const Tensor& x, const Tensor& w, float eps) override {
    VK_NATIVE(vulkan::rms_norm_sequential(*ctx_, d(x), d(w), eps), "rms_norm_sequential",
              Backend::rms_norm_sequential(x, w, eps));
  }
  Result<Tensor> swiglu(const Tensor& g, const Tensor& u) override {
    VK_NATIVE(vulkan::swiglu(*ctx_, d(g), d(u)), "swiglu", Backend::swiglu(g, u));
  }
  Result<Tensor> ring_attention(const Tensor& q, const Tensor& k, const Tensor& v, const RingAttention& ring) override {
    VK_NATIVE(vulkan::ring_attention(*ctx_, d(q), d(k), d(v), ring), "ring_attention",
              Backend::ring_attention(q, k, v, ring));
  }
  // Host-only so far: counted, so a run sees what still leaves the device.
  Result<Tensor> logical_and(const Tensor& a, const Tensor& b) override {
    const auto noted = note("logical_and");
    return Backend::logical_and(a, b);
  }
  Result<Tensor> logical_not(const Tensor& x) override {
    const auto noted = note("logical_not");
    return Backend::logical_not(x);
  }
  Result<Tensor> masked_select(const Tensor& x, const Tensor& mask) override {
    const auto noted = note("masked_select");
    return Backend::masked_select(x, mask);
  }
  Result<Tensor> gather(const Tensor& x, int axis, const Tensor& index, bool clamp) override {
    const auto noted = note("gather");
    return Backend::gather(x, axis, index, clamp);
  }
  Result<Tensor> cumsum_last(const Tensor& x) override {
    const auto noted = note("cumsum_last");
    return Backend::cumsum_last(x);
  }
  Result<Tensor> weight_norm(const Tensor& v, const Tensor& g, int axis) override {
    const auto noted = note("weight_norm");
    return Backend::weight_norm(v, g, axis);
  }
#undef VK_NATIVE

 private:
  // The cast is unchecked, so b must be a VkBuffer. d() makes sure of this by comparing backends
  // first; direct callers must do so themselves.
  static const vulkan::Buffer& vk(const tensor::Buffer& b) { return static_cast<const VkBuffer&>(b).alloc(); }

  // The device view of a tensor of this device (undefined stays undefined; a
  // tensor of another device gives an undefined view, which every op rejects).
  DTensor d(const Tensor& t) const {
    if (!t.defined() || t.buffer() == nullptr || &t.buffer()->backend() != this) return DTensor{};
    return DTensor{vk(*t.buffer()), t.byte_offset(), t.dtype(), t.shape()};
  }
  // Puts a new VkBuffer around the handle the operation returned and keeps the view's byte offset,
  // so a result may start inside a larger allocation. Tensors wrapped separately have different
  // buffer objects even if their allocation is the same, and shares_storage_with compares those
  // objects.
  Tensor wrap(const DTensor& x) {
    auto buf = std::make_shared<VkBuffer>(shared_from_this(), x.buf);
    auto t = Tensor::over(std::move(buf), x.offset, x.dtype, x.shape);
    return t.has_value() ? *t : Tensor();
  }
  // Counts a fallback this backend chose; while the returned guard lives, the host
  // run it leads to is not counted again.
  class Noted {
   public:
    // A depth counter rather than a flag, so that nested guards work: two guards take it from 0 to
    // 2, and ending the inner one leaves 1, which still suppresses counting. Copying is deleted
    // because a copy would lower the depth without having raised it.
    Noted() { ++depth(); }
    ~Noted() { --depth(); }
    Noted(const Noted&) = delete;
    Noted& operator=(const Noted&) = delete;
    static int& depth() {
      // One counter per thread, shared by all instances of this backend. A guard on one thread
      // does not hide host runs on another.
      thread_local int d = 0;
      return d;
    }
  };
  // The caller must keep the result in a named local. A discarded guard would end at the
  // semicolon, and the host run after it would be counted a second time. For gather, the count
  // rises by one, the depth is 1 during Backend::gather so host_run adds nothing, and it drops
  // back once the return value is ready. Returning the guard by value needs no copy, since C++17
  // builds it directly in the caller's variable.
  [[nodiscard]] Noted note(std::string_view op) {
    count(op);
    return Noted();
  }
  void count(std::string_view op) {
    std::lock_guard lock(mu_);
    // The first fallback of an operation creates its entry at zero and raises it to 1, so names
    // that never fell back are missing from the map.
    ++fallbacks_[std::string(op)];
  }

  std::shared_ptr<Context> ctx_;
  // Guards fallbacks_ only; calls into the context are made without it.
  std::mutex mu_;
  std::map<std::string, uint64_t> fallbacks_;
};

// Returns a borrowed pointer that must not outlive the device's backend, or nullptr for other
// kinds of device. The kind is tested first, so the backend is not inspected for those.
VulkanBackend* as_vulkan(const Device& device) {
  if (device.kind() != DeviceKind::Vulkan) return nullptr;
  return dynamic_cast<VulkanBackend*>(&device.backend());
}

}  // namespace

Result<Device> create_vulkan_device(const Options& options) {
  VELKOR_TRY(ctx, Context::create(options));
  // make_shared is required here: with any other ownership, shared_from_this would throw at the
  // first allocation. If creating the context fails, the error is returned and no backend is
  // built.
  return Device(std::make_shared<VulkanBackend>(std::move(ctx)));
}

// The pointer is borrowed from the backend, so the caller must keep the device alive while using
// it and must not delete it.
Context* vulkan_context(const Device& device) {
  VulkanBackend* b = as_vulkan(device);
  return b ? &b->ctx() : nullptr;
}

// Gives a snapshot that later operations do not change. An empty map can mean either that nothing
// was counted or that the device is not a Vulkan one.
std::map<std::string, uint64_t> vulkan_fallbacks(const Device& device) {
  VulkanBackend* b = as_vulkan(device);
  return b ? b->fallbacks() : std::map<std::string, uint64_t>{};
}

}  // namespace velkor::tensor::vulkan
