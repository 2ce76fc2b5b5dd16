/*
 * Writes a file in one of two ways: through a temporary file renamed over the target, or by
 * truncating and writing in place where a rename would not do. Symbolic links are resolved first,
 * then the target's type and mode decide the way. The rename comes last, after write, fsync and
 * close have all succeeded, so a failure before it leaves the old contents alone.
 */
#include "heartmula/replace_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkor::heartmula {

namespace {

// write may take fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes, a
// first write of 4 leaves 6 for the next.
Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

// O_TRUNC empties the file before the first byte is written, so this road does not keep the old
// contents on failure. A close error counts only if the write succeeded, so the first error is the
// one returned.
Status write_in_place(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(io_error_from_errno(errno));
  Status s = write_all(fd, bytes);
  if (::close(fd) != 0 && s) s = fail(io_error_from_errno(errno));
  return s;
}

// Keeps the target's directory, because rename cannot cross file systems. Target "out/a.wav", pid
// 42 and n 3 give "out/.a.wav.42.3.tmp".
std::string temp_name(const std::string& target, uint64_t n) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return fmt::format("{}.{}.{}.{}.tmp", dir, base, static_cast<long>(::getpid()), n);
}

}  // namespace

Status replace_file(const std::string& path, std::string_view bytes) {
  if (path.find('\0') != std::string::npos) return fail(io_error_from_errno(EINVAL));
  std::string target = path;
  struct stat st;
  // Renaming over the link would replace the link itself by a plain file, so the target becomes
  // the file it leads to.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    // A dangling link is written through, which creates its target.
    if (::realpath(path.c_str(), resolved) == nullptr) return write_in_place(path, bytes);
    target = resolved;
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // ENOENT only means that the file is new; other stat errors end the call.
  if (!exists && errno != ENOENT) return fail(io_error_from_errno(errno));
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, bytes);
  // The replacement keeps the old file's permissions; a new file gets the usual 0666 & ~umask.
  const mode_t mode = exists ? (st.st_mode & 07777) : 0666;

  static std::atomic<uint64_t> counter{0};
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name already taken, and the counter then gives another, for at most 16 tries.
  // Errors other than EEXIST would not change with the name, so they end the loop.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_name(target, counter++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    // A writable file in a directory we may not write: in place is the only way
    // the user's permissions allow.
    if ((err == EACCES || err == EPERM || err == EROFS) && exists && ::access(target.c_str(), W_OK) == 0)
      return write_in_place(target, bytes);
    return fail(io_error_from_errno(err));
  }
  // open takes the umask off the mode, so the old file's bits are set again here.
  if (exists) (void)::fchmod(fd, mode);
  Status s = write_all(fd, bytes);
  // Synced before the rename, so that the final name does not come to stand for data still on its
  // way to the disk.
  if (s && ::fsync(fd) != 0) s = fail(io_error_from_errno(errno));
  if (::close(fd) != 0 && s) s = fail(io_error_from_errno(errno));
  if (s && ::rename(tmp.c_str(), target.c_str()) != 0) s = fail(io_error_from_errno(errno));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

}  // namespace velkor::heartmula
