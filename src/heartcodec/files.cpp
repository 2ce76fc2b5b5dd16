/*
 * Handles paths as plain bytes and moves whole files in and out of memory. The path helpers share
 * one split into directory and last component, and leave the file system alone. Reads and writes
 * retry when a signal interrupts them and report other failures as wrapped errno values. Writes go
 * to a temporary file that is renamed at the end, so a reader of the target never sees half the
 * content.
 */
#include "heartcodec/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "common/io_error.h"
#include "shell/text.h"

namespace velkor::heartcodec {

namespace {

// Splits "dir/name" at the last separator after trailing separators are dropped.
// The name is empty when the path ends in no file name.
struct SplitPath {
  std::string_view dir;   // including the trailing '/', empty when none
  std::string_view name;  // the last component
};

SplitPath split_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  // The slash stays with the directory, so dir + name rebuilds the path: "out/a.wav" gives "out/"
  // and "a.wav", while "/" gives "/" and an empty name.
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool names_file(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// Where the extension starts: the last '.' that is not the name's first byte.
size_t extension_dot(std::string_view name) {
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".wav" keeps its whole name as the
  // stem.
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

}  // namespace

// For messages only: replaced bytes make the result unfit for opening the file.
std::string display_path(std::string_view path) { return shell::utf8_lossy(path); }

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string temp_directory() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

std::optional<std::string> file_stem(std::string_view path) {
  SplitPath p = split_path(path);
  if (!names_file(p.name)) return std::nullopt;
  size_t dot = extension_dot(p.name);
  return std::string(dot == std::string_view::npos ? p.name : p.name.substr(0, dot));
}

std::string with_extension(std::string_view path, std::string_view extension) {
  SplitPath p = split_path(path);
  // A path such as "/" or ".." has no name to extend and comes back unchanged.
  if (!names_file(p.name)) return std::string(path);
  size_t dot = extension_dot(p.name);
  std::string out(p.dir);
  // Only the last extension is replaced: "a.tar.gz" with "bin" becomes "a.tar.bin". An empty
  // extension just removes it.
  out += dot == std::string_view::npos ? p.name : p.name.substr(0, dot);
  if (!extension.empty()) {
    out += '.';
    out += extension;
  }
  return out;
}

std::string stage_plan_path_for(std::string_view output_wav) {
  return with_extension(output_wav, "heartcodec-stage-plan.bin");
}

Result<std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(wrap_io_error(errno));
  std::string out;
  struct stat st {};
  // The size is only a hint that saves reallocations; the loop reads until end of file, so pipes
  // and files that grow work too.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return fail(wrap_io_error(err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Status write_file_by_rename(const std::string& path, std::string_view bytes) {
  SplitPath p = split_path(path);
  if (!names_file(p.name)) return fail(wrap_io_error(EISDIR));
  std::random_device entropy;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    uint64_t tag = (uint64_t(entropy()) << 32) ^ entropy();
    // The temporary file sits beside the target because rename cannot cross file systems. For
    // "out/a.wav" its name starts with "out/.a.wav.".
    tmp = fmt::format("{}.{}.{:016x}.tmp", p.dir, p.name, tag);
    // O_EXCL refuses an existing name, which leads to another tag, up to 64 tries. Mode 0600
    // carries over to the finished file.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(wrap_io_error(errno));
  }
  if (fd < 0) return fail(wrap_io_error(EEXIST));
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(wrap_io_error(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    // A write may take fewer bytes than asked, so the loop resumes after those written.
    done += size_t(n);
  }
  // A delayed write error can surface at close, so it is checked before the rename. `give_up` is
  // not used here as it would close the descriptor twice.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(wrap_io_error(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(wrap_io_error(err));
  }
  return ok();
}

}  // namespace velkor::heartcodec
