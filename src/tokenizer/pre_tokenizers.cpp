// Pre-tokenizers: ByteLevel, Split, Whitespace, WhitespaceSplit, Punctuation, Digits,
// Metaspace, BertPreTokenizer, Sequence.
#include <algorithm>
#include <cctype>

#include "common/unicode.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/regex.h"

namespace velkor::tokenizer::detail {

namespace u = velkor::unicode;

// Runs `split` over the pieces and gathers the parts in a new vector. `pieces` is replaced after
// the last split has succeeded, so a failure leaves the caller's list as it was. Empty pieces are
// dropped before they reach `split`.
Status PreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  std::vector<Piece> out;
  for (const Piece& p : pieces) {
    if (p.text.empty()) continue;
    auto collect = [&](PieceView v) -> Status {
      // The text is copied here because the view may point into a buffer that lives inside the
      // splitter, such as `mapped` in ByteLevel or `t` in Metaspace.
      out.push_back(Piece{std::string(v.text), v.at_origin});
      return ok();
    };
    VELKOR_CHECK(split(PieceView{p.text, p.at_origin}, collect));
  }
  pieces = std::move(out);
  return ok();
}

namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A missing or null field gives `dflt`; a value of another type or an unknown name is an error.
// Names are case-sensitive.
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

// Applies a split behavior to spans (matches and gaps covering a piece, arriving in
// order) and hands on the non-empty parts as soon as they are settled.
class PartEmitter {
 public:
  PartEmitter(PieceView piece, Behavior behavior, PieceSink out) : piece_(piece), behavior_(behavior), out_(out) {}

  // With "a--b" and '-' as the match, the spans are a, -, -, b. Isolated yields a, -, -, b;
  // Removed yields a, b; Contiguous yields a, --, b; MergedWithPrevious yields a-, -, b;
  // MergedWithNext yields a, -, -b. The merging modes hold one part back until the next span shows
  // whether it grows.
  Status push(Span s) {
    switch (behavior_) {
      case Behavior::Isolated:
        return emit(s.start, s.end);
      case Behavior::Removed:
        return s.is_match ? ok() : emit(s.start, s.end);
      case Behavior::Contiguous:
      case Behavior::MergedWithPrevious: {
        // Must be computed before `prev_` is overwritten below. A match joins a held gap under
        // MergedWithPrevious, but a second match in a row starts a part of its own.
        bool join = have_ && (behavior_ == Behavior::Contiguous ? s.is_match == prev_ : (s.is_match && !prev_));
        prev_ = s.is_match;
        if (join) {
          // Spans arrive in order and touch each other, so moving the end is enough to extend the
          // held part.
          end_ = s.end;
          return ok();
        }
        Status st = have_ ? emit(start_, end_) : ok();
        start_ = s.start;
        end_ = s.end;
        have_ = true;
        return st;
      }
      case Behavior::MergedWithNext: {
        // A match joins the part after it, unless that part is a match too.
        if (!have_) {
          // With no match held, nothing can join this gap, so it goes out at once.
          if (!s.is_match) return emit(s.start, s.end);
          start_ = s.start;
          end_ = s.end;
          have_ = true;
          return ok();
        }
        if (s.is_match) {
          Status st = emit(start_, end_);
          start_ = s.start;
          end_ = s.end;
          return st;
        }
        // The gap completes the held match: one part runs from the start of the match to the end
        // of the gap.
        have_ = false;
        return emit(start_, s.end);
      }
    }
    return ok();
  }

  // Must follow the last `push`, or the part still held back is lost. Under MergedWithNext that
  // part is a match at the very end of the piece. Isolated and Removed hold nothing back.
  Status finish() {
    if ((behavior_ == Behavior::Contiguous || behavior_ == Behavior::MergedWithPrevious ||
         behavior_ == Behavior::MergedWithNext) && have_) {
      have_ = false;
      return emit(start_, end_);
    }
    return ok();
  }

 private:
  Status emit(size_t start, size_t end) {
    // Zero-length spans, such as empty regex matches, end here and do not reach the sink.
    if (end <= start) return ok();
    // A part counts as the origin when it starts at byte 0 of a piece that was itself at the
    // origin. If Removed drops a leading space, the word after it starts at 1 and is no longer at
    // the origin.
    return out_(PieceView{piece_.text.substr(start, end - start), piece_.at_origin && start == 0});
  }

  PieceView piece_;
  Behavior behavior_;
  PieceSink out_;
  // `prev_` is the kind of the last span pushed and has meaning once `have_` is set.
  bool have_ = false, prev_ = false;
  size_t start_ = 0, end_ = 0;
};

// Walks the text by code point and feeds PartEmitter: each character that satisfies `pred` is a
// match of its own, and the stretch between two matches is a gap. For "ab, c" split on the comma
// the spans are gap [0,2), match [2,3), gap [3,5). Runs of matches are joined, if at all, by the
// emitter.
template <typename Pred>
Status split_on(PieceView piece, Pred pred, Behavior behavior, PieceSink out) {
  PartEmitter parts(piece, behavior, out);
  std::string_view text = piece.text;
  size_t last = 0;
  size_t i = 0;
  while (i < text.size()) {
    // `decode_utf8` moves `i` past the character, so its start has to be kept first.
    size_t b = i;
    char32_t c = u::decode_utf8(text, i);
    if (pred(c)) {
      if (last < b) VELKOR_CHECK(parts.push({last, b, false}));
      VELKOR_CHECK(parts.push({b, i, true}));
      last = i;
    }
  }
  if (text.size() > last) VELKOR_CHECK(parts.push({last, text.size(), false}));
  return parts.finish();
}

bool is_bert_punc(char32_t c) {
  // ASCII symbols such as '$' and '+' count as punctuation here although Unicode classes them as
  // symbols. The range test also keeps the argument within what `std::ispunct` accepts.
  return (c < 0x80 && std::ispunct(static_cast<int>(c))) || u::is_punctuation(c);
}

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool prefix, bool use_regex, Regex re) : prefix_(prefix), use_regex_(use_regex), re_(std::move(re)) {}
  Status split(PieceView piece, PieceSink out) const override {
    std::string prefixed;
    std::string_view text = piece.text;
    // Applied to whichever piece arrives, not just the one at the origin: "Hi" becomes " Hi", an
    // empty piece becomes a single space, and a piece that already starts with a space is left
    // alone.
    if (prefix_ && (text.empty() || text[0] != ' ')) {
      prefixed.reserve(text.size() + 1);
      prefixed.push_back(' ');
      prefixed.append(text);
      text = prefixed;
    }
    // One buffer serves all parts of the piece, so a view handed to `out` holds until the next
    // `map` call. The sink has to use or copy it before returning.
    std::string mapped;
    auto map = [&](size_t s, size_t e) -> Status {
      if (e <= s) return ok();
      mapped.clear();
      byte_level_encode(text.substr(s, e - s), mapped);
      // `s` counts in the prefixed text, so the part that carries the added space is the one
      // marked as origin.
      return out(PieceView{mapped, piece.at_origin && s == 0});
    };
    if (!use_regex_) return map(0, text.size());
    size_t prev = 0;
    // Text between matches is emitted as well, so no byte is lost whatever the pattern leaves out.
    // Where matches touch, `prev == s` and `map` skips the empty gap.
    VELKOR_CHECK(re_.for_each(text, [&](size_t s, size_t e) -> Status {
      VELKOR_CHECK(map(prev, s));
      VELKOR_CHECK(map(s, e));
      prev = e;
      return ok();
    }));
    return map(prev, text.size());
  }
  // Tells SequenceP and `Tokenizer::id_bytes` that token text is in the byte-level alphabet and
  // has to be mapped back to get raw bytes.
  bool byte_level() const override { return true; }

 private:
  bool prefix_, use_regex_;
  Regex re_;
};

class Split final : public PreTokenizer {
 public:
  Split(std::unique_ptr<Pattern> p, Behavior b, bool invert) : p_(std::move(p)), b_(b), invert_(invert) {}
  Status split(PieceView piece, PieceSink out) const override {
    PartEmitter parts(piece, b_, out);
    const bool invert = invert_;
    VELKOR_CHECK(p_->for_each_span(piece.text, [&](Span s) -> Status {
      // Swaps matches and gaps before the behavior applies. With the pattern \d+ and Removed,
      // "ab12" gives "ab"; inverted, it gives "12".
      if (invert) s.is_match = !s.is_match;
      return parts.push(s);
    }));
    return parts.finish();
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
  Status split(PieceView piece, PieceSink out) const override {
    std::string_view t = piece.text;
    size_t i = 0;
    int run_kind = -1;  // 0 word, 1 other
    size_t run_start = 0;
    // Closes the open run, if there is one, and leaves `run_kind` at -1, which means that no run
    // is open.
    auto flush = [&](size_t end) -> Status {
      int kind = run_kind;
      run_kind = -1;
      if (kind >= 0 && end > run_start)
        return out(PieceView{t.substr(run_start, end - run_start), piece.at_origin && run_start == 0});
      return ok();
    };
    while (i < t.size()) {
      size_t b = i;
      char32_t c = u::decode_utf8(t, i);
      int kind = is_word(c) ? 0 : is_space(c) ? 2 : 1;
      // A space is kind 2, which is not stored in `run_kind`, so a second space in a row flushes
      // again with nothing open. "hi!! you" gives "hi", "!!", "you".
      if (kind != run_kind) {
        VELKOR_CHECK(flush(b));
        if (kind != 2) {
          run_kind = kind;
          run_start = b;
        }
      }
    }
    return flush(t.size());
  }
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  // Punctuation stays attached to its word: "a, b" gives "a," and "b".
  Status split(PieceView piece, PieceSink out) const override {
    return split_on(piece, [](char32_t c) { return u::is_white_space(c); }, Behavior::Removed, out);
  }
};

class Punctuation final : public PreTokenizer {
 public:
  explicit Punctuation(Behavior b) : b_(b) {}
  Status split(PieceView piece, PieceSink out) const override { return split_on(piece, is_bert_punc, b_, out); }

 private:
  Behavior b_;
};

class BertPre final : public PreTokenizer {
 public:
  Status split(PieceView piece, PieceSink out) const override {
    // The inner splitter is the sink of the outer one, so each word is cut at punctuation as soon
    // as whitespace has delimited it. "Hi, you" gives "Hi", ",", "you", in text order.
    auto punct = [&](PieceView p) -> Status { return split_on(p, is_bert_punc, Behavior::Isolated, out); };
    return split_on(piece, [](char32_t c) { return u::is_white_space(c); }, Behavior::Removed, punct);
  }
};

class Digits final : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  Status split(PieceView piece, PieceSink out) const override {
    // "a123" gives a, 1, 2, 3 with `individual_` set, and a, 123 without it.
    return split_on(piece, [](char32_t c) { return u::is_numeric(c); },
                    individual_ ? Behavior::Isolated : Behavior::Contiguous, out);
  }

 private:
  bool individual_;
};

enum class Prepend { Always, Never, First };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t rep, Prepend scheme, bool split) : rep_(rep), rep_s_(u::encode_utf8(rep)), scheme_(scheme), split_(split) {}
  Status split(PieceView piece, PieceSink out) const override {
    std::string t;
    t.reserve(piece.text.size() + 8);
    // Working on bytes is enough, since 0x20 cannot occur inside a multi-byte UTF-8 character.
    for (char c : piece.text) {
      if (c == ' ')
        t.append(rep_s_);
      else
        t.push_back(c);
    }
    // True for a text that began with a space, now replaced, as well as for one that began with
    // the replacement itself. Neither gets a second mark.
    bool starts = t.compare(0, rep_s_.size(), rep_s_) == 0;
    // With '_' as replacement, "a b" becomes "a_b" and then "_a_b". Under First, pieces that do
    // not start the input, such as text after an added token, get no mark.
    if (!starts && (scheme_ == Prepend::Always || (scheme_ == Prepend::First && piece.at_origin))) t = rep_s_ + t;
    PieceView v{t, piece.at_origin};
    if (!split_) return out(v);
    const char32_t rep = rep_;
    // Each mark stays at the front of the word it introduces: "_a__b" gives "_a", "_", "_b".
    return split_on(v, [rep](char32_t c) { return c == rep; }, Behavior::MergedWithNext, out);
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
  Status split(PieceView piece, PieceSink out) const override { return run(0, piece, out); }
  bool byte_level() const override {
    // One stage that maps bytes, at whatever position or nesting, makes the sequence byte-level.
    for (const auto& p : v_)
      if (p->byte_level()) return true;
    return false;
  }

 private:
  // Goes depth first: a part from one stage passes through all later stages before that stage
  // produces its next part. This keeps the output in text order without lists between stages, and
  // keeps views into a stage's local buffer alive while they are used. An empty sequence hands the
  // piece on unchanged.
  Status run(size_t stage, PieceView piece, PieceSink out) const {
    if (stage == v_.size()) return out(piece);
    auto next = [&](PieceView p) -> Status { return run(stage + 1, p, out); };
    return v_[stage]->split(piece, next);
  }
  std::vector<std::unique_ptr<PreTokenizer>> v_;
};

// The order of the alternatives matters. `\s+(?!\S)` gives back the last space of a run so that it
// can join the following word: "a  b" splits into "a", " ", " b". The final `\s+` takes whitespace
// that the lookahead refuses.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace

// Picks the class by `type`. Sequence calls back into this function for its elements, so the
// nesting of the JSON sets the recursion depth.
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
    // The field has to be present here, unlike for Punctuation. An explicit null passes this test
    // and becomes Isolated in `parse_behavior`.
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
    // Counted in code points, not bytes, so U+2581, which takes three bytes in UTF-8, is accepted.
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
      // Read when `prepend_scheme` is absent, so the two fields cannot conflict. It can choose
      // between Always and Never but cannot express First.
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
