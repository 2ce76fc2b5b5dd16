#include "heartcodec/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

}  // namespace velkor::heartcodec
