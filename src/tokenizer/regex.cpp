/*
 * Rewrites Oniguruma-style patterns into PCRE2 syntax, compiles them and walks their successive
 * matches as byte ranges. Compilation translates first but keeps the source pattern, so errors
 * quote what the file said. `find_all` is `for_each` with a collecting callback, so both follow
 * the same rules for empty matches. PCRE2's UTF checks are switched off, so patterns and texts
 * must be valid UTF-8 on arrival.
 */
#include "tokenizer/regex.h"

#include "common/pcre2.h"


namespace velkor::tokenizer {

struct Regex::Code {
  Pcre2Pattern pattern;
};

namespace {

// Oniguruma's Unicode classes: \s is TAB..CR, NEL and the separators; \w is
// Alphabetic, marks, decimal digits and connector punctuation, plus the Latin-1
// superscripts and fractions its single-byte table counts as word characters; \d is
// decimal digits.
constexpr std::string_view kSpaceSet = "\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}";
constexpr std::string_view kWordSet = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{B2}\\x{B3}\\x{B9}\\x{BC}-\\x{BE}";
constexpr std::string_view kDigitSet = "\\p{Nd}";

}  // namespace

std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 32);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      std::string_view set;
      bool negated = false;
      switch (e) {
        case 's': set = kSpaceSet; break;
        case 'S': set = kSpaceSet; negated = true; break;
        case 'w': set = kWordSet; break;
        case 'W': set = kWordSet; negated = true; break;
        case 'd': set = kDigitSet; break;
        case 'D': set = kDigitSet; negated = true; break;
        default: break;
      }
      // A plain set can be spliced into an open class, but a negated one cannot, because `^`
      // negates a whole class. Inside a class, \S, \W and \D are therefore copied unchanged.
      if (!set.empty() && (!in_class || !negated)) {
        if (in_class) {
          out.append(set);
        } else {
          out.append(negated ? "[^" : "[");
          out.append(set);
          out.push_back(']');
        }
        ++i;
        continue;
      }
      // The escape is copied as a pair, so that `\[` and `\]` do not open or close a class and the
      // second backslash of `\\` does not start a new escape.
      out.push_back(c);
      out.push_back(e);
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A ']' right after '[' or '[^' is a literal.
      if (i + 1 < p.size() && p[i + 1] == '^') {
        out.push_back('^');
        ++i;
      }
      if (i + 1 < p.size() && p[i + 1] == ']') {
        out.push_back(']');
        ++i;
      }
      continue;
    }
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // POSIX class such as [:alpha:]
      size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(p.substr(i, end + 2 - i));
        // In "[[:alpha:]x]" the ":]" is found at 8, `i` becomes 9 and the loop goes on at 'x'.
        // Copying the name whole keeps its ']' from ending the outer class.
        i = end + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

Result<Regex> Regex::compile(std::string_view pattern) {
  std::string translated = translate_pattern(pattern);
  auto compiled = Pcre2Pattern::compile(translated, {.utf = true, .ucp = true, .check_pattern_utf = false});
  if (!compiled) return fail("invalid regular expression `{}`: {}", pattern, compiled.error().message());
  Regex r;
  r.code_ = std::make_shared<Code>(Code{std::move(*compiled)});
  r.pattern_ = std::string(pattern);
  return r;
}

Status Regex::find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
  return for_each(text, [&](size_t s, size_t e) -> Status {
    out.emplace_back(s, e);
    return ok();
  });
}

Status Regex::for_each(std::string_view text, FunctionRef<Status(size_t, size_t)> fn) const {
  size_t pos = 0;
  bool have_last = false;
  size_t last_end = 0;
  // The end of the text is included, since a pattern may match empty there.
  while (pos <= text.size()) {
    auto m = code_->pattern.find(text, pos, /*check_utf=*/false);
    if (!m) return fail("regular expression `{}` failed: {}", pattern_, m.error().message());
    if (!*m) break;
    size_t s = (*m)->begin(), e = (*m)->end();
    // For `a*` over "ab": [0,1) is reported, the empty match at 1 is skipped because the last one
    // ended there, and the empty match at 2 is reported.
    if (s == e && have_last && last_end == e) {
      // Skip an empty match right after the previous one: step one character on.
      if (pos >= text.size()) break;
      // `pos` must land on a character boundary, so continuation bytes are passed over too.
      ++pos;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    VELKOR_CHECK(fn(s, e));
    have_last = true;
    last_end = e;
    pos = e;
  }
  return ok();
}

}  // namespace velkor::tokenizer
