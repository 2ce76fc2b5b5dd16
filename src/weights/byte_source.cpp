/*
 * Hands out the bytes of weight data from a file or from memory, either copied into fresh memory
 * or as a view that holds its backing alive through keepalive. Non-empty file views are mmap
 * regions owned by a Mapping; each is entered in a table under a mutex and counted for the SIGBUS
 * handler, which is installed before the first mapping is made. Residency advice finds its page
 * range through that table. A read past the end comes back short, while a view past the end fails.
 */
#include "weights/byte_source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace velkor::weights {

// The memory is aligned to 64 bytes, and the deleter must name the same alignment. Size 0 returns
// without allocating or setting keepalive.
Result<OwnedBytes> allocate_bytes(size_t size) {
  OwnedBytes out;
  out.size = size;
  if (size == 0) return out;
  void* p = ::operator new(size, std::align_val_t{64}, std::nothrow);
  if (p == nullptr) return fail("cannot allocate {} bytes", size);
  out.data = static_cast<std::byte*>(p);
  out.keepalive = std::shared_ptr<void>(p, [](void* q) { ::operator delete(q, std::align_val_t{64}); });
  return out;
}

Result<TensorBytes> ByteSource::read_exact(uint64_t offset, uint64_t length) const {
  VELKOR_TRY(bytes, read(offset, length));
  // read may return fewer bytes at the end of the data; this test turns a short result into an
  // error.
  if (bytes.size != length)
    return fail("I/O error: unexpected end of file (wanted {} bytes at offset {}, got {})", length, offset, bytes.size);
  return bytes;
}

// ---- mapping guard ------------------------------------------------------------
//
// A mapped page whose file was truncated faults with SIGBUS on access. While any
// weight mapping is alive that fault ends the process with a clear message rather
// than a crash report; other SIGBUS causes go to the previous disposition.

namespace {

// Raised after mmap succeeds and lowered after munmap. It is atomic because the signal handler
// reads it and must not take a lock.
std::atomic<long> g_live_mappings{0};
struct sigaction g_previous_bus;

void on_bus(int sig, siginfo_t* info, void* ucontext) {
  if (g_live_mappings.load(std::memory_order_relaxed) > 0) {
    // The message is a fixed array because a signal handler may not format or allocate; write and
    // _exit are allowed there.
    static const char kMessage[] =
        "Error: weight file changed on disk while mapped\n\nCaused by:\n    bus error reading a mapped tensor "
        "(the file was truncated or replaced in place)\n";
    ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)ignored;
    ::_exit(1);
  }
  // SA_SIGINFO decides which of the two handler fields is valid. A previous SIG_IGN is handled
  // like the default action.
  if (g_previous_bus.sa_flags & SA_SIGINFO) {
    if (g_previous_bus.sa_sigaction != nullptr) return g_previous_bus.sa_sigaction(sig, info, ucontext);
  } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN &&
             g_previous_bus.sa_handler != nullptr) {
    return g_previous_bus.sa_handler(sig);
  }
  // Default action: restore it and let the faulting access happen again.
  signal(SIGBUS, SIG_DFL);
}

void install_bus_guard() {
  static std::once_flag once;
  // Must happen once: a second sigaction would save on_bus as the previous handler, and forwarding
  // would then call itself without end.
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_bus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_previous_bus);
  });
}

// The live views (base address -> length): residency advice applies only to
// memory found here, never to owned memory, where dropping pages would lose data.
std::mutex g_views_mutex;
std::map<uintptr_t, size_t> g_views;

// Owns one mmap region and its entry in g_views. The live count is not raised here;
// FileSource::view does that just before.
struct Mapping {
  Mapping(void* b, size_t l) : base(b), length(l) {
    std::lock_guard<std::mutex> lock(g_views_mutex);
    g_views[reinterpret_cast<uintptr_t>(b)] = l;
  }
  // A copy would unmap the same region twice.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  void* base;
  size_t length;
  ~Mapping() {
    {
      // The entry goes before munmap. Once unmapped, the address may be given to a new mapping in
      // another thread, and a late erase would remove that mapping's entry.
      std::lock_guard<std::mutex> lock(g_views_mutex);
      g_views.erase(reinterpret_cast<uintptr_t>(base));
    }
    ::munmap(base, length);
    g_live_mappings.fetch_sub(1, std::memory_order_relaxed);
  }
};

// The page-aligned part of the view holding [p, p + n), or {0, 0}.
std::pair<uintptr_t, uintptr_t> view_pages(const void* data, size_t size) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(data);
  std::lock_guard<std::mutex> lock(g_views_mutex);
  // Live views do not overlap, so the last one that starts at or below p is the only candidate.
  auto it = g_views.upper_bound(p);
  if (it == g_views.begin()) return {0, 0};
  --it;
  const uintptr_t base = it->first, end = it->first + it->second;
  if (p < base || size > end - p) return {0, 0};
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, a base of 65536, p at 70536 and size 100, lo is 69632 and hi is 73728.
  // If the view ended at 71536, hi would be cut to that.
  const uintptr_t lo = p - (p - base) % page;
  const uintptr_t hi = std::min(end, (p + size + page - 1) / page * page);
  return {lo, hi};
}

}  // namespace

// ---- files --------------------------------------------------------------------

Result<std::shared_ptr<FileSource>> FileSource::open(const std::string& path) {
  // c_str would end at the NUL, and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error_from_errno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return fail(io_error_from_errno(err));
  }
  // Opening a directory for reading succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(io_error_from_errno(EISDIR));
  }
  return std::shared_ptr<FileSource>(new FileSource(fd, static_cast<uint64_t>(st.st_size), path));
}

FileSource::~FileSource() { ::close(fd_); }

Result<TensorBytes> FileSource::read(uint64_t offset, uint64_t length) const {
  // Never allocate past what the file held at open: a range beyond it reads short.
  length = offset >= size_ ? 0 : std::min(length, size_ - offset);
  if (length > SIZE_MAX) return fail("I/O error: read of {} bytes is too large", length);
  VELKOR_TRY(buf, allocate_bytes(static_cast<size_t>(length)));
  uint64_t got = 0;
  // pread may return less than asked, so the loop goes on until the range is full or the file
  // ends. It does not move the file position, so calls can share the descriptor.
  while (got < length) {
    uint64_t pos;
    if (__builtin_add_overflow(offset, got, &pos) || pos > static_cast<uint64_t>(INT64_MAX)) break;
    // Asks for at most 1 GiB at a time: 2.5 GiB takes at least three calls.
    size_t want = static_cast<size_t>(std::min<uint64_t>(length - got, 1u << 30));
    ssize_t n = ::pread(fd_, buf.data + got, want, static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("I/O error: {}", io_error_from_errno(errno).message());
    }
    // The file has become shorter since it was opened; what was read so far is returned.
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return into_tensor_bytes(std::move(buf), static_cast<size_t>(got));
}

Result<TensorBytes> FileSource::view(uint64_t offset, uint64_t length) const {
  uint64_t end;
  if (__builtin_add_overflow(offset, length, &end)) return fail("I/O error: range overflows");
  struct stat st;
  // The size is asked again because the file may have changed since open. Mapping beyond its end
  // can succeed and then fault on access.
  if (::fstat(fd_, &st) != 0) return fail("I/O error: {}", io_error_from_errno(errno).message());
  if (end > static_cast<uint64_t>(st.st_size))
    return fail("I/O error: unexpected end of file (wanted {} bytes at offset {}, the file has {})", length, offset,
                static_cast<uint64_t>(st.st_size));
  TensorBytes out;
  out.mapped = true;
  // mmap refuses a length of 0.
  if (length == 0) return out;
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap needs an offset on a page boundary. With 4096-byte pages, offset 5000 and length 100 give
  // base 4096 and span 1004, and the data starts 904 bytes into the mapping.
  uint64_t base = offset - offset % page;
  uint64_t span = end - base;
  if (span > SIZE_MAX) return fail("I/O error: mapping of {} bytes is too large", span);
  install_bus_guard();
  void* p = ::mmap(nullptr, static_cast<size_t>(span), PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(base));
  if (p == MAP_FAILED) return fail("I/O error: cannot map {}: {}", path_, io_error_from_errno(errno).message());
  g_live_mappings.fetch_add(1, std::memory_order_relaxed);
  auto mapping = std::make_shared<Mapping>(p, static_cast<size_t>(span));
  out.data = static_cast<const std::byte*>(p) + (offset - base);
  out.size = static_cast<size_t>(length);
  // The Mapping keeps the page-aligned base and full span that munmap needs, since out.data may
  // point inside the region.
  out.keepalive = std::move(mapping);
  return out;
}

bool advise_mapped_range(const void* data, size_t size, Residency r) {
  if (size == 0) return false;
  const auto [lo, hi] = view_pages(data, size);
  if (lo == hi) return false;
  void* p = reinterpret_cast<void*>(lo);
  const size_t n = hi - lo;
  if (r == Residency::Release) {
    // A shared read-only file view: dropped pages are read from the file again.
    ::madvise(p, n, MADV_DONTNEED);
    return true;
  }
#ifdef MADV_POPULATE_READ
  // The headers may define this flag while the running kernel does not know it, so a failure falls
  // through to touching the pages.
  if (::madvise(p, n, MADV_POPULATE_READ) == 0) return true;
#endif
  ::madvise(p, n, MADV_WILLNEED);
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // volatile keeps the compiler from dropping reads whose result is not used.
  const volatile unsigned char* bytes = static_cast<const unsigned char*>(p);
  unsigned char sink = 0;
  // One byte per page is enough to bring the page in: with 4096-byte pages, 8192 bytes are touched
  // at 0 and 4096.
  for (size_t i = 0; i < n; i += page) sink ^= bytes[i];
  (void)sink;
  return true;
}

// ---- memory -------------------------------------------------------------------

MemorySource::MemorySource(std::vector<std::byte> bytes, std::string name)
    : bytes_(std::make_shared<std::vector<std::byte>>(std::move(bytes))), name_(std::move(name)) {}

Result<TensorBytes> MemorySource::read(uint64_t offset, uint64_t length) const {
  // From a source of 10 bytes, a read of 5 at offset 8 gives 2 bytes, and one at offset 10 or
  // later gives none; view refuses the first of these.
  uint64_t n = offset >= bytes_->size() ? 0 : std::min<uint64_t>(length, bytes_->size() - offset);
  VELKOR_TRY(buf, allocate_bytes(static_cast<size_t>(n)));
  if (n > 0) std::memcpy(buf.data, bytes_->data() + offset, static_cast<size_t>(n));
  return into_tensor_bytes(std::move(buf), static_cast<size_t>(n));
}

Result<TensorBytes> MemorySource::view(uint64_t offset, uint64_t length) const {
  uint64_t end;
  if (__builtin_add_overflow(offset, length, &end) || end > bytes_->size())
    return fail("I/O error: unexpected end of data (wanted {} bytes at offset {}, the source has {})", length, offset,
                bytes_->size());
  TensorBytes out;
  out.data = bytes_->data() + offset;
  out.size = static_cast<size_t>(length);
  // Shares ownership of the vector, so the view stays valid after the MemorySource is gone.
  out.keepalive = bytes_;
  out.mapped = true;
  return out;
}

}  // namespace velkor::weights
