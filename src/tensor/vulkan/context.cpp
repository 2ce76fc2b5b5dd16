/*
 * Drives one Vulkan compute device: it picks the device, hands out buffer memory, and records
 * uploads, copies, fills and dispatches into command buffers. Work goes into one open batch,
 * current_, which ensure_recording starts and submit_current sends with a fence; it then waits in
 * in_flight_ until recycle_completed sees the fence signalled and moves it to spare_ for reuse.
 * Submitted batches get rising serial numbers, and comparing them with last_completed_ decides
 * when memory the GPU may still use can go back to its pool. Entry points such as upload and
 * dispatch lock mu_, while helpers such as ensure_recording and submit_current expect it to be
 * held already.
 */
#include "tensor/vulkan/context.h"

#include <algorithm>
#include <cstring>

#include "tensor/vulkan/shader_registry.h"

namespace velkor::tensor::vulkan {

namespace {

constexpr uint64_t kAlign = 256;  // >= every device's storage offset alignment
// 64 MiB. Requests above half a block get a block of their own, so with this size anything over 32
// MiB is not shared.
constexpr uint64_t kDefaultBlockBytes = 64ull << 20;
// 16 MiB, the largest piece one upload copy carries. Read-backs use pieces four times as large,
// and staging blocks hold at least two of these.
constexpr uint64_t kStagingChunk = 16ull << 20;
// Submit on our own once this much is recorded, so the GPU starts early and
// staging memory is bounded.
constexpr uint32_t kMaxCommandsPerBatch = 512;
// 256 MiB. An upload submits the open batch once it holds a quarter of this, 64 MiB or four full
// pieces, so earlier pieces can finish while later ones are being copied.
constexpr uint64_t kMaxStagingInFlight = 256ull << 20;
// A batch of 512 dispatches fills two descriptor pools of this size.
constexpr uint32_t kSetsPerPool = 256;
// Sizes the fixed arrays in dispatch. pipeline() refuses larger counts and dispatch insists on the
// pipeline's own count, so indexing those arrays stays in range.
constexpr uint32_t kMaxBindings = 8;

// Value-initialises the struct, so pNext is null and fields the caller leaves out are zero, which
// Vulkan reads as absent or default. Without it the driver would follow garbage pointers.
template <typename T>
T vk_struct(VkStructureType type) {
  T v{};
  v.sType = type;
  return v;
}

// Rounds v up to a multiple of a: with a = 256, 1 gives 256, 256 stays and 257 gives 512. Zero
// stays zero, which is why callers sizing an allocation raise it to 1 first.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Returns from the enclosing function on failure, so it fits only functions returning Status or
// Result. Positive codes such as VK_INCOMPLETE count as failures too.
#define VK_CHECK(expr, what)                                                  \
  do {                                                                        \
    VkResult _r = (expr);                                                     \
    if (_r != VK_SUCCESS) return fail("{} failed: {}", what, vk_result_name(_r)); \
  } while (0)

// Runs inside whichever Vulkan call triggered the message, often while mu_ is held, and even
// during instance creation. It therefore touches nothing but the message list, which has a lock of
// its own.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                void* user) {
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT && data && data->pMessage)
    static_cast<Context*>(user)->record_validation_message(data->pMessage);
  // VK_TRUE would ask the layer to abort the Vulkan call that raised the message.
  return VK_FALSE;
}

const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

}  // namespace

// ---- pool ---------------------------------------------------------------------------

struct Block {
  // One memory object with one buffer bound at its start and covering the block. Allocations are
  // offsets into that buffer, so many tensors share a VkBuffer handle.
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t size = 0;
  // Sum of the rounded sizes handed out. Zero marks the block as one release_empty may destroy.
  uint64_t used = 0;
  // Host address of the block's first byte, valid for the block's whole life; null in a pool that
  // is not mapped.
  uint8_t* mapped = nullptr;
  // Holds exactly one allocation at offset 0, is skipped when looking for free space, and is
  // destroyed as soon as that allocation is released.
  bool dedicated = false;
  std::map<uint64_t, uint64_t> free;  // offset -> size, coalesced
};

// First-fit allocator over blocks of one memory type. It has no lock and knows nothing of GPU
// progress: callers hold mu_ and release a range only once no pending work uses it.
class Context::Pool {
 public:
  Pool(Vk& vk, VkDevice device, uint32_t memory_type, bool mapped, uint64_t block_bytes)
      : vk_(vk), device_(device), type_(memory_type), mapped_(mapped), block_bytes_(block_bytes) {}
  // Destroys blocks even if ranges in them are still handed out, so it must run while the device
  // exists and after the GPU has gone idle.
  ~Pool() {
    for (auto& b : blocks_) destroy(*b);
  }

  // Returns a block and an offset in it. With 64 MiB blocks, a 1000-byte request becomes 1024
  // bytes in a shared block, while a 40 MiB request gets a dedicated one. Zero bytes still take
  // one 256-byte unit, so distinct allocations never share an offset.
  Result<std::pair<Block*, uint64_t>> allocate(uint64_t bytes, uint64_t max_allocation) {
    bytes = round_up(std::max<uint64_t>(bytes, 1), kAlign);
    if (bytes > block_bytes_ / 2) {
      if (bytes > max_allocation)
        return fail("a buffer of {} bytes exceeds the device's largest allocation ({} bytes)", bytes,
                    max_allocation);
      VELKOR_TRY(b, create_block(bytes, true));
      // create_block lists the whole range as free, so a dedicated block has to be marked full by
      // hand.
      b->used = bytes;
      b->free.clear();
      return std::pair<Block*, uint64_t>{b, 0};
    }
    for (auto& b : blocks_) {
      if (b->dedicated) continue;
      if (auto off = take(*b, bytes)) return std::pair<Block*, uint64_t>{b.get(), *off};
    }
    VELKOR_TRY(b, create_block(block_bytes_, false));
    // Cannot come back empty: the request is at most half of a fresh, wholly free block.
    auto off = take(*b, bytes);
    return std::pair<Block*, uint64_t>{b, *off};
  }

  // Takes the requested or the rounded size, since both round to the same value: 1000 and 1024
  // each give back 1024. A shared block that becomes empty is kept for reuse until release_empty
  // runs.
  void release(Block* b, uint64_t offset, uint64_t size) {
    size = round_up(std::max<uint64_t>(size, 1), kAlign);
    if (b->dedicated) {
      auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](auto& p) { return p.get() == b; });
      // The block is gone after this, so b must not be used again by the caller either.
      destroy(*b);
      blocks_.erase(it);
      return;
    }
    b->used -= size;
    // Merges with free neighbours so the map never holds two touching ranges. With free ranges
    // 0+256 and 768+256, releasing 512 bytes at 256 first joins the left one (0+768), then the
    // right one, leaving a single range 0+1024.
    auto next = b->free.lower_bound(offset);
    if (next != b->free.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == offset) {
        offset = prev->first;
        size += prev->second;
        // Erasing one map entry leaves other iterators valid, so next can still be used below.
        b->free.erase(prev);
      }
    }
    if (next != b->free.end() && offset + size == next->first) {
      size += next->second;
      b->free.erase(next);
    }
    b->free[offset] = size;
  }

  // Frees blocks nothing is allocated from.
  void release_empty() {
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      if ((*it)->used == 0) {
        destroy(**it);
        it = blocks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Used bytes count rounded sizes, so 100 bytes requested show up as 256.
  PoolStats stats() const {
    PoolStats s;
    for (auto& b : blocks_) {
      s.reserved_bytes += b->size;
      s.used_bytes += b->used;
      ++s.blocks;
    }
    return s;
  }

 private:
  // Takes the lowest free range that is large enough and puts the tail back: 256 bytes out of a
  // free 0+1024 gives offset 0 and leaves 256+768. Sizes are multiples of kAlign, so offsets are
  // too.
  static std::optional<uint64_t> take(Block& b, uint64_t bytes) {
    for (auto it = b.free.begin(); it != b.free.end(); ++it) {
      if (it->second < bytes) continue;
      uint64_t off = it->first, rest = it->second - bytes;
      b.free.erase(it);
      if (rest > 0) b.free[off + bytes] = rest;
      b.used += bytes;
      return off;
    }
    return std::nullopt;
  }

  // Adds the block to blocks_ only after the memory is bound and, if wanted, mapped, so a failure
  // leaves the pool as it was. The returned pointer survives growth of blocks_, because the vector
  // holds pointers rather than the blocks themselves.
  Result<Block*> create_block(uint64_t bytes, bool dedicated) {
    auto b = std::make_unique<Block>();
    b->size = bytes;
    b->dedicated = dedicated;
    auto bi = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bi.size = bytes;
    // Allocations from one block may serve as storage, texel or transfer buffers, so the shared
    // buffer needs these usages from the start; they can't be added later.
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
               VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VK_CHECK(vk_.vkCreateBuffer(device_, &bi, nullptr, &b->buffer), "vkCreateBuffer");
    VkMemoryRequirements req;
    vk_.vkGetBufferMemoryRequirements(device_, b->buffer, &req);
    auto ai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    // The driver may need more than the buffer's own size, so its figure is the one to allocate.
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type_;
    VkResult r = vk_.vkAllocateMemory(device_, &ai, nullptr, &b->memory);
    if (r != VK_SUCCESS) {
      vk_.vkDestroyBuffer(device_, b->buffer, nullptr);
      return fail("out of GPU memory: allocating {} bytes failed ({})", bytes, vk_result_name(r));
    }
    r = vk_.vkBindBufferMemory(device_, b->buffer, b->memory, 0);
    // Mapped once and left mapped, so staging copies are a plain memcpy at mapped + offset.
    if (r == VK_SUCCESS && mapped_) {
      void* p = nullptr;
      r = vk_.vkMapMemory(device_, b->memory, 0, VK_WHOLE_SIZE, 0, &p);
      b->mapped = static_cast<uint8_t*>(p);
    }
    if (r != VK_SUCCESS) {
      destroy(*b);
      return fail("binding GPU memory failed: {}", vk_result_name(r));
    }
    b->free[0] = bytes;
    blocks_.push_back(std::move(b));
    return blocks_.back().get();
  }

  // Nulls the handles so a second call does nothing. It does not remove the block from blocks_;
  // the callers do that.
  void destroy(Block& b) {
    if (b.buffer) vk_.vkDestroyBuffer(device_, b.buffer, nullptr);
    if (b.memory) vk_.vkFreeMemory(device_, b.memory, nullptr);  // unmaps too
    b.buffer = VK_NULL_HANDLE;
    b.memory = VK_NULL_HANDLE;
  }

  // Refers to the function table inside Context, so a pool must not outlive its context.
  Vk& vk_;
  VkDevice device_;
  uint32_t type_;
  bool mapped_;
  uint64_t block_bytes_;
  std::vector<std::unique_ptr<Block>> blocks_;
};

// ---- batches ------------------------------------------------------------------------

struct Context::Batch {
  // Begun in ensure_recording and reset in recycle_completed; it may not be reset or recorded
  // again while the GPU is still running it.
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> pools;
  size_t pool_index = 0;    // pool now allocated from
  // Sets taken from the current pool since the last reset. At kSetsPerPool, allocate_set moves on
  // to the next pool.
  uint32_t sets_in_pool = 0;
  // Counts copies, fills and dispatches. Zero tells flush and free_span that the open batch holds
  // no work.
  uint32_t commands = 0;
  // Set when the batch is submitted; meaningless while it is still being recorded.
  uint64_t serial = 0;
  // Rounded upload bytes held by this batch. Added to in_flight_staging_ at submission and taken
  // off again when the batch completes.
  uint64_t staging_bytes = 0;
  std::vector<Span> staging;  // released when the batch completes
  std::vector<VkBufferView> views;  // destroyed when the batch completes
  // Read-backs to copy out once the batch completes: (staging span, host pointer).
};

// Does not wait for the GPU: free_span delays the release if work may still use the range. ctx is
// an owning reference, so the context stays alive until its last allocation is gone.
Allocation::~Allocation() {
  if (ctx && block) ctx->free_span(Context::Span{block, offset, size, staging});
}

// ---- creation -----------------------------------------------------------------------

Result<std::shared_ptr<Context>> Context::create(const Options& options) {
  std::shared_ptr<Context> ctx(new Context());
  // On failure the shared pointer drops the half-built context, so the destructor must cope with
  // initialisation that stopped at any step.
  VELKOR_CHECK(ctx->init(options));
  return ctx;
}

// The steps depend on each other: loader entry points, then the instance and its functions, then
// device choice and limits, then the device and its functions, and last the pools, which need the
// block size derived from the limits.
Status Context::init(const Options& options) {
  VELKOR_TRY(vk, load_vulkan_loader());
  vk_ = vk;

  uint32_t api = VK_API_VERSION_1_0;
  // A 1.0 loader does not have this function, so a null pointer leaves the assumed version at 1.0
  // and the check below rejects it.
  if (vk_.vkEnumerateInstanceVersion) vk_.vkEnumerateInstanceVersion(&api);
  if (api < VK_API_VERSION_1_1)
    return fail("the Vulkan loader supports only Vulkan 1.0 (1.1 is needed); update it, or run with --backend cpu");

  std::vector<const char*> layers, extensions;
  if (options.validation) {
    uint32_t n = 0;
    vk_.vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> props(n);
    vk_.vkEnumerateInstanceLayerProperties(&n, props.data());
    bool found = std::any_of(props.begin(), props.end(),
                             [](auto& p) { return std::strcmp(p.layerName, kValidationLayer) == 0; });
    // Fails rather than running unchecked, so a caller who asked for validation never mistakes
    // silence for a valid run.
    if (!found) return fail("the Vulkan validation layer is not installed (vulkan-validationlayers)");
    layers.push_back(kValidationLayer);
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  }

  auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "velkor-generate";
  app.apiVersion = VK_API_VERSION_1_1;
  auto dbg = vk_struct<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
  dbg.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  dbg.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
  dbg.pfnUserCallback = on_debug_message;
  dbg.pUserData = this;
  auto ici = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  ici.pApplicationInfo = &app;
  ici.enabledLayerCount = uint32_t(layers.size());
  ici.ppEnabledLayerNames = layers.data();
  ici.enabledExtensionCount = uint32_t(extensions.size());
  ici.ppEnabledExtensionNames = extensions.data();
  // Chaining the messenger settings here covers vkCreateInstance and vkDestroyInstance themselves,
  // during which the messenger created below does not exist.
  if (options.validation) ici.pNext = &dbg;
  VkResult r = vk_.vkCreateInstance(&ici, nullptr, &instance_);
  if (r == VK_ERROR_INCOMPATIBLE_DRIVER)
    return fail(
        "no Vulkan driver found (the loader lists no usable driver); install one (for a software "
        "device, Mesa's mesa-vulkan-drivers), or run with --backend cpu");
  if (r != VK_SUCCESS)
    return fail("creating the Vulkan instance failed ({}); run with --backend cpu", vk_result_name(r));
  // Must come before the device queries, which go through the pointers it loads.
  VELKOR_CHECK(load_instance_functions(vk_, instance_));
  if (options.validation && vk_.vkCreateDebugUtilsMessengerEXT)
    VK_CHECK(vk_.vkCreateDebugUtilsMessengerEXT(instance_, &dbg, nullptr, &messenger_),
             "vkCreateDebugUtilsMessengerEXT");

  uint32_t count = 0;
  r = vk_.vkEnumeratePhysicalDevices(instance_, &count, nullptr);
  // Some loaders report a missing driver as an initialisation failure instead of an empty list, so
  // both give the same advice.
  if (r == VK_ERROR_INITIALIZATION_FAILED || (r == VK_SUCCESS && count == 0))
    return fail(
        "no Vulkan driver found (no device is available); install one (for a software device, "
        "Mesa's mesa-vulkan-drivers), or run with --backend cpu");
  std::vector<VkPhysicalDevice> devices(count);
  VK_CHECK(vk_.vkEnumeratePhysicalDevices(instance_, &count, devices.data()), "vkEnumeratePhysicalDevices");

  // Discrete, integrated, virtual, then anything else (a CPU device); among equals
  // the first listed. Each needs Vulkan 1.1 and a compute queue.
  auto rank = [](VkPhysicalDeviceType t) {
    switch (t) {
      case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
      case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
      case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
      case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
      default: return 4;
    }
  };
  // Above any value rank returns, so the first suitable device is always taken.
  int best_rank = 99;
  // Tells apart the two ways to end up without a device: all too old, or new enough but without a
  // compute queue.
  bool any_new_enough = false;
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties p;
    vk_.vkGetPhysicalDeviceProperties(d, &p);
    if (p.apiVersion < VK_API_VERSION_1_1) continue;
    any_new_enough = true;
    uint32_t nq = 0;
    vk_.vkGetPhysicalDeviceQueueFamilyProperties(d, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qf(nq);
    vk_.vkGetPhysicalDeviceQueueFamilyProperties(d, &nq, qf.data());
    int family = -1;
    // A compute queue without graphics first (dedicated compute), else any.
    for (uint32_t i = 0; i < nq && family < 0; ++i)
      if ((qf[i].queueFlags & VK_QUEUE_COMPUTE_BIT) && !(qf[i].queueFlags & VK_QUEUE_GRAPHICS_BIT))
        family = int(i);
    for (uint32_t i = 0; i < nq && family < 0; ++i)
      if (qf[i].queueFlags & VK_QUEUE_COMPUTE_BIT) family = int(i);
    if (family < 0) continue;
    // Strictly less, so a later device of equal rank does not replace an earlier one. The queue
    // family is stored together with the device because its index means nothing on another one.
    if (rank(p.deviceType) < best_rank) {
      best_rank = rank(p.deviceType);
      physical_ = d;
      queue_family_ = uint32_t(family);
    }
  }
  if (physical_ == VK_NULL_HANDLE) {
    if (!any_new_enough)
      return fail("no Vulkan 1.1 device found ({} older device(s)); update the driver, or run with --backend cpu",
                  count);
    return fail("no Vulkan device offers a compute queue; run with --backend cpu");
  }

  auto sg = vk_struct<VkPhysicalDeviceSubgroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
  auto props2 = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  props2.pNext = &sg;
  vk_.vkGetPhysicalDeviceProperties2(physical_, &props2);
  // A reference into props2, which the second query fills again for the same device, so the limits
  // read below remain valid.
  const VkPhysicalDeviceLimits& L = props2.properties.limits;
  device_name_ = props2.properties.deviceName;
  device_type_ = props2.properties.deviceType;
  auto m3 = vk_struct<VkPhysicalDeviceMaintenance3Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
  props2.pNext = &m3;
  vk_.vkGetPhysicalDeviceProperties2(physical_, &props2);

  limits_.max_storage_range = L.maxStorageBufferRange;
  // Falls back to 1 GiB if the driver reports zero, since a zero limit would make every dedicated
  // allocation fail.
  limits_.max_allocation = m3.maxMemoryAllocationSize ? m3.maxMemoryAllocationSize : (1ull << 30);
  // One alignment that suits both binding kinds. Vulkan alignments are powers of two, so the
  // largest is a multiple of the others: 64 for storage and 16 for texel gives 64.
  limits_.storage_offset_align =
      std::max<uint64_t>({L.minStorageBufferOffsetAlignment, L.minTexelBufferOffsetAlignment, 4});
  limits_.max_texel_elements = L.maxTexelBufferElements;
  // CPU devices get the CPU-style setup, texel weights included, unless the options ask for the
  // GPU style.
  limits_.cpu_style = props2.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && !options.gpu_style_kernels;
  limits_.texel_weights = limits_.cpu_style;
  for (int i = 0; i < 3; ++i) limits_.max_groups[i] = L.maxComputeWorkGroupCount[i];
  limits_.max_shared_bytes = L.maxComputeSharedMemorySize;
  limits_.max_workgroup_invocations = L.maxComputeWorkGroupInvocations;
  // Subgroups are used only if the compute stage has both basic and arithmetic operations and the
  // size is 4 to 128; otherwise subgroup_size keeps its initial value.
  const uint32_t want_ops = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
  if (!options.disable_subgroups && (sg.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) &&
      (sg.supportedOperations & want_ops) == want_ops && sg.subgroupSize >= 4 && sg.subgroupSize <= 128)
    limits_.subgroup_size = sg.subgroupSize;
  // The options can lower the device's limits but not raise them, which lets small pieces and
  // grids be exercised on a large device.
  if (options.max_storage_range)
    limits_.max_storage_range = std::min(limits_.max_storage_range, options.max_storage_range);
  if (options.max_group_count)
    for (auto& g : limits_.max_groups) g = std::min(g, options.max_group_count);
  // Bindings start at multiples of kAlign; keep every piece a multiple of it too.
  limits_.max_storage_range = limits_.max_storage_range / kAlign * kAlign;
  block_bytes_ = options.block_bytes ? options.block_bytes : kDefaultBlockBytes;
  block_bytes_ = std::min({block_bytes_, limits_.max_allocation, limits_.max_storage_range});
  // Block sizes must be multiples of kAlign or the free ranges in a block would lose their
  // alignment. A requested 1000 rounds down to 768, and the floor then raises it to 1024.
  block_bytes_ = std::max<uint64_t>(block_bytes_ / kAlign * kAlign, kAlign * 4);

  VkPhysicalDeviceFeatures supported{};
  {
    auto f2 = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    vk_.vkGetPhysicalDeviceFeatures2(physical_, &f2);
    supported = f2.features;
  }
  VkPhysicalDeviceFeatures enabled{};
  // The one optional feature that gets enabled, and only where supported, since asking for a
  // missing feature makes device creation fail. Kernels using doubles depend on limits_.float64.
  enabled.shaderFloat64 = supported.shaderFloat64;
  limits_.float64 = supported.shaderFloat64 == VK_TRUE;

  float priority = 1.0f;
  auto qci = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  qci.queueFamilyIndex = queue_family_;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  auto dci = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.pEnabledFeatures = &enabled;
  VK_CHECK(vk_.vkCreateDevice(physical_, &dci, nullptr, &device_), "creating the Vulkan device");
  VELKOR_CHECK(load_device_functions(vk_, device_));
  vk_.vkGetDeviceQueue(device_, queue_family_, 0, &queue_);

  auto cpi = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  // Lets recycle_completed reset one command buffer while others from the same pool are still
  // running.
  cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cpi.queueFamilyIndex = queue_family_;
  VK_CHECK(vk_.vkCreateCommandPool(device_, &cpi, nullptr, &command_pool_), "vkCreateCommandPool");

  // Memory types: device-local for tensors, host-visible coherent (cached when
  // offered) for staging.
  VkPhysicalDeviceMemoryProperties mp;
  vk_.vkGetPhysicalDeviceMemoryProperties(physical_, &mp);
  // A throwaway buffer, created just to learn from memoryTypeBits which memory types the device
  // accepts for storage and transfer buffers.
  auto probe = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  probe.size = 4096;
  probe.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer probe_buffer;
  VK_CHECK(vk_.vkCreateBuffer(device_, &probe, nullptr, &probe_buffer), "vkCreateBuffer");
  VkMemoryRequirements req;
  vk_.vkGetBufferMemoryRequirements(device_, probe_buffer, &req);
  vk_.vkDestroyBuffer(device_, probe_buffer, nullptr);
  // Returns the first allowed type with both the wanted and the preferred flags, else the first
  // with the wanted ones, else -1. With prefer at 0, the first wanted match wins.
  auto find_type = [&](VkMemoryPropertyFlags want, VkMemoryPropertyFlags prefer) -> int {
    int fallback = -1;
    for (uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
      if (!(req.memoryTypeBits & (1u << i))) continue;
      VkMemoryPropertyFlags f = mp.memoryTypes[i].propertyFlags;
      if ((f & want) != want) continue;
      if ((f & prefer) == prefer) return int(i);
      if (fallback < 0) fallback = int(i);
    }
    return fallback;
  };
  int device_type = find_type(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
  // If no allowed type is device-local, any allowed type will do.
  if (device_type < 0) device_type = find_type(0, 0);
  // Coherent memory is a must because uploads and read-backs never flush or invalidate the
  // mapping. Cached memory is merely preferred, as it makes host reads faster.
  int staging_type = find_type(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                               VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
  if (device_type < 0 || staging_type < 0)
    return fail("the Vulkan device offers no usable memory type; run with --backend cpu");
  device_pool_ = std::make_unique<Pool>(vk_, device_, uint32_t(device_type), false, block_bytes_);
  // Blocks of at least 32 MiB mean a full 16 MiB upload piece is no more than half a block, so it
  // shares a reusable block instead of creating and destroying a dedicated one each time.
  staging_pool_ = std::make_unique<Pool>(vk_, device_, uint32_t(staging_type), true,
                                         std::max<uint64_t>(kStagingChunk * 2, block_bytes_));
  return ok();
}

Context::~Context() {
  if (device_) {
    // Nothing below may be destroyed while the GPU is still using it.
    vk_.vkDeviceWaitIdle(device_);
    auto destroy_batch = [&](Batch& b) {
      for (auto p : b.pools) vk_.vkDestroyDescriptorPool(device_, p, nullptr);
      for (auto v : b.views) vk_.vkDestroyBufferView(device_, v, nullptr);
      if (b.fence) vk_.vkDestroyFence(device_, b.fence, nullptr);
    };
    if (current_) destroy_batch(*current_);
    for (auto& b : in_flight_) destroy_batch(*b);
    for (auto& b : spare_) destroy_batch(*b);
    for (auto& [name, p] : pipelines_) {
      vk_.vkDestroyPipeline(device_, p->pipeline, nullptr);
      vk_.vkDestroyPipelineLayout(device_, p->layout, nullptr);
      vk_.vkDestroyDescriptorSetLayout(device_, p->set_layout, nullptr);
    }
    // Reset by hand because member destructors would run only after vkDestroyDevice. Spans left in
    // deferred_ need no release, as the pools destroy their blocks whole.
    device_pool_.reset();
    staging_pool_.reset();
    // Also frees the command buffers of the batches, which is why destroy_batch leaves them alone.
    vk_.vkDestroyCommandPool(device_, command_pool_, nullptr);
    vk_.vkDestroyDevice(device_, nullptr);
  }
  if (messenger_) vk_.vkDestroyDebugUtilsMessengerEXT(instance_, messenger_, nullptr);
  if (instance_) vk_.vkDestroyInstance(instance_, nullptr);
}

// ---- recording ----------------------------------------------------------------------

Status Context::ensure_recording() {
  // Guarantees on success that current_ is open for recording. Call it before touching
  // current_->cb, and again after anything that may have submitted the batch.
  if (current_) return ok();
  // Done first so a batch that has just finished can be reused instead of creating another one.
  recycle_completed();
  std::unique_ptr<Batch> b;
  if (!spare_.empty()) {
    b = std::move(spare_.back());
    spare_.pop_back();
  } else {
    b = std::make_unique<Batch>();
    auto ai = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = command_pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VK_CHECK(vk_.vkAllocateCommandBuffers(device_, &ai, &b->cb), "vkAllocateCommandBuffers");
    auto fi = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VK_CHECK(vk_.vkCreateFence(device_, &fi, nullptr, &b->fence), "vkCreateFence");
  }
  auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VK_CHECK(vk_.vkBeginCommandBuffer(b->cb, &bi), "vkBeginCommandBuffer");
  // Set only after recording has begun, so a non-null current_ always has a begun command buffer.
  current_ = std::move(b);
  return ok();
}

// Every command sees the writes of the ones before it (compute and transfers alike).
void Context::barrier(VkCommandBuffer cb) {
  auto mb = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  // A global barrier: no tracking of which buffer a command touches, at the price of running
  // dependent and independent commands one after another. Barriers reach across submissions on the
  // same queue, so the last one in a batch also orders the next batch behind it.
  mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                     VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  VkPipelineStageFlags stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  vk_.vkCmdPipelineBarrier(cb, stages, stages, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

Status Context::submit_current(bool wait) {
  if (!current_) {
    // With nothing open, a waiting caller still waits for batches submitted earlier.
    if (wait && last_submitted_ > last_completed_) return wait_serial(last_submitted_);
    return ok();
  }
  Batch& b = *current_;
  // Host reads of staging memory see the transfers.
  auto mb = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  // A signalled fence shows the work is done but does not by itself make its writes visible to the
  // host; this barrier does, and download relies on it.
  mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vk_.vkCmdPipelineBarrier(b.cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
  VK_CHECK(vk_.vkEndCommandBuffer(b.cb), "vkEndCommandBuffer");
  auto si = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  si.commandBufferCount = 1;
  si.pCommandBuffers = &b.cb;
  // A reused batch still has its fence signalled from last time, and vkQueueSubmit needs an
  // unsignalled one.
  VK_CHECK(vk_.vkResetFences(device_, 1, &b.fence), "vkResetFences");
  VK_CHECK(vk_.vkQueueSubmit(queue_, 1, &si, b.fence), "vkQueueSubmit");
  ++submissions_;
  // The number is taken only once the queue has accepted the work, so in_flight_ stays sorted by
  // serial with no gaps.
  b.serial = ++last_submitted_;
  in_flight_staging_ += b.staging_bytes;
  in_flight_.push_back(std::move(current_));
  if (wait) return wait_serial(last_submitted_);
  return ok();
}

// Retires batches from the oldest on until the given serial is done. With 5, 6 and 7 in flight,
// waiting for 6 waits on 5 and then 6. Each pass retires at least the batch it waited for, so the
// loop ends.
Status Context::wait_serial(uint64_t serial) {
  while (last_completed_ < serial && !in_flight_.empty()) {
    Batch& b = *in_flight_.front();
    VkResult r = vk_.vkWaitForFences(device_, 1, &b.fence, VK_TRUE, UINT64_MAX);
    if (r != VK_SUCCESS) return fail("waiting for the GPU failed: {}", vk_result_name(r));
    recycle_completed();
  }
  return ok();
}

// Never blocks. It retires finished batches in order and stops at the first unfinished one, so
// last_completed_ = n means that all batches up to n are done, which the deferred frees depend on.
void Context::recycle_completed() {
  while (!in_flight_.empty()) {
    Batch& b = *in_flight_.front();
    if (vk_.vkGetFenceStatus(device_, b.fence) != VK_SUCCESS) break;
    last_completed_ = b.serial;
    // Upload staging goes back to the pool only now, since until the fence signals the GPU may
    // still be reading it.
    for (auto& s : b.staging) staging_pool_->release(s.block, s.offset, s.size);
    in_flight_staging_ -= b.staging_bytes;
    b.staging.clear();
    b.staging_bytes = 0;
    // Frees the batch's descriptor sets in one go and keeps the pools for its next use.
    for (auto p : b.pools) vk_.vkResetDescriptorPool(device_, p, 0);
    for (auto v : b.views) vk_.vkDestroyBufferView(device_, v, nullptr);
    b.views.clear();
    b.pool_index = 0;
    b.sets_in_pool = 0;
    b.commands = 0;
    vk_.vkResetCommandBuffer(b.cb, 0);
    spare_.push_back(std::move(in_flight_.front()));
    in_flight_.pop_front();
  }
  // Deferred frees whose last use is done.
  auto done = std::stable_partition(deferred_.begin(), deferred_.end(),
                                    [&](auto& d) { return d.first > last_completed_; });
  // The partition puts entries still waiting first. With last_completed_ at 5 and entries for
  // serials 4, 6 and 5, the one for 6 stays and 4 and 5 are released.
  std::vector<std::pair<uint64_t, Span>> ready(done, deferred_.end());
  deferred_.erase(done, deferred_.end());
  for (auto& d : ready) release_span(d.second);
}

// Releases at once, so the caller must hold mu_ and know that the GPU has finished with the span.
void Context::release_span(const Span& s) {
  (s.staging ? staging_pool_ : device_pool_)->release(s.block, s.offset, s.size);
}

// Lets callers drop a Buffer right after recording work that uses it, although dispatch keeps only
// raw handles.
void Context::free_span(const Span& s) {
  std::lock_guard lock(mu_);
  // The work recorded so far may still read it: free once that work is done.
  uint64_t needed = (current_ && current_->commands > 0) ? last_submitted_ + 1 : last_submitted_;
  // With last_submitted_ at 7 and commands in the open batch, the span waits for serial 8, the
  // number that batch will get; with no commands recorded, it waits for 7. A batch that has
  // finished but is not yet recycled still counts as pending.
  if (needed <= last_completed_) {
    release_span(s);
  } else {
    deferred_.emplace_back(needed, s);
  }
}

// ---- memory -------------------------------------------------------------------------

Result<Buffer> Context::allocate(uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto got = device_pool_->allocate(bytes, limits_.max_allocation);
  if (!got) {
    // Free what the GPU has finished with, and empty blocks, then try once more.
    VELKOR_CHECK(submit_current(true));
    // The wait above also ran the deferred frees through recycle_completed, so blocks emptied by
    // them go back to the driver here and make room for a block of another size.
    device_pool_->release_empty();
    got = device_pool_->allocate(bytes, limits_.max_allocation);
    if (!got) return fail(std::move(got).error());
  }
  auto a = std::make_shared<Allocation>();
  a->ctx = shared_from_this();
  a->block = got->first;
  a->buffer = got->first->buffer;
  a->offset = got->second;
  // Stores the rounded size, so the range checks in upload, download, copy and fill accept access
  // to the padding: a 100-byte buffer has a size of 256.
  a->size = round_up(std::max<uint64_t>(bytes, 1), kAlign);
  return a;
}

// Copies src into staging before returning, so the caller may reuse it at once, while the GPU copy
// is merely recorded. 40 MiB go as pieces of 16, 16 and 8 MiB. If a later piece fails, the earlier
// ones stay recorded.
Status Context::upload(const Buffer& dst, uint64_t offset, const void* src, uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (offset + bytes > dst->size) return fail("upload of {} bytes at {} past the buffer's end", bytes, offset);
  const uint8_t* p = static_cast<const uint8_t*>(src);
  while (bytes > 0) {
    uint64_t n = std::min(bytes, kStagingChunk);
    // Bounds staging memory by waiting for the oldest batch. With four batches of 64 MiB in
    // flight, the next 16 MiB piece waits for the first and gets its 64 MiB back.
    if (in_flight_staging_ + n > kMaxStagingInFlight && !in_flight_.empty())
      VELKOR_CHECK(wait_serial(in_flight_.front()->serial));
    VELKOR_TRY(st, staging_pool_->allocate(n, limits_.max_allocation));
    std::memcpy(st.first->mapped + st.second, p, n);
    VELKOR_CHECK(ensure_recording());
    VkBufferCopy region{st.second, dst->offset + offset, n};
    vk_.vkCmdCopyBuffer(current_->cb, st.first->buffer, dst->buffer, 1, &region);
    barrier(current_->cb);
    // The batch owns the span from here on and gives it back when it completes.
    current_->staging.push_back(Span{st.first, st.second, n, true});
    current_->staging_bytes += round_up(n, kAlign);
    ++current_->commands;
    if (current_->staging_bytes >= kMaxStagingInFlight / 4) VELKOR_CHECK(submit_current(false));
    p += n;
    offset += n;
    bytes -= n;
  }
  return ok();
}

// Blocks until the data has arrived. Each piece submits the open batch, so everything recorded
// before is included in the result. 150 MiB take three submit-and-wait rounds of 64, 64 and 22
// MiB, yet count as one read-back.
Status Context::download(const Buffer& src, uint64_t offset, void* dst, uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (offset + bytes > src->size) return fail("read-back of {} bytes at {} past the buffer's end", bytes, offset);
  ++read_backs_;
  read_back_bytes_ += bytes;
  uint8_t* p = static_cast<uint8_t*>(dst);
  while (bytes > 0) {
    uint64_t n = std::min(bytes, kStagingChunk * 4);
    VELKOR_TRY(st, staging_pool_->allocate(n, limits_.max_allocation));
    // Wrapped in a lambda so that an early return from VELKOR_CHECK ends here as a status, and the
    // staging span is given back in one place before the status is passed on.
    Status s = [&]() -> Status {
      VELKOR_CHECK(ensure_recording());
      VkBufferCopy region{src->offset + offset, st.second, n};
      vk_.vkCmdCopyBuffer(current_->cb, src->buffer, st.first->buffer, 1, &region);
      ++current_->commands;
      return submit_current(true);
    }();
    if (s) std::memcpy(p, st.first->mapped + st.second, n);
    // Not added to the batch's staging list, which would release the span a second time on
    // recycling.
    staging_pool_->release(st.first, st.second, n);
    VELKOR_CHECK(std::move(s));
    p += n;
    offset += n;
    bytes -= n;
  }
  return ok();
}

// Only records the copy. The two ranges must not overlap if src and dst share memory, as
// vkCmdCopyBuffer requires.
Status Context::copy(const Buffer& src, uint64_t src_offset, const Buffer& dst, uint64_t dst_offset,
                     uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (src_offset + bytes > src->size || dst_offset + bytes > dst->size)
    return fail("buffer copy of {} bytes out of range", bytes);
  // Vulkan does not allow a copy region of size zero.
  if (bytes == 0) return ok();
  VELKOR_CHECK(ensure_recording());
  VkBufferCopy region{src->offset + src_offset, dst->offset + dst_offset, bytes};
  vk_.vkCmdCopyBuffer(current_->cb, src->buffer, dst->buffer, 1, &region);
  barrier(current_->cb);
  ++current_->commands;
  return ok();
}

Status Context::fill(const Buffer& dst, uint64_t offset, uint64_t bytes, uint32_t word) {
  std::lock_guard lock(mu_);
  // vkCmdFillBuffer writes whole 32-bit words. The buffer's own offset is a multiple of 256, so
  // checking the relative offset is enough.
  if (offset + bytes > dst->size || bytes % 4 || offset % 4) return fail("buffer fill out of range");
  if (bytes == 0) return ok();
  VELKOR_CHECK(ensure_recording());
  vk_.vkCmdFillBuffer(current_->cb, dst->buffer, dst->offset + offset, bytes, word);
  barrier(current_->cb);
  ++current_->commands;
  return ok();
}

// ---- pipelines and dispatch ---------------------------------------------------------

Result<const Pipeline*> Context::pipeline(std::string_view name, uint32_t bindings,
                                          std::span<const uint32_t> spec, uint32_t texel_mask) {
  std::lock_guard lock(mu_);
  // A name x with mask 2 and constants 64 and 1 gives the key x/2:64:1, so each variant is built
  // once. The binding count is not in the key: a cached pipeline keeps the count it was first
  // built with.
  std::string key(name);
  key.append("/");
  key.append(std::to_string(texel_mask));
  for (uint32_t v : spec) {
    key.push_back(':');
    key.append(std::to_string(v));
  }
  // The pointer handed out stays valid for the life of the context, since entries are never
  // evicted and each pipeline has its own heap object.
  if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second.get();
  const EmbeddedShader* code = nullptr;
  for (const auto& s : embedded_shaders())
    if (s.name == name) code = &s;
  if (code == nullptr) return fail("no shader named {}", name);
  if (bindings > kMaxBindings) return fail("too many bindings for {}", name);

  auto p = std::make_unique<Pipeline>();
  p->bindings = bindings;
  p->texel_mask = texel_mask;
  std::vector<VkDescriptorSetLayoutBinding> lb(bindings);
  for (uint32_t i = 0; i < bindings; ++i) {
    lb[i].binding = i;
    // Bit i of the mask picks the kind of binding i: mask 4 makes binding 2 a texel buffer and the
    // rest storage buffers.
    lb[i].descriptorType = (texel_mask >> i) & 1u ? VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER
                                                  : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    lb[i].descriptorCount = 1;
    lb[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  auto sli = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  sli.bindingCount = bindings;
  sli.pBindings = lb.data();
  VK_CHECK(vk_.vkCreateDescriptorSetLayout(device_, &sli, nullptr, &p->set_layout), "vkCreateDescriptorSetLayout");
  // The same full-size range for each pipeline, matching dispatch, which always pushes
  // kPushConstantBytes.
  VkPushConstantRange pcr{VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushConstantBytes};
  auto pli = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &p->set_layout;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &pcr;
  VK_CHECK(vk_.vkCreatePipelineLayout(device_, &pli, nullptr, &p->layout), "vkCreatePipelineLayout");

  auto smi = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  smi.codeSize = code->count * 4;
  smi.pCode = code->words;
  VkShaderModule module;
  VK_CHECK(vk_.vkCreateShaderModule(device_, &smi, nullptr, &module), "vkCreateShaderModule");
  std::vector<VkSpecializationMapEntry> entries(spec.size());
  // Constant id i reads the i-th word of spec, so the third value has id 2 and lies at byte 8. The
  // order of spec must match the ids in the shader.
  for (size_t i = 0; i < spec.size(); ++i) entries[i] = {uint32_t(i), uint32_t(i * 4), 4};
  VkSpecializationInfo si{uint32_t(entries.size()), entries.data(), spec.size() * 4, spec.data()};
  auto cpi = vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cpi.stage.module = module;
  cpi.stage.pName = "main";
  cpi.stage.pSpecializationInfo = spec.empty() ? nullptr : &si;
  cpi.layout = p->layout;
  VkResult r = vk_.vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cpi, nullptr, &p->pipeline);
  // The module is needed only while the pipeline is being built, so it goes before the result is
  // checked.
  vk_.vkDestroyShaderModule(device_, module, nullptr);
  if (r != VK_SUCCESS) return fail("building the {} pipeline failed: {}", name, vk_result_name(r));
  const Pipeline* out = p.get();
  pipelines_[key] = std::move(p);
  return out;
}

// Needs an open batch, and the set belongs to it: it becomes invalid when that batch is recycled,
// so it must not be kept for later dispatches.
Result<VkDescriptorSet> Context::allocate_set(const Pipeline& p) {
  Batch& b = *current_;
  if (b.pools.empty() || b.sets_in_pool >= kSetsPerPool) {
    if (!b.pools.empty()) ++b.pool_index;
    // A recycled batch goes through its old pools before creating more. With two pools, set 257
    // moves to index 1, which exists, and set 513 moves to index 2, which is created here.
    if (b.pool_index >= b.pools.size()) {
      // Enough storage descriptors for each set to use all eight bindings; texel descriptors are
      // budgeted at two per set on average.
      VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSetsPerPool * kMaxBindings},
                                       {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, kSetsPerPool * 2}};
      auto pi = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
      pi.maxSets = kSetsPerPool;
      pi.poolSizeCount = 2;
      pi.pPoolSizes = sizes;
      VkDescriptorPool pool;
      VK_CHECK(vk_.vkCreateDescriptorPool(device_, &pi, nullptr, &pool), "vkCreateDescriptorPool");
      b.pools.push_back(pool);
      b.pool_index = b.pools.size() - 1;
    }
    b.sets_in_pool = 0;
  }
  auto ai = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  ai.descriptorPool = b.pools[b.pool_index];
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &p.set_layout;
  VkDescriptorSet set;
  VK_CHECK(vk_.vkAllocateDescriptorSets(device_, &ai, &set), "vkAllocateDescriptorSets");
  ++b.sets_in_pool;
  return set;
}

Status Context::dispatch(const Pipeline& p, std::span<const BufferRange> bindings, const void* push,
                         uint32_t push_bytes, uint64_t groups) {
  std::lock_guard lock(mu_);
  // The argument and limit checks come before any recording, so a dispatch they reject leaves the
  // open batch untouched.
  if (bindings.size() != p.bindings) return fail("dispatch with {} bindings for {}", bindings.size(), p.bindings);
  if (push_bytes > kPushConstantBytes) return fail("push constants of {} bytes", push_bytes);
  if (groups == 0) return ok();
  // Spreads the groups over a grid when one row is too short. With a row limit of 65535, 100000
  // groups become 65535 by 2, which runs 131070, so a kernel must cope with group indices past the
  // count asked for.
  uint64_t gx = std::min<uint64_t>(groups, limits_.max_groups[0]);
  uint64_t gy = (groups + gx - 1) / gx;
  if (gy > limits_.max_groups[1]) return fail("a dispatch of {} work groups exceeds the device's grid", groups);
  VkDescriptorBufferInfo infos[kMaxBindings];
  VkWriteDescriptorSet writes[kMaxBindings];
  for (size_t i = 0; i < bindings.size(); ++i) {
    const BufferRange& b = bindings[i];
    if (b.texel != bool((p.texel_mask >> i) & 1u)) return fail("binding {} of the wrong kind", i);
    // Texel limits count elements, here 4-byte R32_UINT values, while storage limits count bytes.
    uint64_t limit = b.texel ? limits_.max_texel_elements * 4 : limits_.max_storage_range;
    if (b.range == 0 || b.range > limit || b.offset % limits_.storage_offset_align || (b.texel && b.range % 4))
      return fail("storage binding of {} bytes at {} breaks the device's limits", b.range, b.offset);
    infos[i] = {b.buffer, b.offset, b.range};
  }
  // Must come before the set is allocated, as submitting closes the batch the set would belong to.
  if (current_ && current_->commands >= kMaxCommandsPerBatch) VELKOR_CHECK(submit_current(false));
  VELKOR_CHECK(ensure_recording());
  VELKOR_TRY(set, allocate_set(p));
  // The descriptor writes point into this array and infos, so both must live until
  // vkUpdateDescriptorSets has read them.
  VkBufferView views[kMaxBindings];
  for (size_t i = 0; i < bindings.size(); ++i) {
    writes[i] = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    writes[i].dstSet = set;
    writes[i].dstBinding = uint32_t(i);
    writes[i].descriptorCount = 1;
    if (bindings[i].texel) {
      auto vi = vk_struct<VkBufferViewCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO);
      vi.buffer = bindings[i].buffer;
      vi.format = VK_FORMAT_R32_UINT;
      vi.offset = bindings[i].offset;
      vi.range = bindings[i].range;
      VK_CHECK(vk_.vkCreateBufferView(device_, &vi, nullptr, &views[i]), "vkCreateBufferView");
      // Handed to the batch straight after creation, so it is destroyed with the batch even if a
      // later binding fails.
      current_->views.push_back(views[i]);
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
      writes[i].pTexelBufferView = &views[i];
    } else {
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &infos[i];
    }
  }
  vk_.vkUpdateDescriptorSets(device_, uint32_t(bindings.size()), writes, 0, nullptr);
  VkCommandBuffer cb = current_->cb;
  vk_.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
  vk_.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0, nullptr);
  // Pads with zeros up to the full range, so a shader reading past push_bytes sees zeros rather
  // than values from an earlier dispatch.
  uint8_t pc[kPushConstantBytes] = {};
  if (push_bytes) std::memcpy(pc, push, push_bytes);
  vk_.vkCmdPushConstants(cb, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushConstantBytes, pc);
  vk_.vkCmdDispatch(cb, uint32_t(gx), uint32_t(gy), 1);
  // Issued after the command, not before, so whatever is recorded next can read its results
  // without a barrier of its own.
  barrier(cb);
  ++current_->commands;
  return ok();
}

// Starts the GPU on the recorded work without waiting. An open batch without commands stays open
// for later use.
Status Context::flush() {
  std::lock_guard lock(mu_);
  if (current_ && current_->commands == 0) return ok();
  return submit_current(false);
}

// Returns once recorded and submitted work is done; on the way, recycling also runs the frees that
// were waiting for it.
Status Context::synchronize() {
  std::lock_guard lock(mu_);
  if (current_ && current_->commands == 0) {
    // Nothing recorded: end the empty batch by submitting it anyway (cheap, rare).
  }
  return submit_current(true);
}

Status Context::release_cached_memory() {
  std::lock_guard lock(mu_);
  VELKOR_CHECK(submit_current(true));
  recycle_completed();
  // Runs after the wait, because a block counts as empty only once the deferred frees have been
  // applied. Blocks with a live Buffer in them stay.
  device_pool_->release_empty();
  staging_pool_->release_empty();
  return ok();
}

// Covers tensor memory only; staging blocks are not included.
PoolStats Context::pool_stats() {
  std::lock_guard lock(mu_);
  return device_pool_->stats();
}

// Finds out on the device whether fma rounds once or twice and caches the answer; a negative
// fused_fma_ means not tested yet, and a failed probe leaves it so, to be tried again. It holds
// mu_ while calling allocate, upload, pipeline, dispatch and download, which lock it again, so mu_
// has to be recursive.
Result<bool> Context::fused_fma() {
  std::lock_guard lock(mu_);
  if (fused_fma_ >= 0) return fused_fma_ == 1;
  // The exact square of 1 + 2^-23 is 1 + 2^-22 + 2^-46. A fused operation keeps the last term and,
  // after adding the third value, gives 2^-46; a separate multiply rounds the term away and gives
  // 0.
  const float in[4] = {1.0f + 0x1p-23f, 1.0f + 0x1p-23f, -(1.0f + 0x1p-22f), 0.0f};
  VELKOR_TRY(buf, allocate(sizeof in));
  VELKOR_CHECK(upload(buf, 0, in, sizeof in));
  VELKOR_TRY(p, pipeline("fma_probe", 1));
  BufferRange b{buf->buffer, buf->offset, sizeof in};
  VELKOR_CHECK(dispatch(*p, std::span<const BufferRange>(&b, 1), nullptr, 0, 1));
  float out[4];
  VELKOR_CHECK(download(buf, 0, out, sizeof out));
  fused_fma_ = out[3] == 0x1p-46f ? 1 : 0;
  return fused_fma_ == 1;
}

// Hands over the collected messages and leaves the list empty, so each message is returned once.
std::vector<std::string> Context::take_validation_messages() {
  std::lock_guard lock(messages_mu_);
  return std::exchange(messages_, {});
}

void Context::record_validation_message(std::string message) {
  // A lock apart from mu_, so messages can be collected while another thread holds mu_ during a
  // long GPU wait.
  std::lock_guard lock(messages_mu_);
  messages_.push_back(std::move(message));
}

}  // namespace velkor::tensor::vulkan
