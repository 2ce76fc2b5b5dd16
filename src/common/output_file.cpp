#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/utf8.h"

namespace velkor {

namespace {

constexpr int kMaxLinks = 40;
constexpr int kMaxNameAttempts = 100;

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);  // keeps the "/", so "/x" gives "/"
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temp_name_beside(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1);
  // Shortened so the temporary's name stays within the file-name limit.
  std::string base = base_of(target).substr(0, 180);
  return fmt::format("{}.{}.{}.{}.tmp", dir_of(target), base, static_cast<long>(::getpid()), n);
}

Status write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok();
}

Unexpected fail_with(int err, int* os_error) {
  if (os_error) *os_error = err;
  return fail(io_error_from_errno(err));
}

}  // namespace

Result<std::string> resolve_symlinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return fail(io_error_from_errno(errno));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return fail(io_error_from_errno(errno));
    if (static_cast<size_t>(n) >= link.size()) return fail(io_error_from_errno(ENAMETOOLONG));
    link.resize(static_cast<size_t>(n));
    p = (!link.empty() && link[0] == '/') ? link : dir_of(p) + link;
  }
  return fail(io_error_from_errno(ELOOP));
}

Result<OutputFile> OutputFile::create(const std::string& path, const OutputFileOptions& options,
                                      int* os_error) {
  if (os_error) *os_error = 0;
  if (path.empty()) return fail_with(ENOENT, os_error);
  if (path.find('\0') != std::string::npos) return fail_with(EINVAL, os_error);

  // Only "no such file" means absent: a loop or a permission problem is the
  // user's to see, with the path, rather than a reason to replace the link.
  struct stat st;
  bool exists = true;
  if ((options.follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      if (os_error) *os_error = err;
      return fail(io_error_from_errno(err).context(
          fmt::format("failed to inspect {}", unicode::to_valid_utf8(path))));
    }
    exists = false;
  }
  if (exists && S_ISDIR(st.st_mode)) return fail_with(EISDIR, os_error);
  if (exists && S_ISLNK(st.st_mode)) exists = false;  // replaced, not followed

  // Replaced rather than written into, like a link that is not followed.
  if (exists && !S_ISREG(st.st_mode) && !options.allow_in_place) exists = false;

  OutputFile out;
  out.regular_ = !exists || S_ISREG(st.st_mode);
  // A device or pipe (/dev/stdout, a FIFO) is written in place: renaming over it
  // would replace the node itself.
  if (!out.regular_) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail_with(errno, os_error);
    out.fd_ = fd;
    out.target_ = out.writing_ = path;
    out.in_place_ = true;
    return out;
  }
  // A file we could not truncate is not replaced behind its back either.
  if (exists && ::access(path.c_str(), W_OK) != 0) return fail_with(errno, os_error);

  // The file the name finally stands for: the temporary goes into its directory
  // so the rename stays on one file system and a link keeps pointing at it (a
  // dangling link gets its target created).
  auto resolved = options.follow_symlinks ? resolve_symlinks(path) : Result<std::string>(path);
  if (!resolved) {
    if (os_error) *os_error = ELOOP;
    return fail(std::move(resolved).error().context(
        fmt::format("failed to inspect {}", unicode::to_valid_utf8(path))));
  }
  out.target_ = std::move(*resolved);

  // Never briefly wider than the file it replaces: the old mode from the start
  // (the mask may only narrow it; fchmod below restores it exactly).
  const mode_t mode = exists && options.keep_mode ? (st.st_mode & 07777) : options.new_file_mode;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    out.writing_ = temp_name_beside(out.target_);
    fd = ::open(out.writing_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) break;
    err = errno;
    if (err != EEXIST) break;
  }
  if (fd < 0) {
    // A writable file in a directory the user cannot write: writing it in place
    // is the only way the user's permissions allow. A failure midway leaves it
    // damaged, which is why this is the fallback and not the rule. (A read-only
    // file system, EROFS, lets neither happen.)
    if (exists && options.allow_in_place && (err == EACCES || err == EPERM)) {
      int in = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (in >= 0) {
        out.fd_ = in;
        out.writing_ = out.target_;
        out.in_place_ = true;
        return out;
      }
    }
    out.writing_.clear();
    if (err == EEXIST) {
      if (os_error) *os_error = err;
      return fail(io_error_from_errno(err).context(
          fmt::format("failed to create a temporary file beside {}", unicode::to_valid_utf8(out.target_))));
    }
    return fail_with(err, os_error);
  }
  out.fd_ = fd;
  if (exists && options.keep_mode) (void)::fchmod(fd, mode);
  return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(other.fd_),
      target_(std::move(other.target_)),
      writing_(std::move(other.writing_)),
      in_place_(other.in_place_),
      regular_(other.regular_),
      written_(other.written_) {
  other.fd_ = -1;
  other.writing_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = other.fd_;
    target_ = std::move(other.target_);
    writing_ = std::move(other.writing_);
    in_place_ = other.in_place_;
    regular_ = other.regular_;
    written_ = other.written_;
    other.fd_ = -1;
    other.writing_.clear();
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!in_place_ && !writing_.empty()) ::unlink(writing_.c_str());
  writing_.clear();
}

Status OutputFile::write(const void* data, size_t size) {
  if (fd_ < 0) return fail(io_error_from_errno(EBADF));
  Status s = write_all(fd_, static_cast<const uint8_t*>(data), size);
  if (s) written_ += size;
  return s;
}

Status OutputFile::commit() {
  if (fd_ < 0) return fail(io_error_from_errno(EBADF));
  Status s = ok();
  // An in-place rewrite of a longer file drops the old tail only now.
  if (in_place_ && regular_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0)
    s = fail(io_error_from_errno(errno));
  // Devices and pipes cannot be synced (EINVAL); that is no failure.
  if (s && regular_ && ::fsync(fd_) != 0 && errno != EINVAL) s = fail(io_error_from_errno(errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && s && errno != EINTR) s = fail(io_error_from_errno(errno));
  if (s && !in_place_) {
    if (::rename(writing_.c_str(), target_.c_str()) != 0) {
      s = fail(io_error_from_errno(errno));
    } else {
      writing_.clear();
      // The rename itself reaches the disk with the directory.
      std::string dir = dir_of(target_);
      int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
      }
    }
  }
  if (!s) discard();
  writing_.clear();
  return s;
}

Status replace_file(const std::string& path, std::string_view contents, const OutputFileOptions& options) {
  VELKOR_TRY(file, OutputFile::create(path, options));
  VELKOR_CHECK(file.write(contents));
  return file.commit();
}

}  // namespace velkor
