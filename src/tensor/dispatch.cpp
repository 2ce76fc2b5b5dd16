// The public operations: each checks that its tensors share one device and calls
// that device's backend. And the defaults of Backend: the CPU kernels on host
// copies of the arguments.
#include <optional>
#include <vector>

#include "tensor/backend.h"
#include "tensor/cpu_ops.h"

namespace velkor::tensor {

// ---- Backend defaults: memory ---------------------------------------------------------

Status Backend::copy(Buffer& dst, size_t dst_offset, const Buffer& src, size_t src_offset, size_t bytes) {
  // The bytes pass through host memory because src may belong to another backend than this one:
  // its own backend reads it, and this backend writes dst. All bytes are staged before the first
  // is written, so overlapping ranges of one buffer copy correctly; moving 8 bytes from offset 0
  // to offset 4 does not read bytes already overwritten.
  std::vector<uint8_t> staging(bytes);
  // A failed download returns here, before dst has been touched.
  VELKOR_CHECK(src.backend().download(src, src_offset, staging.data(), bytes));
  return upload(dst, dst_offset, staging.data(), bytes);
}

// Zeroes a range by uploading a host block of the same size, so clearing a large buffer briefly
// needs as much host memory as the range is long.
Status Backend::fill_zero(Buffer& dst, size_t offset, size_t bytes) {
  std::vector<uint8_t> zeros(bytes, 0);
  return upload(dst, offset, zeros.data(), bytes);
}

// Allocation and clearing succeed or fail together: if the fill fails, the error is returned and
// the only reference to the new buffer goes with it, so no caller sees uninitialised memory.
Result<std::shared_ptr<Buffer>> Backend::allocate_zeroed(size_t bytes) {
  VELKOR_TRY(b, allocate(bytes));
  VELKOR_CHECK(fill_zero(*b, 0, bytes));
  return b;
}

// The generator is made on first use and kept, so repeated calls continue one random stream. Its
// first seed comes from entropy, which makes draws differ from run to run unless the caller seeds
// it. The reference points into this backend, so it must not outlive it.
Generator& Backend::generator() {
  if (!generator_) generator_ = std::make_unique<Generator>(Generator::from_entropy());
  return *generator_;
}

// ---- host fallback --------------------------------------------------------------------

Tensor HostRun::host(const Tensor& t) {
  // Undefined tensors pass through unchanged, which is how an absent optional argument such as a
  // bias reaches the CPU kernel still absent. A tensor already on the host is returned as the same
  // handle, not copied, so a kernel that writes to it writes to the caller's storage; write_back
  // depends on this.
  if (!t.defined() || t.is_host()) return t;
  auto h = t.to(Device::cpu());
  if (!h) {
    // Only the first failed copy is remembered. The caller gets an undefined tensor and carries
    // on, so kernel calls can nest host() in their argument lists; the error comes out later
    // through status().
    if (!error_) error_ = std::move(h).error();
    return Tensor();
  }
  return *h;
}

// Reports the copy failures that host() could only record. It has to be asked before a kernel's
// result is used, since that kernel may have been given undefined tensors in place of real
// arguments.
Status HostRun::status() const {
  if (error_) return fail(*error_);
  return ok();
}

Result<Tensor> HostRun::finish(Result<Tensor> r) {
  // Copy errors come ahead of the kernel's own result. The kernel has already run by now, and
  // after a failed copy its error would only complain of a missing argument and hide the cause.
  VELKOR_CHECK(status());
  if (!r) return r;
  // The result goes to the device this run was made for, so the caller can feed it to the next
  // operation beside its other tensors without a device mismatch.
  return r->to(device_.device());
}

// The same order as for a single tensor: copy errors, then the kernel's error, then the transfer.
// Both halves must arrive; if moving the indices fails, the values already moved are dropped and
// only the error is returned.
Result<ValuesIndices> HostRun::finish(Result<ValuesIndices> r) {
  VELKOR_CHECK(status());
  if (!r) return r;
  VELKOR_TRY(v, r->values.to(device_.device()));
  VELKOR_TRY(i, r->indices.to(device_.device()));
  return ValuesIndices{std::move(v), std::move(i)};
}

// Finishes an operation that writes into an existing tensor: host_copy is what host(dst) gave,
// after the kernel has changed it.
Status HostRun::write_back(const Tensor& host_copy, Tensor& dst) {
  // The into-buffer macro checks the status after copying dst, but the sources are copied later,
  // inside the kernel call itself. This second check keeps a result computed from a failed source
  // copy from being uploaded.
  VELKOR_CHECK(status());
  // When dst was on the host already, host() returned the same storage and the kernel wrote in
  // place, so nothing is left to upload.
  if (host_copy.shares_storage_with(dst)) return ok();
  if (!dst.writable()) return fail("write into read-only memory");
  // Uploads the whole tensor as one run of bytes starting at dst's offset, not just the elements
  // the kernel changed. dst's elements must therefore lie in its buffer in the same dense order as
  // in the host copy.
  return dst.buffer()->backend().upload(*dst.buffer(), dst.byte_offset(), host_copy.raw(), host_copy.nbytes());
}

namespace {

// A call of the CPU kernels on host copies, its result put on `b`'s device.
#define VELKOR_HOST_OP(call)            \
  HostRun run(*this, __func__);                   \
  auto h = [&run](const Tensor& t) { return run.host(t); }; \
  return run.finish(call)

// An into-buffer call: `dst` is copied to the host, written there, copied back.
#define VELKOR_HOST_INTO(dst, call)     \
  HostRun run(*this, __func__);                   \
  auto h = [&run](const Tensor& t) { return run.host(t); }; \
  Tensor hd = run.host(dst);            \
  (void)h;                              \
  VELKOR_CHECK(run.status());           \
  VELKOR_CHECK(call);                   \
  return run.write_back(hd, dst)

}  // namespace

// ---- Backend defaults: operations -----------------------------------------------------

Result<Tensor> Backend::binary(BinaryOp op, const Tensor& a, const Tensor& b) { VELKOR_HOST_OP(cpu::binary(op, h(a), h(b))); }
// Like the other value-returning defaults, this costs a device backend one download per device
// argument and one upload of the result. A backend with its own version of an operation avoids
// that trip for that operation alone.
Result<Tensor> Backend::binary_scalar(BinaryOp op, const Tensor& x, double s, bool first) {
  VELKOR_HOST_OP(cpu::binary_scalar(op, h(x), s, first));
}
Result<Tensor> Backend::unary(UnaryOp op, const Tensor& x) { VELKOR_HOST_OP(cpu::unary(op, h(x))); }
Result<Tensor> Backend::compare(CompareOp op, const Tensor& a, const Tensor& b) { VELKOR_HOST_OP(cpu::compare(op, h(a), h(b))); }
Result<Tensor> Backend::compare_scalar(CompareOp op, const Tensor& x, double s) {
  VELKOR_HOST_OP(cpu::compare_scalar(op, h(x), s));
}
Result<Tensor> Backend::logical_and(const Tensor& a, const Tensor& b) { VELKOR_HOST_OP(cpu::logical_and(h(a), h(b))); }
Result<Tensor> Backend::logical_not(const Tensor& x) { VELKOR_HOST_OP(cpu::logical_not(h(x))); }
Result<Tensor> Backend::masked_fill(const Tensor& x, const Tensor& m, double v) { VELKOR_HOST_OP(cpu::masked_fill(h(x), h(m), v)); }
Result<Tensor> Backend::where(const Tensor& c, const Tensor& a, const Tensor& b) { VELKOR_HOST_OP(cpu::where(h(c), h(a), h(b))); }
Result<Tensor> Backend::masked_select(const Tensor& x, const Tensor& m) { VELKOR_HOST_OP(cpu::masked_select(h(x), h(m))); }
Result<Tensor> Backend::prelu(const Tensor& x, const Tensor& w, int axis) { VELKOR_HOST_OP(cpu::prelu(h(x), h(w), axis)); }
Result<Tensor> Backend::snake(const Tensor& x, const Tensor& a, const Tensor& b, int axis) {
  VELKOR_HOST_OP(cpu::snake(h(x), h(a), h(b), axis));
}
Result<Tensor> Backend::cast(const Tensor& x, DType t) { VELKOR_HOST_OP(cpu::cast(h(x), t)); }
// dst is both read and written, so its current contents have to be on the host before the kernel
// adds src to them.
Status Backend::add_into(Tensor& dst, const Tensor& src) { VELKOR_HOST_INTO(dst, cpu::add_into(hd, h(src))); }

// The bias is optional: an undefined one passes through h untouched and no copy is made for it.
Result<Tensor> Backend::linear(const Tensor& x, const Tensor& w, WeightLayout l, const Tensor& bias) {
  VELKOR_HOST_OP(cpu::linear(h(x), h(w), l, h(bias)));
}
Result<Tensor> Backend::linear_rows(const Tensor& x, const Tensor& w, WeightLayout l, int64_t r0, int64_t r1,
                                    const Tensor& bias) {
  VELKOR_HOST_OP(cpu::linear_rows(h(x), h(w), l, r0, r1, h(bias)));
}
// The whole of out travels to the host and back, whatever range r0 and r1 select, so anything in
// out that the kernel leaves alone keeps its old value.
Status Backend::linear_into(const Tensor& x, const Tensor& w, WeightLayout l, int64_t r0, int64_t r1,
                            const Tensor& bias, Tensor& out) {
  VELKOR_HOST_INTO(out, cpu::linear_into(h(x), h(w), l, r0, r1, h(bias), hd));
}
Result<Tensor> Backend::matmul(const Tensor& a, const Tensor& b, bool tb) { VELKOR_HOST_OP(cpu::matmul(h(a), h(b), tb)); }

Result<Tensor> Backend::embedding(const Tensor& t, const Tensor& ids, bool clamp) {
  VELKOR_HOST_OP(cpu::embedding(h(t), h(ids), clamp));
}
Result<Tensor> Backend::rms_norm(const Tensor& x, const Tensor& w, float eps) { VELKOR_HOST_OP(cpu::rms_norm(h(x), h(w), eps)); }
Result<Tensor> Backend::layer_norm(const Tensor& x, const Tensor& w, const Tensor& b, float eps) {
  VELKOR_HOST_OP(cpu::layer_norm(h(x), h(w), h(b), eps));
}
Result<Tensor> Backend::softmax(const Tensor& x) { VELKOR_HOST_OP(cpu::softmax(h(x))); }
Result<Tensor> Backend::log_softmax(const Tensor& x) { VELKOR_HOST_OP(cpu::log_softmax(h(x))); }
// The tables are a struct of two tensors, so a new struct is built from host copies of both;
// passing t itself would hand the CPU kernel device memory.
Result<Tensor> Backend::rotary(const Tensor& x, const RotaryTables& t, int64_t start, RotaryStyle style, int axis) {
  VELKOR_HOST_OP(cpu::rotary(h(x), RotaryTables{h(t.cos), h(t.sin)}, start, style, axis));
}
// Written out without the macro because one tensor, the mask, sits inside the options. The options
// are const, so they are copied and only the mask is replaced; an undefined mask stays undefined.
Result<Tensor> Backend::attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& o) {
  HostRun run(*this, __func__);
  AttentionOptions ho = o;
  ho.mask = run.host(o.mask);
  return run.finish(cpu::attention(run.host(q), run.host(k), run.host(v), ho));
}

Result<Tensor> Backend::permute(const Tensor& x, std::span<const int> perm) { VELKOR_HOST_OP(cpu::permute(h(x), perm)); }
Result<Tensor> Backend::slice(const Tensor& x, int axis, int64_t a, int64_t b, int64_t step) {
  VELKOR_HOST_OP(cpu::slice(h(x), axis, a, b, step));
}
// The number of tensors varies, so the host handles are gathered in a vector, in the order given,
// since that order decides the layout of the result. A failed copy leaves an undefined entry, and
// finish then reports the copy error.
Result<Tensor> Backend::concat(std::span<const Tensor> parts, int axis) {
  HostRun run(*this, __func__);
  std::vector<Tensor> hp;
  for (const Tensor& p : parts) hp.push_back(run.host(p));
  return run.finish(cpu::concat(hp, axis));
}
Result<Tensor> Backend::pad(const Tensor& x, int axis, int64_t before, int64_t after, double value) {
  VELKOR_HOST_OP(cpu::pad(h(x), axis, before, after, value));
}
Result<Tensor> Backend::repeat(const Tensor& x, int axis, int64_t times) { VELKOR_HOST_OP(cpu::repeat(h(x), axis, times)); }
Result<Tensor> Backend::repeat_interleave(const Tensor& x, int axis, int64_t times) {
  VELKOR_HOST_OP(cpu::repeat_interleave(h(x), axis, times));
}
Result<Tensor> Backend::index_select(const Tensor& x, int axis, const Tensor& index, bool clamp) {
  VELKOR_HOST_OP(cpu::index_select(h(x), axis, h(index), clamp));
}
Result<Tensor> Backend::gather(const Tensor& x, int axis, const Tensor& index, bool clamp) {
  VELKOR_HOST_OP(cpu::gather(h(x), axis, h(index), clamp));
}
// The kernel changes only part of dst, but write_back uploads all of it, so the rest must have
// been downloaded first. Assigning one row of 8 f32 values into a [4, 8] tensor on a device moves
// 32 bytes of source, 128 bytes of dst down and 128 bytes up.
Status Backend::assign_slice(Tensor& dst, int axis, int64_t start, const Tensor& src) {
  VELKOR_HOST_INTO(dst, cpu::assign_slice(hd, axis, start, h(src)));
}
// Source and destination ranges lie in the same tensor, so a single host copy serves for both and
// any overlap is left to the CPU kernel.
Status Backend::move_slice(Tensor& dst, int axis, int64_t from, int64_t to, int64_t length) {
  VELKOR_HOST_INTO(dst, cpu::move_slice(hd, axis, from, to, length));
}

Result<Tensor> Backend::reduce_last(ReduceOp op, const Tensor& x) { VELKOR_HOST_OP(cpu::reduce_last(op, h(x))); }
Result<Tensor> Backend::argmax_last(const Tensor& x) { VELKOR_HOST_OP(cpu::argmax_last(h(x))); }
// The kernel returns a pair, which selects the finish overload that puts values and indices on the
// device together; sort_descending takes the same path.
Result<ValuesIndices> Backend::topk(const Tensor& x, int64_t k) { VELKOR_HOST_OP(cpu::topk(h(x), k)); }
Result<ValuesIndices> Backend::sort_descending(const Tensor& x) { VELKOR_HOST_OP(cpu::sort_descending(h(x))); }
Result<Tensor> Backend::cumsum_last(const Tensor& x) { VELKOR_HOST_OP(cpu::cumsum_last(h(x))); }

Result<Tensor> Backend::conv1d(const Tensor& x, const Tensor& w, const Tensor& b, const Conv1dOptions& o) {
  VELKOR_HOST_OP(cpu::conv1d(h(x), h(w), h(b), o));
}
Result<Tensor> Backend::conv_transpose1d(const Tensor& x, const Tensor& w, const Tensor& b,
                                         const ConvTranspose1dOptions& o) {
  VELKOR_HOST_OP(cpu::conv_transpose1d(h(x), h(w), h(b), o));
}
Result<Tensor> Backend::snake_conv1d(const Tensor& x, const Tensor& a, const Tensor& be, const Tensor& w,
                                     const Tensor& b, const Tensor& r, const Conv1dOptions& o, int64_t block) {
  VELKOR_HOST_OP(cpu::snake_conv1d(h(x), h(a), h(be), h(w), h(b), h(r), o, block));
}
// The out tensor is handed to the kernel as hd, the host copy made by the macro, and never as out
// itself, which may be device memory.
Status Backend::snake_conv1d_into(const Tensor& x, const Tensor& a, const Tensor& be, const Tensor& w, const Tensor& b,
                                  const Tensor& r, const Conv1dOptions& o, int64_t block, Tensor& out) {
  VELKOR_HOST_INTO(out, cpu::snake_conv1d_into(h(x), h(a), h(be), h(w), h(b), h(r), o, block, hd));
}
Result<Tensor> Backend::weight_norm(const Tensor& v, const Tensor& g, int axis) { VELKOR_HOST_OP(cpu::weight_norm(h(v), h(g), axis)); }

// ---- dispatch -------------------------------------------------------------------------

namespace {

// A CPU-only function on host copies of device tensors, its result put back on
// the device of the arguments.
template <typename F>
Result<Tensor> on_host(Backend* b, F&& f) {
  // f receives the run so that it can fetch its arguments with host(). f is called before finish
  // checks for copy errors, so it may pass undefined tensors on to its kernel, and finish then
  // discards that result in favour of the copy error.
  HostRun run(*b, "");
  return run.finish(f(run));
}

}  // namespace

// Declares be, the backend shared by the listed tensors, or returns the error from the enclosing
// function. The name is turned into text for the message. Every tensor the operation touches
// belongs in the list, outputs and tensors inside option structs included, because a mismatch is
// noticed only among those listed. Addresses are listed, so an optional tensor is given as an
// undefined Tensor, not as a null pointer.
#define VELKOR_DISPATCH(name, ...)                   \
  VELKOR_TRY(be, backend_of(#name, {__VA_ARGS__}))

// The pattern of all the plain operations below: find the common backend, then forward the
// arguments unchanged. With a on the CPU and b on a Vulkan device the call fails here and no
// kernel runs; nothing is moved between devices implicitly.
Result<Tensor> binary(BinaryOp op, const Tensor& a, const Tensor& b) { VELKOR_DISPATCH(binary, &a, &b); return be->binary(op, a, b); }
// The scalar is a plain number and has no device, so x alone chooses the backend.
Result<Tensor> binary_scalar(BinaryOp op, const Tensor& x, double s, bool first) {
  VELKOR_DISPATCH(binary_scalar, &x);
  return be->binary_scalar(op, x, s, first);
}
Result<Tensor> unary(UnaryOp op, const Tensor& x) { VELKOR_DISPATCH(unary, &x); return be->unary(op, x); }
Result<Tensor> compare(CompareOp op, const Tensor& a, const Tensor& b) { VELKOR_DISPATCH(compare, &a, &b); return be->compare(op, a, b); }
Result<Tensor> compare_scalar(CompareOp op, const Tensor& x, double s) { VELKOR_DISPATCH(compare_scalar, &x); return be->compare_scalar(op, x, s); }
Result<Tensor> logical_and(const Tensor& a, const Tensor& b) { VELKOR_DISPATCH(logical_and, &a, &b); return be->logical_and(a, b); }
Result<Tensor> logical_not(const Tensor& x) { VELKOR_DISPATCH(logical_not, &x); return be->logical_not(x); }
Result<Tensor> masked_fill(const Tensor& x, const Tensor& m, double v) { VELKOR_DISPATCH(masked_fill, &x, &m); return be->masked_fill(x, m, v); }
Result<Tensor> where(const Tensor& c, const Tensor& a, const Tensor& b) { VELKOR_DISPATCH(where, &c, &a, &b); return be->where(c, a, b); }
Result<Tensor> masked_select(const Tensor& x, const Tensor& m) { VELKOR_DISPATCH(masked_select, &x, &m); return be->masked_select(x, m); }
Result<Tensor> prelu(const Tensor& x, const Tensor& w, int axis) { VELKOR_DISPATCH(prelu, &x, &w); return be->prelu(x, w, axis); }
Result<Tensor> snake(const Tensor& x, const Tensor& a, const Tensor& b, int axis) {
  VELKOR_DISPATCH(snake, &x, &a, &b);
  return be->snake(x, a, b, axis);
}
Result<Tensor> cast(const Tensor& x, DType t) { VELKOR_DISPATCH(cast, &x); return be->cast(x, t); }
Status add_into(Tensor& dst, const Tensor& src) { VELKOR_DISPATCH(add_into, &dst, &src); return be->add_into(dst, src); }

// bias is listed even though it is optional: when undefined it is skipped in the device check, and
// when given it must be on the device of x and w.
Result<Tensor> linear(const Tensor& x, const Tensor& w, WeightLayout l, const Tensor& bias) {
  VELKOR_DISPATCH(linear, &x, &w, &bias);
  return be->linear(x, w, l, bias);
}
Result<Tensor> linear_rows(const Tensor& x, const Tensor& w, WeightLayout l, int64_t r0, int64_t r1, const Tensor& bias) {
  VELKOR_DISPATCH(linear_rows, &x, &w, &bias);
  return be->linear_rows(x, w, l, r0, r1, bias);
}
// out is listed with the inputs, so the backend that runs the operation is also the one that owns
// the memory written.
Status linear_into(const Tensor& x, const Tensor& w, WeightLayout l, int64_t r0, int64_t r1, const Tensor& bias,
                   Tensor& out) {
  VELKOR_DISPATCH(linear_into, &x, &w, &bias, &out);
  return be->linear_into(x, w, l, r0, r1, bias, out);
}
Result<Tensor> matmul(const Tensor& a, const Tensor& b, bool tb) { VELKOR_DISPATCH(matmul, &a, &b); return be->matmul(a, b, tb); }
// Calls the CPU reference kernel whichever backend the tensors are on, never a backend's own
// linear. The result returns to the arguments' device, where it can be compared directly with what
// linear or linear_rows gives.
Result<Tensor> linear_reference(const Tensor& x, const Tensor& w, WeightLayout l, int64_t r0, int64_t r1,
                                const Tensor& bias) {
  VELKOR_DISPATCH(linear_reference, &x, &w, &bias);
  return on_host(be, [&](HostRun& r) { return cpu::linear_reference(r.host(x), r.host(w), l, r0, r1, r.host(bias)); });
}

Result<Tensor> embedding(const Tensor& t, const Tensor& ids, bool clamp) { VELKOR_DISPATCH(embedding, &t, &ids); return be->embedding(t, ids, clamp); }
Result<Tensor> rms_norm(const Tensor& x, const Tensor& w, float eps) { VELKOR_DISPATCH(rms_norm, &x, &w); return be->rms_norm(x, w, eps); }
Result<Tensor> layer_norm(const Tensor& x, const Tensor& w, const Tensor& b, float eps) {
  VELKOR_DISPATCH(layer_norm, &x, &w, &b);
  return be->layer_norm(x, w, b, eps);
}
Result<Tensor> softmax(const Tensor& x) { VELKOR_DISPATCH(softmax, &x); return be->softmax(x); }
Result<Tensor> log_softmax(const Tensor& x) { VELKOR_DISPATCH(log_softmax, &x); return be->log_softmax(x); }
// Both tables take part in the check, so they must already have been moved to the device of x.
Result<Tensor> rotary(const Tensor& x, const RotaryTables& t, int64_t start, RotaryStyle style, int axis) {
  VELKOR_DISPATCH(rotary, &x, &t.cos, &t.sin);
  return be->rotary(x, t, start, style, axis);
}
// The mask comes from inside the options and is easy to overlook, yet it must share the device of
// q, k and v. Without a mask the tensor is undefined and does not affect the choice.
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& o) {
  VELKOR_DISPATCH(attention, &q, &k, &v, &o.mask);
  return be->attention(q, k, v, o);
}
// The reference counterpart of attention: the same device check, then the CPU reference kernel on
// host copies.
Result<Tensor> attention_reference(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& o) {
  VELKOR_DISPATCH(attention_reference, &q, &k, &v, &o.mask);
  return on_host(be, [&](HostRun& r) {
    // The copied options keep every setting of o while the mask is swapped for its host copy; the
    // caller's options are not modified.
    AttentionOptions ho = o;
    ho.mask = r.host(o.mask);
    return cpu::attention_reference(r.host(q), r.host(k), r.host(v), ho);
  });
}

Result<Tensor> permute(const Tensor& x, std::span<const int> perm) { VELKOR_DISPATCH(permute, &x); return be->permute(x, perm); }
Result<Tensor> slice(const Tensor& x, int axis, int64_t a, int64_t b, int64_t step) {
  VELKOR_DISPATCH(slice, &x);
  return be->slice(x, axis, a, b, step);
}
Result<Tensor> concat(std::span<const Tensor> parts, int axis) {
  // A span of unknown length cannot go through the macro's fixed list, so the check is written out
  // here. The first part picks the backend; an empty list or an undefined first part picks the
  // CPU.
  Backend* be = parts.empty() || !parts[0].defined() ? &cpu_backend() : &parts[0].buffer()->backend();
  // Undefined parts are skipped by the check but still handed to the backend in their places.
  for (const Tensor& p : parts)
    if (p.defined() && &p.buffer()->backend() != be)
      return fail("concat: tensors on different devices ({} and {})", be->name(), p.buffer()->backend().name());
  return be->concat(parts, axis);
}
Result<Tensor> pad(const Tensor& x, int axis, int64_t before, int64_t after, double value) {
  VELKOR_DISPATCH(pad, &x);
  return be->pad(x, axis, before, after, value);
}
Result<Tensor> repeat(const Tensor& x, int axis, int64_t times) { VELKOR_DISPATCH(repeat, &x); return be->repeat(x, axis, times); }
Result<Tensor> repeat_interleave(const Tensor& x, int axis, int64_t times) {
  VELKOR_DISPATCH(repeat_interleave, &x);
  return be->repeat_interleave(x, axis, times);
}
Result<Tensor> index_select(const Tensor& x, int axis, const Tensor& index, bool clamp) {
  VELKOR_DISPATCH(index_select, &x, &index);
  return be->index_select(x, axis, index, clamp);
}
Result<Tensor> gather(const Tensor& x, int axis, const Tensor& index, bool clamp) {
  VELKOR_DISPATCH(gather, &x, &index);
  return be->gather(x, axis, index, clamp);
}
// dst comes first in the list, so if src is elsewhere the error names dst's device before src's.
Status assign_slice(Tensor& dst, int axis, int64_t start, const Tensor& src) {
  VELKOR_DISPATCH(assign_slice, &dst, &src);
  return be->assign_slice(dst, axis, start, src);
}
Status move_slice(Tensor& dst, int axis, int64_t from, int64_t to, int64_t length) {
  VELKOR_DISPATCH(move_slice, &dst);
  return be->move_slice(dst, axis, from, to, length);
}

Result<Tensor> reduce_last(ReduceOp op, const Tensor& x) { VELKOR_DISPATCH(reduce_last, &x); return be->reduce_last(op, x); }
Result<Tensor> argmax_last(const Tensor& x) { VELKOR_DISPATCH(argmax_last, &x); return be->argmax_last(x); }
Result<ValuesIndices> topk(const Tensor& x, int64_t k) { VELKOR_DISPATCH(topk, &x); return be->topk(x, k); }
Result<ValuesIndices> sort_descending(const Tensor& x) { VELKOR_DISPATCH(sort_descending, &x); return be->sort_descending(x); }
Result<Tensor> cumsum_last(const Tensor& x) { VELKOR_DISPATCH(cumsum_last, &x); return be->cumsum_last(x); }

Result<Tensor> conv1d(const Tensor& x, const Tensor& w, const Tensor& b, const Conv1dOptions& o) {
  VELKOR_DISPATCH(conv1d, &x, &w, &b);
  return be->conv1d(x, w, b, o);
}
Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& w, const Tensor& b, const ConvTranspose1dOptions& o) {
  VELKOR_DISPATCH(conv_transpose1d, &x, &w, &b);
  return be->conv_transpose1d(x, w, b, o);
}
// All six tensors must agree on a device; those left undefined are ignored by the check and reach
// the backend as they are.
Result<Tensor> snake_conv1d(const Tensor& x, const Tensor& a, const Tensor& bt, const Tensor& w, const Tensor& b,
                            const Tensor& r, const Conv1dOptions& o, int64_t block) {
  VELKOR_DISPATCH(snake_conv1d, &x, &a, &bt, &w, &b, &r);
  return be->snake_conv1d(x, a, bt, w, b, r, o, block);
}
Status snake_conv1d_into(const Tensor& x, const Tensor& a, const Tensor& bt, const Tensor& w, const Tensor& b,
                         const Tensor& r, const Conv1dOptions& o, int64_t block, Tensor& out) {
  VELKOR_DISPATCH(snake_conv1d_into, &x, &a, &bt, &w, &b, &r, &out);
  return be->snake_conv1d_into(x, a, bt, w, b, r, o, block, out);
}
Result<Tensor> weight_norm(const Tensor& v, const Tensor& g, int axis) { VELKOR_DISPATCH(weight_norm, &v, &g); return be->weight_norm(v, g, axis); }
// As with the other reference functions, the device check still applies although the work is done
// on the host: the arguments' common device is where the result has to go.
Result<Tensor> conv1d_reference(const Tensor& x, const Tensor& w, const Tensor& b, const Conv1dOptions& o) {
  VELKOR_DISPATCH(conv1d_reference, &x, &w, &b);
  return on_host(be, [&](HostRun& r) { return cpu::conv1d_reference(r.host(x), r.host(w), r.host(b), o); });
}
Result<Tensor> conv_transpose1d_reference(const Tensor& x, const Tensor& w, const Tensor& b,
                                          const ConvTranspose1dOptions& o) {
  VELKOR_DISPATCH(conv_transpose1d_reference, &x, &w, &b);
  return on_host(be, [&](HostRun& r) { return cpu::conv_transpose1d_reference(r.host(x), r.host(w), r.host(b), o); });
}

// Finds the one backend that all defined tensors share. Backends are compared by address, so two
// backend objects count as different devices even if they are of the same kind. For {x on A, w on
// A, undefined bias} the result is A; for {a on A, b on B} it is an error naming A, then B.
Result<Backend*> backend_of(const char* op, std::initializer_list<const Tensor*> ts) {
  Backend* found = nullptr;
  for (const Tensor* t : ts) {
    // Only defined tensors are asked for their buffer; an omitted optional argument has no say in
    // where the operation runs.
    if (!t->defined()) continue;
    Backend* b = &t->buffer()->backend();
    if (found == nullptr) found = b;
    else if (found != b) return fail("{}: tensors on different devices ({} and {})", op, found->name(), b->name());
  }
  // With no defined tensor at all, the CPU backend is used. A successful result is therefore never
  // a null pointer, and the callers use it without testing.
  return found ? found : &cpu_backend();
}

}  // namespace velkor::tensor
