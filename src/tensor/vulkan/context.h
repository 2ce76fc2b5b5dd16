// The Vulkan runtime under the GPU backend: one instance, one device with a compute
// queue, a suballocating buffer pool, staging transfers, and a command stream that
// records work into command buffers and submits it per step.
//
// Work is recorded, not run: a dispatch is appended to the current command buffer
// behind a barrier and nothing reaches the GPU until `flush` (or until enough work
// has piled up). Only reading results back (`download`, `synchronize`) waits for the
// GPU. Buffers freed while the GPU may still use them return to the pool when the
// work recorded before the free has completed.
//
// Not thread-safe beyond freeing buffers: one thread (the one running the model)
// records work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tensor/vulkan/loader.h"

namespace velkor::tensor::vulkan {

struct Limits {
  uint64_t max_storage_range = 0;     // bytes one storage binding may cover
  uint64_t max_allocation = 0;        // bytes one memory allocation may hold
  uint64_t storage_offset_align = 0;  // binding offsets are multiples of this
  uint32_t max_groups[3] = {0, 0, 0};
  uint32_t max_shared_bytes = 0;
  uint32_t max_workgroup_invocations = 0;
  uint32_t subgroup_size = 0;         // 0: no subgroup arithmetic in compute shaders
  bool float64 = false;               // 64-bit floats in shaders (enabled when offered)
  uint64_t max_texel_elements = 0;    // 32-bit texels one texel-buffer binding may cover
  // The software driver (a CPU device): weights read through texel buffers (much
  // faster there than storage-buffer reads) and one invocation per row where a GPU
  // would use a work group.
  bool cpu_style = false;
  bool texel_weights = false;
};

struct Options {
  // The Khronos validation layer with a messenger that records its messages
  // (`take_validation_messages`). Fails when the layer is not installed.
  bool validation = false;
  // Lower limits than the device's, so tests cross them at small sizes (0: the
  // device's own).
  uint64_t max_storage_range = 0;
  uint32_t max_group_count = 0;
  uint64_t block_bytes = 0;  // size of the pool's shared blocks
  bool disable_subgroups = false;
  // The kernels' GPU forms even on a CPU-like device (storage-buffer weights, a work
  // group per row), to test them on the software driver.
  bool gpu_style_kernels = false;
};

struct PoolStats {
  uint64_t reserved_bytes = 0;  // device memory held by the pool
  uint64_t used_bytes = 0;      // of that, handed out
  size_t blocks = 0;
};

class Context;
struct Block;

// A range of a pool block: one tensor's storage on the device. Freed (deferred
// until the GPU is done with it) when the last Buffer handle goes.
struct Allocation {
  std::shared_ptr<Context> ctx;
  Block* block = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;  // within `buffer`
  uint64_t size = 0;
  bool staging = false;
  ~Allocation();
};
using Buffer = std::shared_ptr<Allocation>;

// A storage-buffer binding: `range` bytes from `offset` of a Vulkan buffer; with
// `texel`, a uniform texel buffer of 32-bit unsigned texels over the same bytes.
struct BufferRange {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  uint64_t range = 0;
  bool texel = false;
};

struct Pipeline {
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  uint32_t bindings = 0;
  uint32_t texel_mask = 0;  // bindings that are texel buffers
};

inline constexpr uint32_t kPushConstantBytes = 128;  // the minimum every device offers

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Instance, device and queue on the default adapter: a discrete GPU first, then an
  // integrated one, then any other (a software driver). The error text names the
  // cause (no loader, no driver, no device, no compute queue) and the way out.
  static Result<std::shared_ptr<Context>> create(const Options& options = {});
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::string& device_name() const { return device_name_; }
  const Limits& limits() const { return limits_; }
  bool software_device() const { return device_type_ == VK_PHYSICAL_DEVICE_TYPE_CPU; }

  // Device memory for `bytes` (rounded up); contents unspecified.
  Result<Buffer> allocate(uint64_t bytes);
  // Host bytes into the buffer through staging memory (recorded, not waited for).
  Status upload(const Buffer& dst, uint64_t offset, const void* src, uint64_t bytes);
  // Buffer bytes to the host: flushes the recorded work and waits for it.
  Status download(const Buffer& src, uint64_t offset, void* dst, uint64_t bytes);
  Status copy(const Buffer& src, uint64_t src_offset, const Buffer& dst, uint64_t dst_offset,
              uint64_t bytes);
  // Fills with a repeated 32-bit word (bytes a multiple of 4).
  Status fill(const Buffer& dst, uint64_t offset, uint64_t bytes, uint32_t word);

  // The embedded shader `name` with specialisation constants 0, 1, ... set to `spec`.
  Result<const Pipeline*> pipeline(std::string_view name, uint32_t bindings,
                                   std::span<const uint32_t> spec = {}, uint32_t texel_mask = 0);
  // Records one dispatch of `groups` work groups, laid out as a 2-D grid when they
  // exceed the device's count per dimension (shaders use `linear_group()`).
  Status dispatch(const Pipeline& p, std::span<const BufferRange> bindings, const void* push,
                  uint32_t push_bytes, uint64_t groups);

  // Submits recorded work without waiting.
  Status flush();
  // Submits and waits for everything.
  Status synchronize();
  // Frees the pool's empty blocks (after waiting for the GPU).
  Status release_cached_memory();
  PoolStats pool_stats();

  // Messages the validation layer reported since the last call.
  std::vector<std::string> take_validation_messages();
  void record_validation_message(std::string message);

  // Whether the shaders' fma() rounds once (measured on first use).
  Result<bool> fused_fma();

  // Work recorded since creation, for tests and benchmarks.
  uint64_t submissions() const { return submissions_; }
  // Read-backs (`download` calls) and their bytes since creation.
  uint64_t read_backs() const { return read_backs_; }
  uint64_t read_back_bytes() const { return read_back_bytes_; }

 private:
  friend struct Allocation;
  struct Span {
    Block* block = nullptr;
    uint64_t offset = 0, size = 0;
    bool staging = false;
  };
  struct Batch;
  class Pool;

  Context() = default;
  Status init(const Options& options);
  Status ensure_recording();
  void barrier(VkCommandBuffer cb);
  Status submit_current(bool wait);
  Status wait_serial(uint64_t serial);
  void recycle_completed();
  void free_span(const Span& s);
  Result<VkDescriptorSet> allocate_set(const Pipeline& p);

  mutable std::recursive_mutex mu_;
  Vk vk_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkPhysicalDeviceType device_type_ = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  uint32_t queue_family_ = 0;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  std::string device_name_;
  Limits limits_;
  uint64_t block_bytes_ = 0;

  std::unique_ptr<Pool> device_pool_;
  std::unique_ptr<Pool> staging_pool_;

  std::unique_ptr<Batch> current_;
  std::deque<std::unique_ptr<Batch>> in_flight_;
  std::vector<std::unique_ptr<Batch>> spare_;
  uint64_t last_submitted_ = 0;
  uint64_t last_completed_ = 0;
  uint64_t submissions_ = 0;
  uint64_t read_backs_ = 0;
  uint64_t read_back_bytes_ = 0;
  uint64_t in_flight_staging_ = 0;
  // Freed ranges waiting for the serial they were last used in to complete.
  std::vector<std::pair<uint64_t, Span>> deferred_;
  void release_span(const Span& s);

  std::map<std::string, std::unique_ptr<Pipeline>> pipelines_;
  int fused_fma_ = -1;
  std::mutex messages_mu_;
  std::vector<std::string> messages_;
};

}  // namespace velkor::tensor::vulkan
