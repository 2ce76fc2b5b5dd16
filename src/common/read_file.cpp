/*
 * Reads a file into one string through a POSIX descriptor in 64 KiB pieces, checking the limit
 * first against the reported size and then against the bytes really read.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velkor {

Result<std::string> read_whole_file(const std::string& path, uint64_t limit) {
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return fail(io_error_from_errno(EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_from_errno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(io_error_from_errno(err));
  }
  std::string out;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      ::close(fd);
      return fail("file of {} bytes exceeds the limit of {} bytes", static_cast<uint64_t>(st.st_size), limit);
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(io_error_from_errno(err));
    }
    if (n == 0) break;
    // Still needed for regular files, which can grow after fstat. With limit 100000, 65536 bytes
    // held and 40000 more read make 105536: refused before the append. Exactly 100000 passes.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return fail("file exceeds the limit of {} bytes", limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velkor
