// velkor-tokenize TOKENIZER_JSON TEXT...: prints the ids of each TEXT (no special
// tokens), space-separated, one line per text. With --template it prints the
// single-sequence prefix ids, "|", and the suffix ids.
#include <cstdio>
#include <string>
#include <vector>

#include "common/error.h"
#include "tokenizer/tokenizer.h"

namespace {

// Appends to `line` without clearing it, so callers can join several lists; {5, 12} adds "5 12"
// and an empty list adds nothing.
void print_ids(const std::vector<uint32_t>& ids, std::string& line) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) line.push_back(' ');
    line += std::to_string(ids[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool show_template = false;
  std::vector<std::string> rest;
  // The option is recognised at any position, so a text that is exactly "--template" cannot be
  // encoded.
  for (const std::string& a : args) {
    if (a == "--template")
      show_template = true;
    else
      rest.push_back(a);
  }
  if (rest.empty()) {
    std::fprintf(stderr, "usage: velkor-tokenize [--template] TOKENIZER_JSON [TEXT...]\n");
    return 2;
  }
  auto tok = velkor::tokenizer::load_tokenizer_file(rest[0]);
  if (!tok) {
    std::fputs(velkor::format_error_report(tok.error()).c_str(), stderr);
    return 1;
  }
  std::string out;
  if (show_template) {
    std::string line;
    print_ids(tok->prefix_ids(), line);
    // Spaces appear only beside ids: prefix 96 with no suffix prints "96 |", and two empty lists
    // print "|".
    line += line.empty() ? "|" : " |";
    if (!tok->suffix_ids().empty()) line.push_back(' ');
    print_ids(tok->suffix_ids(), line);
    out += line + "\n";
  }
  // Entry 0 is the tokenizer path, so the texts start at 1.
  for (size_t i = 1; i < rest.size(); ++i) {
    auto ids = tok->encode(rest[i]);
    if (!ids) {
      // Output is held back until the end, so the lines of the texts already encoded must be
      // printed here before the error.
      std::fputs(out.c_str(), stdout);
      std::fputs(velkor::format_error_report(ids.error()).c_str(), stderr);
      return 1;
    }
    std::string line;
    print_ids(*ids, line);
    out += line + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
