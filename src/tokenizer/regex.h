// Regular expressions of tokenizer files (Oniguruma flavour) on PCRE2.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/worker_pool.h"

namespace velkor::tokenizer {

class Regex {
 public:
  // Compiles a pattern written for Oniguruma's Unicode syntax: \s, \S, \w, \W, \d and
  // \D take Oniguruma's Unicode meanings.
  static Result<Regex> compile(std::string_view pattern);

  // Successive leftmost matches over valid UTF-8 `text`, as [start, end) byte
  // ranges. An empty match right where the previous match ended is skipped.
  Status find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const;
  // The same matches, handed to `fn(start, end)` one by one.
  Status for_each(std::string_view text, FunctionRef<Status(size_t, size_t)> fn) const;

  const std::string& pattern() const { return pattern_; }

  struct Code;

 private:
  std::shared_ptr<const Code> code_;
  std::string pattern_;
};

// The Oniguruma-flavoured pattern rewritten for PCRE2 (exposed for tests).
std::string translate_pattern(std::string_view pattern);

}  // namespace velkor::tokenizer
