// The device seam: what a backend implements so that tensors live on its device
// and the tensor operations run there.
//
// A backend owns buffers (device memory with upload and download), a random
// generator, and one virtual per dispatched operation. The public operations
// (elementwise.h, linear.h, nn.h, ...) check that their tensor arguments share a
// device and call that device's backend; model code sees only those functions.
//
// Every operation virtual has a default: the CPU kernels run on host copies of the
// arguments and the result is uploaded back (the "host fallback"). A backend
// overrides the operations it runs natively and may leave the rest; results are
// the same either way (the CPU kernels define them). The CPU backend is exactly
// the defaults: its buffers are host memory, so no copy is ever made.
//
// Asynchronous devices: operations may be queued and return before the work is
// done. Outputs are allocated before the work is queued (Tensor::empty on the
// device), the into-buffer forms write preallocated tensors, and only
// `download` (and so every read-back: to_f32_vector, item, ...) and
// `synchronize` wait. Weights are uploaded once with Tensor::to(device).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tensor/conv.h"
#include "tensor/decode.h"
#include "tensor/decoder_step.h"
#include "tensor/device.h"
#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/random.h"
#include "tensor/reduce.h"
#include "tensor/shape_ops.h"
#include "tensor/tensor.h"

namespace velkor::tensor {

// A block of device memory. Backends derive from it to hold their own handles.
// A buffer keeps its backend alive.
class Buffer {
 public:
  Buffer(std::shared_ptr<Backend> backend, size_t bytes, void* host, bool writable)
      : backend_(std::move(backend)), bytes_(bytes), host_(host), writable_(writable) {}
  virtual ~Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  Backend& backend() const { return *backend_; }
  const std::shared_ptr<Backend>& backend_ptr() const { return backend_; }
  size_t size() const { return bytes_; }
  // The host address of byte 0 when the memory is addressable by the host (the
  // CPU's buffers), else nullptr.
  void* host() const { return host_; }
  // False for read-only memory (a mapped weight file).
  bool writable() const { return writable_; }

 private:
  std::shared_ptr<Backend> backend_;
  size_t bytes_;
  void* host_;
  bool writable_;
};

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  virtual ~Backend() = default;

  virtual std::string_view name() const = 0;
  virtual DeviceKind kind() const = 0;
  Device device() { return Device(shared_from_this()); }

  // ---- memory -------------------------------------------------------------------------
  // A writable buffer of at least `bytes` bytes (contents unspecified), aligned
  // for any element type.
  virtual Result<std::shared_ptr<Buffer>> allocate(size_t bytes) = 0;
  // Host bytes into the buffer at `offset`. `src` may be reused as soon as this
  // returns (a queued upload copies it first).
  virtual Status upload(Buffer& dst, size_t offset, const void* src, size_t bytes) = 0;
  // Buffer bytes to the host; waits for the queued work that writes them.
  virtual Status download(const Buffer& src, size_t offset, void* dst, size_t bytes) = 0;
  // Device-side copy (default: through the host).
  virtual Status copy(Buffer& dst, size_t dst_offset, const Buffer& src, size_t src_offset, size_t bytes);
  // Zero bytes (default: an upload of zeros).
  virtual Status fill_zero(Buffer& dst, size_t offset, size_t bytes);
  // A writable buffer of zeros (default: allocate, then fill_zero). The CPU maps
  // large ones from the system's zero pages, so slots never written (a key-value
  // cache's spare capacity) cost no memory.
  virtual Result<std::shared_ptr<Buffer>> allocate_zeroed(size_t bytes);
  virtual void synchronize() {}
  virtual void release_cached_memory() {}
  // Told each time an operation runs through the host fallback (`op` names it), so
  // that a device can count what it does not run itself.
  virtual void host_run(std::string_view op) {}
  // The device's generator; the default is one generator per backend object,
  // seeded from system entropy on first use.
  virtual Generator& generator();

  // ---- operations (defaults: CPU kernels on host copies) ------------------------------
  // Arguments have been checked to share this device (undefined optional tensors
  // aside); shapes and types are checked by the implementation, with the CPU's
  // messages where it can.
  virtual Result<Tensor> binary(BinaryOp op, const Tensor& a, const Tensor& b);
  virtual Result<Tensor> binary_scalar(BinaryOp op, const Tensor& x, double s, bool scalar_first);
  virtual Result<Tensor> unary(UnaryOp op, const Tensor& x);
  virtual Result<Tensor> compare(CompareOp op, const Tensor& a, const Tensor& b);
  virtual Result<Tensor> compare_scalar(CompareOp op, const Tensor& x, double s);
  virtual Result<Tensor> logical_and(const Tensor& a, const Tensor& b);
  virtual Result<Tensor> logical_not(const Tensor& x);
  virtual Result<Tensor> masked_fill(const Tensor& x, const Tensor& mask, double value);
  virtual Result<Tensor> where(const Tensor& cond, const Tensor& a, const Tensor& b);
  virtual Result<Tensor> masked_select(const Tensor& x, const Tensor& mask);
  virtual Result<Tensor> prelu(const Tensor& x, const Tensor& weight, int channel_axis);
  virtual Result<Tensor> snake(const Tensor& x, const Tensor& alpha, const Tensor& beta, int channel_axis);
  virtual Result<Tensor> cast(const Tensor& x, DType dtype);
  virtual Status add_into(Tensor& dst, const Tensor& src);

  virtual Result<Tensor> linear(const Tensor& x, const Tensor& weight, WeightLayout layout, const Tensor& bias);
  virtual Result<Tensor> linear_rows(const Tensor& x, const Tensor& weight, WeightLayout layout, int64_t r0,
                                     int64_t r1, const Tensor& bias);
  virtual Status linear_into(const Tensor& x, const Tensor& weight, WeightLayout layout, int64_t r0, int64_t r1,
                             const Tensor& bias, Tensor& out);
  virtual Result<Tensor> matmul(const Tensor& a, const Tensor& b, bool transpose_b);

  virtual Result<Tensor> embedding(const Tensor& table, const Tensor& ids, bool clamp);
  virtual Result<Tensor> rms_norm(const Tensor& x, const Tensor& weight, float eps);
  virtual Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);
  virtual Result<Tensor> softmax(const Tensor& x);
  virtual Result<Tensor> log_softmax(const Tensor& x);
  virtual Result<Tensor> rotary(const Tensor& x, const RotaryTables& tables, int64_t start, RotaryStyle style,
                                int seq_axis);
  virtual Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                   const AttentionOptions& options);

  virtual Result<Tensor> permute(const Tensor& x, std::span<const int> perm);
  virtual Result<Tensor> slice(const Tensor& x, int axis, int64_t start, int64_t end, int64_t step);
  virtual Result<Tensor> concat(std::span<const Tensor> parts, int axis);
  virtual Result<Tensor> pad(const Tensor& x, int axis, int64_t before, int64_t after, double value);
  virtual Result<Tensor> repeat(const Tensor& x, int axis, int64_t times);
  virtual Result<Tensor> repeat_interleave(const Tensor& x, int axis, int64_t times);
  virtual Result<Tensor> index_select(const Tensor& x, int axis, const Tensor& index, bool clamp);
  virtual Result<Tensor> gather(const Tensor& x, int axis, const Tensor& index, bool clamp);
  virtual Status assign_slice(Tensor& dst, int axis, int64_t start, const Tensor& src);
  virtual Status move_slice(Tensor& dst, int axis, int64_t from, int64_t to, int64_t length);

  virtual Result<Tensor> reduce_last(ReduceOp op, const Tensor& x);
  virtual Result<Tensor> argmax_last(const Tensor& x);
  virtual Result<ValuesIndices> topk(const Tensor& x, int64_t k);
  virtual Result<ValuesIndices> sort_descending(const Tensor& x);
  virtual Result<Tensor> cumsum_last(const Tensor& x);

  virtual Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const Tensor& bias, const Conv1dOptions& o);
  virtual Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                          const ConvTranspose1dOptions& o);
  virtual Result<Tensor> snake_conv1d(const Tensor& x, const Tensor& alpha, const Tensor& beta, const Tensor& weight,
                                      const Tensor& bias, const Tensor& residual, const Conv1dOptions& o,
                                      int64_t block);
  virtual Status snake_conv1d_into(const Tensor& x, const Tensor& alpha, const Tensor& beta, const Tensor& weight,
                                   const Tensor& bias, const Tensor& residual, const Conv1dOptions& o, int64_t block,
                                   Tensor& out);
  virtual Result<Tensor> weight_norm(const Tensor& v, const Tensor& g, int axis);

  // decode.h: the step-order decoder operations.
  virtual Status rowdot_into(const Tensor& x, const Tensor& weight, int64_t r0, int64_t r1, const Tensor& bias,
                             Tensor& out);
  virtual Result<Tensor> rms_norm_sequential(const Tensor& x, const Tensor& weight, float eps);
  virtual Result<Tensor> swiglu(const Tensor& gate, const Tensor& up);
  virtual Result<Tensor> ring_attention(const Tensor& q, const Tensor& keys, const Tensor& values,
                                        const RingAttention& ring);

  // decoder_step.h: one token through a whole decoder. Default: not supported
  // (the caller composes the step-order operations).
  virtual bool has_decoder_step() const { return false; }
  virtual Status decoder_step(const DecoderStep& step);

 private:
  std::unique_ptr<Generator> generator_;
};

// The CPU backend object behind Device::cpu().
Backend& cpu_backend();

// The backend of the defined tensors among `ts` (the CPU's when none is defined);
// "{op}: tensors on different devices (a and b)" when they sit on two.
Result<Backend*> backend_of(const char* op, std::initializer_list<const Tensor*> ts);

// Runs `f` (a call of CPU kernels) on host copies of device tensors: `host(t)`
// gives a host tensor for any argument, `finish(result)` puts a result on
// `device`. For backends that implement an operation partly natively.
class HostRun {
 public:
  // `op` names the operation falling back; empty for the host-only references.
  HostRun(Backend& device, std::string_view op) : device_(device) {
    if (!op.empty()) device.host_run(op);
  }
  // t itself when it is host-addressable (or undefined), else a host copy.
  Tensor host(const Tensor& t);
  // The first download failure, if any.
  Status status() const;
  Result<Tensor> finish(Result<Tensor> r);
  Result<ValuesIndices> finish(Result<ValuesIndices> r);
  // Writes a host copy made by host() back into the device tensor `dst`.
  Status write_back(const Tensor& host_copy, Tensor& dst);

 private:
  Backend& device_;
  std::optional<Error> error_;
};

}  // namespace velkor::tensor
