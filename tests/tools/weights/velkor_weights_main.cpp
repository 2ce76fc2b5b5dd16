// velkor-weights: developer tool for weight files.
//   velkor-weights list FILE   one line per tensor: path dtype [shape] start end
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"
#include "weights/burnpack.h"
#include "weights/safetensors.h"

namespace {

constexpr const char* kUsage = "usage: velkor-weights list FILE\n";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

velkor::Status list(const std::string& path) {
  using namespace velkor::weights;
  std::string out;
  if (ends_with(path, ".safetensors")) {
    auto ck = safetensors::open(path);
    if (!ck) return velkor::fail(std::move(ck).error().context(fmt::format("failed to read tensors from {}", path)));
    for (const auto& t : ck->tensors)
      out += fmt::format("{} {} {} {} {}\n", t.path, safetensors::dtype_name(t.dtype), format_shape(t.shape), t.begin,
                         t.end);
  } else {
    auto snaps = burnpack::open_and_list(path);
    if (!snaps) return velkor::fail(std::move(snaps).error().context(fmt::format("failed to read snapshots from {}", path)));
    for (const auto& t : *snaps)
      out += fmt::format("{} {} {} {} {}\n", t.path, element_type_name(t.dtype), format_shape(t.shape), t.begin,
                         t.end);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0) return velkor::fail("failed to write the listing");
  return velkor::ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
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
