// The CPU backend: host memory, and every operation through the defaults of
// Backend, which are the CPU kernels themselves (no copies: the buffers are host
// memory already).
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tensor/backend.h"
#include "tensor/cpu_ops.h"

namespace velkor::tensor {

namespace {

// Owns memory from aligned_alloc and gives it back with free, so it must not be built around a
// pointer from another kind of allocation.
class HostBuffer final : public Buffer {
 public:
  HostBuffer(std::shared_ptr<Backend> backend, size_t bytes, void* memory)
      : Buffer(std::move(backend), bytes, memory, true) {}
  ~HostBuffer() override { std::free(host()); }
};

// Zero pages from the system, touched only where written.
class MappedBuffer final : public Buffer {
 public:
  MappedBuffer(std::shared_ptr<Backend> backend, size_t bytes, void* memory, size_t mapped)
      : Buffer(std::move(backend), bytes, memory, true), mapped_(mapped) {}
  ~MappedBuffer() override { ::munmap(host(), mapped_); }

 private:
  // munmap needs the length of the mapping, which is why it is kept with the buffer.
  size_t mapped_;
};

constexpr size_t kMapZeroedFrom = size_t(1) << 20;
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeFrom = size_t(32) << 20;

class CpuBackend final : public Backend {
 public:
  std::string_view name() const override { return "cpu"; }
  DeviceKind kind() const override { return DeviceKind::Cpu; }

  Result<std::shared_ptr<Buffer>> allocate(size_t bytes) override {
    if (bytes >= kHugeFrom) return allocate_huge(bytes);
    size_t rounded = (std::max<size_t>(bytes, 1) + 63) & ~size_t(63);
    void* p = std::aligned_alloc(64, rounded);
    if (p == nullptr) return fail("out of memory allocating {} bytes", bytes);
    return std::shared_ptr<Buffer>(std::make_shared<HostBuffer>(shared_from_this(), bytes, p));
  }
  // Large uninitialised buffers (written whole) on 2 MiB pages where the system
  // offers them: a fresh signal of a few hundred MiB otherwise costs one page fault
  // per 4 KiB on first write, taken under the address space's lock by every worker.
  Result<std::shared_ptr<Buffer>> allocate_huge(size_t bytes) {
    const size_t keep = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    const size_t mapped = keep + kHugePage;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail("out of memory allocating {} bytes", bytes);
    const uintptr_t base = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    // Only the aligned part is kept; the slack on either side goes back at once.
    if (aligned > base) ::munmap(p, aligned - base);
    const size_t tail = mapped - (aligned - base) - keep;
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + keep), tail);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), keep, MADV_HUGEPAGE);
#endif
    return std::shared_ptr<Buffer>(
        std::make_shared<MappedBuffer>(shared_from_this(), bytes, reinterpret_cast<void*>(aligned), keep));
  }
  // Zeroed buffers stay on small pages: they may be written sparsely (capacity
  // reserved ahead), and a huge page would make every touched corner 2 MiB resident.
  Result<std::shared_ptr<Buffer>> allocate_zeroed(size_t bytes) override {
    if (bytes < kMapZeroedFrom) {
      VELKOR_TRY(b, allocate(bytes));
      std::memset(b->host(), 0, bytes);
      return b;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail("out of memory allocating {} bytes", bytes);
    return std::shared_ptr<Buffer>(std::make_shared<MappedBuffer>(shared_from_this(), bytes, p, bytes));
  }
  Status upload(Buffer& dst, size_t offset, const void* src, size_t bytes) override {
    if (!dst.writable()) return fail("upload into read-only memory");
    if (bytes) std::memcpy(static_cast<char*>(dst.host()) + offset, src, bytes);
    return ok();
  }
  Status download(const Buffer& src, size_t offset, void* dst, size_t bytes) override {
    if (bytes) std::memcpy(dst, static_cast<const char*>(src.host()) + offset, bytes);
    return ok();
  }
  Status copy(Buffer& dst, size_t dst_offset, const Buffer& src, size_t src_offset, size_t bytes) override {
    if (!dst.writable()) return fail("copy into read-only memory");
    if (bytes) std::memmove(static_cast<char*>(dst.host()) + dst_offset,
                            static_cast<const char*>(src.host()) + src_offset, bytes);
    return ok();
  }
  Status fill_zero(Buffer& dst, size_t offset, size_t bytes) override {
    if (!dst.writable()) return fail("write into read-only memory");
    if (bytes) std::memset(static_cast<char*>(dst.host()) + offset, 0, bytes);
    return ok();
  }
  bool has_decoder_step() const override { return true; }
  Status decoder_step(const DecoderStep& step) override { return cpu::decoder_step(step); }
  // The process-wide CPU generator of random.h.
  Generator& generator() override { return device_generator(); }
};

const std::shared_ptr<Backend>& cpu_backend_ptr() {
  // Built on first use, once even across threads, and shared by the default-constructed Devices.
  static const std::shared_ptr<Backend> b = std::make_shared<CpuBackend>();
  return b;
}

}  // namespace

Backend& cpu_backend() { return *cpu_backend_ptr(); }

Device::Device() : backend_(cpu_backend_ptr()) {}
// A null backend means the CPU, so both constructors leave backend_ set and the accessors below
// can dereference it unchecked.
Device::Device(std::shared_ptr<Backend> backend) : backend_(backend ? std::move(backend) : cpu_backend_ptr()) {}
Device Device::cpu() { return Device(); }
DeviceKind Device::kind() const { return backend_->kind(); }
std::string_view Device::name() const { return backend_->name(); }
void Device::synchronize() const { backend_->synchronize(); }
void Device::release_cached_memory() const { backend_->release_cached_memory(); }
Generator& Device::generator() const { return backend_->generator(); }

}  // namespace velkor::tensor
