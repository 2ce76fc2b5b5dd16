/*
 * Turns a chain of errors into text: the causes are gathered from the outermost inwards and
 * printed below the main message.
 */
#include "common/error.h"

#include <cstring>

namespace velkor {

std::vector<std::string> Error::cause_messages() const {
  std::vector<std::string> out;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) out.push_back(c->message());
  return out;
}

std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  out += error.message();
  out += '\n';
  std::vector<std::string> causes = error.cause_messages();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  const bool numbered = causes.size() >= 2;
  for (size_t i = 0; i < causes.size(); ++i) {
    // Numbering starts at 0. The numbered prefix is seven columns wide for indices up to 99999,
    // and the indent is taken from its real size, so continuation lines stay aligned.
    std::string prefix = numbered ? fmt::format("{:>5}: ", i) : std::string(4, ' ');
    std::string indent(prefix.size(), ' ');
    out += prefix;
    const std::string& msg = causes[i];
    for (char ch : msg) {
      out += ch;
      if (ch == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

Error io_error_from_errno(int err) {
  return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

}  // namespace velkor
