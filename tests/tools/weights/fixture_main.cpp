// velkor-weight-fixture: writes a burnpack or safetensors fixture from a spec.
// The usage text below says how it is called.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "fixture_writer.h"
#include "weights/burnpack.h"

namespace {

using namespace velkor;
using namespace velkor::weights;

// Compares with the library's own type names, so spelling and case must match: "BF16" is accepted,
// "bf16" is not.
Result<ElementType> parse_type(const std::string& s) {
  static const ElementType kAll[] = {ElementType::F64, ElementType::F32, ElementType::Flex32, ElementType::F16,
                                     ElementType::BF16, ElementType::I64, ElementType::I32, ElementType::I16,
                                     ElementType::I8, ElementType::U64, ElementType::U32, ElementType::U16,
                                     ElementType::U8, ElementType::Bool};
  for (ElementType t : kAll)
    if (element_type_name(t) == s) return t;
  return fail("unknown element type {}", s);
}

constexpr const char* kUsage =
    "usage: velkor-weight-fixture {bpk|safetensors} OUT [SPEC|-]\n"
    "  Writes the weight file OUT from SPEC (a file, or standard input when \"-\" or absent).\n"
    "  One tensor per SPEC line; blank lines and text after '#' are skipped:\n"
    "    PATH DTYPE SHAPE FILL [share=GROUP]\n"
    "  DTYPE   F64 F32 Flex32 F16 BF16 I64 I32 I16 I8 U64 U32 U16 U8 Bool\n"
    "  SHAPE   2x3, or [2, 3] as velkor-weights list prints it; [] is a scalar\n"
    "  FILL    zeros, const:V or random:SEED\n"
    "  share=GROUP  every tensor of GROUP points at the first one's bytes\n";

// Nineteen digits reach at most 9999999999999999999, which is below 2^64, so a part that passes
// here cannot make std::stoull throw. Signs, spaces and empty parts are refused.
bool is_decimal(const std::string& part) {
  return !part.empty() && part.size() <= 19 && part.find_first_not_of("0123456789") == std::string::npos;
}

// "2x3", or the listing's "[2, 3]" ("[]": a scalar).
Result<std::vector<uint64_t>> parse_shape(const std::string& s) {
  std::vector<uint64_t> shape;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    std::string inner = s.substr(1, s.size() - 2);
    // Nothing but spaces between the brackets means rank zero, a scalar, which the "2x3" form
    // cannot express.
    if (inner.find_first_not_of(' ') == std::string::npos) return shape;
    std::istringstream parts(inner);
    for (std::string part; std::getline(parts, part, ',');) {
      size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
      // A blank part, as in "[2,,3]", becomes an empty string and is refused by the next check.
      part = b == std::string::npos ? std::string() : part.substr(b, e - b + 1);
      if (!is_decimal(part)) return fail("invalid shape {}", s);
      shape.push_back(std::stoull(part));
    }
    return shape;
  }
  size_t pos = 0;
  // `<=` lets a trailing "x" be seen: for "2x" the second round starts at the end of the string,
  // finds an empty part and fails. An empty shape fails the same way.
  while (pos <= s.size()) {
    size_t x = s.find('x', pos);
    std::string part = s.substr(pos, x == std::string::npos ? std::string::npos : x - pos);
    if (!is_decimal(part)) return fail("invalid shape {}", s);
    shape.push_back(std::stoull(part));
    if (x == std::string::npos) break;
    pos = x + 1;
  }
  return shape;
}

// std::stod and std::stoull throw when no number follows the colon or it is out of range. The
// empty catch lets those cases drop to the same error as an unknown fill name.
Result<fixtures::Fill> parse_fill(const std::string& s) {
  try {
    if (s == "zeros") return fixtures::Fill::zeros();
    if (s.rfind("const:", 0) == 0) return fixtures::Fill::constant(std::stod(s.substr(6)));
    if (s.rfind("random:", 0) == 0) return fixtures::Fill::random(std::stoull(s.substr(7)));
  } catch (const std::exception&) {
  }
  return fail("invalid fill {}", s);
}

// Stops at the first bad line and returns its error instead of a partial list. Tensors keep the
// order of the spec.
Result<std::vector<fixtures::FixtureTensor>> parse_spec(std::istream& in) {
  std::vector<fixtures::FixtureTensor> out;
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so error messages give the line number
    // an editor shows.
    ++number;
    auto hash = line.find('#');
    // The cut comes before the words are split, so a '#' ends the line even inside a path.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string path, type, shape, fill, share;
    if (!(words >> path)) continue;
    if (!(words >> type >> shape)) return fail("spec line {}: expected PATH DTYPE SHAPE FILL", number);
    // "[2, 3]" holds spaces: the shape goes on to the word that closes it.
    if (shape.front() == '[') {
      // "[2, 3]" arrives as "[2," and "3]" and is joined again with a space. If no word closes the
      // bracket, the rest of the line is used up and reading the fill below fails.
      std::string more;
      while (shape.back() != ']' && words >> more) shape += " " + more;
    }
    if (!(words >> fill)) return fail("spec line {}: expected PATH DTYPE SHAPE FILL", number);
    fixtures::FixtureTensor t;
    t.path = path;
    // Adds the line number to errors from the three parsers, which know only their own word.
    auto ctx = [&](Error e) { return std::move(e).context(fmt::format("spec line {}", number)); };
    auto dt = parse_type(type);
    if (!dt) return fail(ctx(dt.error()));
    auto sh = parse_shape(shape);
    if (!sh) return fail(ctx(sh.error()));
    auto fl = parse_fill(fill);
    if (!fl) return fail(ctx(fl.error()));
    t.dtype = *dt;
    t.shape = *sh;
    t.fill = *fl;
    if (words >> share) {
      // A length of 6 is the bare "share=" with no group name.
      if (share.rfind("share=", 0) != 0 || share.size() == 6) return fail("spec line {}: expected share=GROUP", number);
      t.share = share.substr(6);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The whole spec is parsed before a writer is called, so a spec error leaves OUT untouched. The
// format is checked last; an unknown one is reported only after the spec has been read.
Status run(const std::string& format, const std::string& out, const std::string& spec) {
  Result<std::vector<fixtures::FixtureTensor>> tensors = std::vector<fixtures::FixtureTensor>{};
  if (spec == "-") {
    tensors = parse_spec(std::cin);
  } else {
    std::ifstream f(spec);
    if (!f) return fail("cannot read spec {}", spec);
    tensors = parse_spec(f);
  }
  if (!tensors) return fail(std::move(tensors).error());
  if (format == "bpk") return fixtures::write_burnpack(out, *tensors);
  if (format == "safetensors") return fixtures::write_safetensors(out, *tensors);
  return fail("unknown format {} (expected bpk or safetensors)", format);
}

}  // namespace

int main(int argc, char** argv) {
  // Help that was asked for goes to standard output with status 0; wrong usage prints the same
  // text to standard error with status 2.
  if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3 || argc > 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Status st = run(argv[1], argv[2], argc == 4 ? argv[3] : "-");
  if (!st) {
    std::fputs(format_error_report(st.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
