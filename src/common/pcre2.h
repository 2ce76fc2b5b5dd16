// The one wrapper of PCRE2 (8-bit code units) in the system: compiled patterns
// shared between threads, and matching with per-thread match data.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor {

struct Pcre2CompileOptions {
  bool utf = false;              // the pattern and subjects are UTF-8
  bool ucp = false;              // \d, \w, \s and POSIX classes by Unicode properties
  bool check_pattern_utf = true; // with `utf`: refuse an ill-formed pattern
  bool dollar_end_only = false;  // "$" only at the very end, not before a final line feed
  bool jit = true;               // JIT-compile where the platform allows
};

// One successful match: group 0 is the whole match. Valid until the next match
// on the same thread.
class Pcre2Match {
 public:
  Pcre2Match(const size_t* ovector, int groups) : ov_(ovector), groups_(groups) {}
  // Groups reported by the match (the highest set group + 1).
  int groups() const { return groups_; }
  bool has(int i) const;
  size_t begin(int i = 0) const { return ov_[2 * i]; }
  size_t end(int i = 0) const { return ov_[2 * i + 1]; }

 private:
  const size_t* ov_;
  int groups_;
};

class Pcre2Pattern {
 public:
  // No pattern yet: find() fails.
  Pcre2Pattern() = default;
  // Errors read "{PCRE2's message} at offset {n}".
  static Result<Pcre2Pattern> compile(std::string_view pattern, const Pcre2CompileOptions& options);

  // The leftmost match starting at or after byte `start`, or nothing. With a
  // UTF pattern and `check_utf` off the subject must be well-formed UTF-8
  // (the caller has checked it). Errors carry PCRE2's own message.
  Result<std::optional<Pcre2Match>> find(std::string_view subject, size_t start, bool check_utf = true) const;

  struct Code;

 private:
  std::shared_ptr<const Code> code_;
};

// PCRE2's text for one of its error codes.
std::string pcre2_error_message(int code);

}  // namespace velkor
