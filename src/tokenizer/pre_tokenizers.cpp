// Pre-tokenizers: ByteLevel, Split, Whitespace, WhitespaceSplit, Punctuation, Digits,
// Metaspace, BertPreTokenizer, Sequence.
#include "common/unicode.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/regex.h"

namespace velkor::tokenizer::detail {

namespace u = velkor::unicode;

namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Result<Behavior> parse_behavior(const json& j, std::string_view where, Behavior dflt) {
  auto it = j.find("behavior");
  if (it == j.end() || it->is_null()) return dflt;
  if (!it->is_string()) return fail("{}: field `behavior` must be a string", where);
  const std::string b = it->get<std::string>();
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  return fail("{}: unknown split behavior `{}`", where, b);
}

// Applies a split behavior to the spans of one piece and appends the non-empty parts.
void split_piece(const Piece& piece, std::vector<Span>& spans, Behavior behavior, std::vector<Piece>& out) {
  struct Part {
    size_t start, end;
    bool remove;
  };
  std::vector<Part> parts;
  parts.reserve(spans.size());
  switch (behavior) {
    case Behavior::Isolated:
      for (const Span& s : spans) parts.push_back({s.start, s.end, false});
      break;
    case Behavior::Removed:
      for (const Span& s : spans) parts.push_back({s.start, s.end, s.is_match});
      break;
    case Behavior::Contiguous: {
      bool prev = false;
      for (const Span& s : spans) {
        if (s.is_match == prev && !parts.empty())
          parts.back().end = s.end;
        else
          parts.push_back({s.start, s.end, false});
        prev = s.is_match;
      }
      break;
    }
    case Behavior::MergedWithPrevious: {
      bool prev = false;
      for (const Span& s : spans) {
        if (s.is_match && !prev && !parts.empty())
          parts.back().end = s.end;
        else
          parts.push_back({s.start, s.end, false});
        prev = s.is_match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool prev = false;
      for (size_t k = spans.size(); k-- > 0;) {
        const Span& s = spans[k];
        if (s.is_match && !prev && !parts.empty())
          parts.back().start = s.start;
        else
          parts.push_back({s.start, s.end, false});
        prev = s.is_match;
      }
      std::reverse(parts.begin(), parts.end());
      break;
    }
  }
  for (const Part& p : parts) {
    if (p.remove || p.end <= p.start) continue;
    out.push_back(Piece{piece.text.substr(p.start, p.end - p.start), piece.at_origin && p.start == 0});
  }
}

template <typename Pred>
void char_spans(std::string_view text, Pred pred, std::vector<Span>& out) {
  if (text.empty()) {
    out.push_back({0, 0, false});
    return;
  }
  size_t last = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t b = i;
    char32_t c = u::decode_utf8(text, i);
    if (pred(c)) {
      if (last < b) out.push_back({last, b, false});
      out.push_back({b, i, true});
      last = i;
    }
  }
  if (text.size() > last) out.push_back({last, text.size(), false});
}

// Splits every piece on a character predicate.
template <typename Pred>
void split_all(std::vector<Piece>& pieces, Pred pred, Behavior behavior) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  std::vector<Span> spans;
  for (const Piece& p : pieces) {
    spans.clear();
    char_spans(p.text, pred, spans);
    split_piece(p, spans, behavior, out);
  }
  pieces = std::move(out);
}

bool is_bert_punc(char32_t c) {
  return (c < 0x80 && std::ispunct(static_cast<int>(c))) || u::is_punctuation(c);
}

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool prefix, bool use_regex, Regex re) : prefix_(prefix), use_regex_(use_regex), re_(std::move(re)) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> split;
    split.reserve(pieces.size());
    std::vector<std::pair<size_t, size_t>> m;
    for (Piece& p : pieces) {
      if (prefix_ && (p.text.empty() || p.text[0] != ' ')) p.text = " " + p.text;
      if (!use_regex_) {
        split.push_back(std::move(p));
        continue;
      }
      m.clear();
      VELKOR_CHECK(re_.find_all(p.text, m));
      size_t prev = 0;
      auto push = [&](size_t s, size_t e) {
        if (e > s) split.push_back(Piece{p.text.substr(s, e - s), p.at_origin && s == 0});
      };
      for (auto [s, e] : m) {
        push(prev, s);
        push(s, e);
        prev = e;
      }
      push(prev, p.text.size());
    }
    for (Piece& p : split) {
      std::string mapped;
      byte_level_encode(p.text, mapped);
      p.text = std::move(mapped);
    }
    pieces = std::move(split);
    return ok();
  }
  bool byte_level() const override { return true; }

 private:
  bool prefix_, use_regex_;
  Regex re_;
};

class Split final : public PreTokenizer {
 public:
  Split(std::unique_ptr<Pattern> p, Behavior b, bool invert) : p_(std::move(p)), b_(b), invert_(invert) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    out.reserve(pieces.size() * 4);
    std::vector<Span> spans;
    for (const Piece& p : pieces) {
      spans.clear();
      VELKOR_CHECK(p_->find_matches(p.text, spans));
      if (invert_)
        for (Span& s : spans) s.is_match = !s.is_match;
      split_piece(p, spans, b_, out);
    }
    pieces = std::move(out);
    return ok();
  }

 private:
  std::unique_ptr<Pattern> p_;
  Behavior b_;
  bool invert_;
};

// Words are runs of word characters (Alphabetic, marks, decimal digits, connector
// punctuation, join controls; not the regex \w, which takes all numbers and no join
// controls); runs of other non-space characters are words too; spaces separate.
class Whitespace final : public PreTokenizer {
 public:
  static bool is_word(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return u::is_alphabetic(c) || u::is_mark(c) || u::is_digit(c) || u::is_connector_punctuation(c) ||
           c == 0x200C || c == 0x200D;
  }
  static bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || (c >= 0x80 && u::is_separator(c));
  }
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    out.reserve(pieces.size() * 4);
    for (const Piece& p : pieces) {
      const std::string& t = p.text;
      size_t i = 0;
      int run_kind = -1;  // 0 word, 1 other
      size_t run_start = 0;
      auto flush = [&](size_t end) {
        if (run_kind >= 0 && end > run_start)
          out.push_back(Piece{t.substr(run_start, end - run_start), p.at_origin && run_start == 0});
        run_kind = -1;
      };
      while (i < t.size()) {
        size_t b = i;
        char32_t c = u::decode_utf8(t, i);
        int kind = is_word(c) ? 0 : is_space(c) ? 2 : 1;
        if (kind != run_kind) {
          flush(b);
          if (kind != 2) {
            run_kind = kind;
            run_start = b;
          }
        }
      }
      flush(t.size());
    }
    pieces = std::move(out);
    return ok();
  }
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    split_all(pieces, [](char32_t c) { return u::is_white_space(c); }, Behavior::Removed);
    return ok();
  }
};

class Punctuation final : public PreTokenizer {
 public:
  explicit Punctuation(Behavior b) : b_(b) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    split_all(pieces, is_bert_punc, b_);
    return ok();
  }

 private:
  Behavior b_;
};

class BertPre final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    split_all(pieces, [](char32_t c) { return u::is_white_space(c); }, Behavior::Removed);
    split_all(pieces, is_bert_punc, Behavior::Isolated);
    return ok();
  }
};

class Digits final : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    split_all(pieces, [](char32_t c) { return u::is_numeric(c); },
              individual_ ? Behavior::Isolated : Behavior::Contiguous);
    return ok();
  }

 private:
  bool individual_;
};

enum class Prepend { Always, Never, First };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t rep, Prepend scheme, bool split) : rep_(rep), rep_s_(u::encode_utf8(rep)), scheme_(scheme), split_(split) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    for (Piece& p : pieces) {
      std::string t;
      t.reserve(p.text.size() + 8);
      for (char c : p.text) {
        if (c == ' ')
          t.append(rep_s_);
        else
          t.push_back(c);
      }
      bool starts = t.compare(0, rep_s_.size(), rep_s_) == 0;
      if (!starts && (scheme_ == Prepend::Always || (scheme_ == Prepend::First && p.at_origin)))
        t.insert(0, rep_s_);
      p.text = std::move(t);
    }
    if (split_) {
      const char32_t rep = rep_;
      split_all(pieces, [rep](char32_t c) { return c == rep; }, Behavior::MergedWithNext);
    }
    return ok();
  }

 private:
  char32_t rep_;
  std::string rep_s_;
  Prepend scheme_;
  bool split_;
};

class SequenceP final : public PreTokenizer {
 public:
  explicit SequenceP(std::vector<std::unique_ptr<PreTokenizer>> v) : v_(std::move(v)) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& p : v_) VELKOR_CHECK(p->pre_tokenize(pieces));
    return ok();
  }
  bool byte_level() const override {
    for (const auto& p : v_)
      if (p->byte_level()) return true;
    return false;
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> v_;
};

constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const json& j) {
  const std::string_view where = "pre_tokenizer";
  if (!j.is_object()) return fail("pre_tokenizer must be an object, found {}", type_of(j, where));
  VELKOR_TRY(type, get_string(j, "type", where));
  std::unique_ptr<PreTokenizer> p;
  if (type == "ByteLevel") {
    VELKOR_TRY(prefix, get_bool(j, "add_prefix_space", true, "ByteLevel pre-tokenizer"));
    VELKOR_TRY(use_regex, get_bool(j, "use_regex", true, "ByteLevel pre-tokenizer"));
    VELKOR_TRY(re, Regex::compile(kByteLevelPattern));
    p.reset(new ByteLevel(prefix, use_regex, std::move(re)));
  } else if (type == "Split") {
    auto it = j.find("pattern");
    if (it == j.end()) return fail("Split pre-tokenizer: missing field `pattern`");
    VELKOR_TRY(pattern, make_pattern(*it, "Split pre-tokenizer"));
    if (j.find("behavior") == j.end()) return fail("Split pre-tokenizer: missing field `behavior`");
    VELKOR_TRY(behavior, parse_behavior(j, "Split pre-tokenizer", Behavior::Isolated));
    VELKOR_TRY(invert, get_bool(j, "invert", false, "Split pre-tokenizer"));
    p.reset(new Split(std::move(pattern), behavior, invert));
  } else if (type == "Whitespace") {
    p.reset(new Whitespace());
  } else if (type == "WhitespaceSplit") {
    p.reset(new WhitespaceSplit());
  } else if (type == "Punctuation") {
    VELKOR_TRY(behavior, parse_behavior(j, "Punctuation pre-tokenizer", Behavior::Isolated));
    p.reset(new Punctuation(behavior));
  } else if (type == "BertPreTokenizer") {
    p.reset(new BertPre());
  } else if (type == "Digits") {
    VELKOR_TRY(individual, get_bool(j, "individual_digits", false, "Digits pre-tokenizer"));
    p.reset(new Digits(individual));
  } else if (type == "Metaspace") {
    const std::string_view w = "Metaspace pre-tokenizer";
    VELKOR_TRY(rep, get_string(j, "replacement", w));
    std::u32string r = u::utf8_to_u32(rep);
    if (r.size() != 1) return fail("{}: `replacement` must be a single character", w);
    Prepend scheme = Prepend::Always;
    VELKOR_TRY(scheme_s, get_opt_string(j, "prepend_scheme", w));
    if (scheme_s) {
      if (*scheme_s == "always")
        scheme = Prepend::Always;
      else if (*scheme_s == "never")
        scheme = Prepend::Never;
      else if (*scheme_s == "first")
        scheme = Prepend::First;
      else
        return fail("{}: unknown `prepend_scheme` `{}`", w, *scheme_s);
    } else {
      VELKOR_TRY(add, get_bool(j, "add_prefix_space", true, w));
      scheme = add ? Prepend::Always : Prepend::Never;
    }
    VELKOR_TRY(split, get_bool(j, "split", true, w));
    p.reset(new Metaspace(r[0], scheme, split));
  } else if (type == "Sequence") {
    auto it = j.find("pretokenizers");
    if (it == j.end() || !it->is_array()) return fail("Sequence pre-tokenizer: field `pretokenizers` must be an array");
    std::vector<std::unique_ptr<PreTokenizer>> v;
    for (const json& e : *it) {
      VELKOR_TRY(sub, make_pre_tokenizer(e));
      v.push_back(std::move(sub));
    }
    p.reset(new SequenceP(std::move(v)));
  } else {
    return fail("unsupported pre-tokenizer type `{}`", type);
  }
  return p;
}

}  // namespace velkor::tokenizer::detail
