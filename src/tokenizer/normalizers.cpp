// Normalizers: NFC/NFD/NFKC/NFKD, Lowercase, Replace, Strip, Prepend, Sequence,
// BertNormalizer.
#include "common/unicode.h"
#include "tokenizer/pipeline.h"

namespace velkor::tokenizer::detail {

namespace u = velkor::unicode;

namespace {

// The four Unicode forms share this class and differ only in the function `make_normalizer` passes
// in.
class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(std::string (*fn)(std::string_view)) : fn_(fn) {}
  Status normalize(std::string& s) const override {
    s = fn_(s);
    return ok();
  }

 private:
  // Called without a null check, so the constructor must be given a real function.
  std::string (*fn_)(std::string_view);
};

// One character at a time, no context (so no final sigma).
class Lowercase final : public Normalizer {
 public:
  Status normalize(std::string& s) const override {
    s = u::to_lower_per_char(s);
    return ok();
  }
};

// Swaps every match for the fixed `content_`, which is inserted as is, with no expansion of group
// references.
class Replace final : public Normalizer {
 public:
  Replace(std::unique_ptr<Pattern> p, std::string content) : p_(std::move(p)), content_(std::move(content)) {}
  Status normalize(std::string& s) const override {
    std::vector<Span> spans;
    VELKOR_CHECK(p_->find_matches(s, spans));
    std::string out;
    out.reserve(s.size());
    for (const Span& sp : spans) {
      // Spans cover the whole text in order, so copying the gaps and replacing the matches
      // rebuilds it. With pattern "b" and content "xy", "abc" gives gap [0,1), match [1,2), gap
      // [2,3), hence "axyc".
      if (sp.is_match)
        out.append(content_);
      else
        out.append(s, sp.start, sp.end - sp.start);
    }
    // The spans are offsets into the old `s`, so it may be overwritten only once the loop is done.
    s = std::move(out);
    return ok();
  }

 private:
  std::unique_ptr<Pattern> p_;
  std::string content_;
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Status normalize(std::string& s) const override {
    std::string_view v = s;
    if (left_) v = u::trim_white_space_start(v);
    if (right_) v = u::trim_white_space_end(v);
    // `v` still points into `s`, so the kept part is copied to a new string before the assignment
    // replaces the buffer.
    s = std::string(v);
    return ok();
  }

 private:
  bool left_, right_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string p) : p_(std::move(p)) {}
  Status normalize(std::string& s) const override {
    // Empty text stays empty, so a prefix never turns no input into some input.
    if (!s.empty()) s.insert(0, p_);
    return ok();
  }

 private:
  std::string p_;
};

// Runs its children in order, each on the output of the one before. An empty list leaves the text
// unchanged; an error stops the run, and edits by earlier children stay in `s`.
class SequenceN final : public Normalizer {
 public:
  explicit SequenceN(std::vector<std::unique_ptr<Normalizer>> v) : v_(std::move(v)) {}
  Status normalize(std::string& s) const override {
    for (const auto& n : v_) VELKOR_CHECK(n->normalize(s));
    return ok();
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> v_;
};

// The ideograph blocks BERT spaces out (as the reference lists them).
bool is_chinese_char(char32_t c) {
  // Bounds are inclusive. Kana such as U+3042 lie below 0x3400 and match no range, so they get no
  // spaces.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Control, format and private-use code points (unassigned ones stay; surrogates
// cannot occur in valid UTF-8).
bool is_other(char32_t c) { return u::is_control(c) || u::is_format(c) || u::is_private_use(c); }

// The steps run in a fixed order: clean and space out ideographs in one pass, then strip accents,
// then lowercase. Each has its own flag.
class Bert final : public Normalizer {
 public:
  Bert(bool clean, bool chinese, bool strip_accents, bool lower)
      : clean_(clean), chinese_(chinese), strip_(strip_accents), lower_(lower) {}
  Status normalize(std::string& s) const override {
    if (clean_ || chinese_) {
      std::string out;
      out.reserve(s.size());
      size_t i = 0;
      while (i < s.size()) {
        // Decoding moves `i` past the character; nothing else advances it, so the `continue` below
        // cannot stall the loop.
        char32_t c = u::decode_utf8(s, i);
        if (clean_) {
          bool ws = c == '\t' || c == '\n' || c == '\r' || u::is_white_space(c);
          // Tab, newline and carriage return are control characters too. Without this exemption
          // they would be dropped and "a\tb" would become "ab" instead of "a b".
          bool control = !(c == '\t' || c == '\n' || c == '\r') && is_other(c);
          if (c == 0 || c == 0xFFFD || control) continue;
          // Replaced one for one, so runs of white space keep their length. U+0085 never gets
          // here: it is white space but also a control character, and was dropped above.
          if (ws) c = ' ';
        }
        if (chinese_ && is_chinese_char(c)) {
          // Neighbouring ideographs each bring their own spaces, so two in a row end up with two
          // spaces between them.
          out.push_back(' ');
          u::append_utf8(out, c);
          out.push_back(' ');
        } else {
          u::append_utf8(out, c);
        }
      }
      s = std::move(out);
    }
    if (strip_) {
      // Decomposing first separates accents from their letters: U+00E9 becomes "e" plus U+0301,
      // and the loop drops the mark. The result is not recomposed, so Hangul syllables, for one,
      // stay split into jamo.
      std::string nfd = u::normalize_nfd(s);
      std::string out;
      out.reserve(nfd.size());
      size_t i = 0;
      while (i < nfd.size()) {
        char32_t c = u::decode_utf8(nfd, i);
        if (!u::is_nonspacing_mark(c)) u::append_utf8(out, c);
      }
      s = std::move(out);
    }
    if (lower_) s = u::to_lower_per_char(s);
    return ok();
  }

 private:
  bool clean_, chinese_, strip_, lower_;
};

}  // namespace

// Builds the normalizer named by `type`, matched exactly, and calls itself for the children of a
// Sequence. A JSON null is not an object and is an error here.
Result<std::unique_ptr<Normalizer>> make_normalizer(const json& j) {
  const std::string_view where = "normalizer";
  if (!j.is_object()) return fail("normalizer must be an object, found {}", type_of(j, where));
  VELKOR_TRY(type, get_string(j, "type", where));
  std::unique_ptr<Normalizer> n;
  if (type == "NFC") {
    n.reset(new UnicodeForm(&u::normalize_nfc));
  } else if (type == "NFD") {
    n.reset(new UnicodeForm(&u::normalize_nfd));
  } else if (type == "NFKC") {
    n.reset(new UnicodeForm(&u::normalize_nfkc));
  } else if (type == "NFKD") {
    n.reset(new UnicodeForm(&u::normalize_nfkd));
  } else if (type == "Lowercase") {
    n.reset(new Lowercase());
  } else if (type == "Replace") {
    auto it = j.find("pattern");
    if (it == j.end()) return fail("Replace normalizer: missing field `pattern`");
    VELKOR_TRY(pattern, make_pattern(*it, "Replace normalizer"));
    VELKOR_TRY(content, get_string(j, "content", "Replace normalizer"));
    n.reset(new Replace(std::move(pattern), std::move(content)));
  } else if (type == "Strip") {
    VELKOR_TRY(left, get_bool(j, "strip_left", true, "Strip normalizer"));
    VELKOR_TRY(right, get_bool(j, "strip_right", true, "Strip normalizer"));
    n.reset(new Strip(left, right));
  } else if (type == "Prepend") {
    VELKOR_TRY(p, get_string(j, "prepend", "Prepend normalizer"));
    n.reset(new Prepend(std::move(p)));
  } else if (type == "Sequence") {
    auto it = j.find("normalizers");
    if (it == j.end() || !it->is_array()) return fail("Sequence normalizer: field `normalizers` must be an array");
    std::vector<std::unique_ptr<Normalizer>> v;
    for (const json& e : *it) {
      // One bad child fails the whole sequence; those already built are freed with `v`.
      VELKOR_TRY(sub, make_normalizer(e));
      v.push_back(std::move(sub));
    }
    n.reset(new SequenceN(std::move(v)));
  } else if (type == "BertNormalizer") {
    VELKOR_TRY(clean, get_bool(j, "clean_text", true, "BertNormalizer"));
    VELKOR_TRY(chinese, get_bool(j, "handle_chinese_chars", true, "BertNormalizer"));
    VELKOR_TRY(lower, get_bool(j, "lowercase", true, "BertNormalizer"));
    // The default is the value of `lowercase`, which must therefore be read first: with
    // `lowercase` false and no `strip_accents`, accents are kept.
    VELKOR_TRY(strip, get_bool(j, "strip_accents", lower, "BertNormalizer"));
    n.reset(new Bert(clean, chinese, strip, lower));
  } else {
    return fail("unsupported normalizer type `{}`", type);
  }
  return n;
}

}  // namespace velkor::tokenizer::detail
