// velkor-weights: developer tool for weight files. The usage text below says how
// it is called.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"
#include "weights/burnpack.h"
#include "weights/safetensors.h"

namespace {

constexpr const char* kUsage =
    "usage: velkor-weights list FILE\n"
    "  Prints one line per tensor of FILE: PATH DTYPE [SHAPE] START END, where START and END\n"
    "  are the byte offsets of the tensor's data in the file.\n"
    "  FILE    a .safetensors file, or a burnpack file (\".bpk\" is added to a name without\n"
    "          an extension)\n";

// The length test must come first: without it the subtraction would wrap and substr would throw
// for a short name. Case matters.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Collects the whole listing before printing, so a file that fails to open or parse leaves stdout
// empty.
velkor::Status list(const std::string& path) {
  using namespace velkor::weights;
  // A file that cannot be opened is named with the reason, before any format is guessed.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved because the second stat overwrites errno. The error then gives the reason for the name
    // as typed, not for the one with ".bpk" added.
    const int err = errno;
    // The burnpack reader also tries a name without an extension with ".bpk" added.
    if (std::filesystem::path(path).has_extension() || ::stat((path + ".bpk").c_str(), &st) != 0)
      return velkor::fail(velkor::io_error_from_errno(err).context(fmt::format("cannot read {}", path)));
  }
  std::string out;
  // Only the name picks the format. Anything without this suffix goes to the burnpack reader,
  // whatever it contains.
  if (ends_with(path, ".safetensors")) {
    auto ck = safetensors::open(path);
    if (!ck) return velkor::fail(std::move(ck).error().context(fmt::format("failed to list the tensors of {}", path)));
    for (const auto& t : ck->tensors)
      out += fmt::format("{} {} {} {} {}\n", t.path, safetensors::dtype_name(t.dtype), format_shape(t.shape), t.begin,
                         t.end);
  } else {
    auto snaps = burnpack::open_and_list(path);
    if (!snaps) return velkor::fail(std::move(snaps).error().context(fmt::format("failed to list the tensors of {}", path)));
    for (const auto& t : *snaps)
      out += fmt::format("{} {} {} {} {}\n", t.path, element_type_name(t.dtype), format_shape(t.shape), t.begin,
                         t.end);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // stdout is buffered, so a failed write, such as to a full disk, may show up only at the flush.
  if (std::fflush(stdout) != 0) return velkor::fail("failed to write the listing");
  return velkor::ok();
}

}  // namespace

// Exit status is 0 for success or help, 1 when listing fails and 2 for wrong usage.
int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The count is tested first, so argv[1] is compared only when it exists.
  if (argc != 3 || std::string_view(argv[1]) != "list") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  velkor::Status st = list(argv[2]);
  if (!st) {
    std::string report = velkor::format_error_report(st.error());
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return 0;
}
