// Decoders and the post-processor's single-sequence template.
#include "common/unicode.h"
#include "tokenizer/pipeline.h"

namespace velkor::tokenizer::detail {

namespace u = velkor::unicode;

namespace {

// Joins the tokens into one because a character may be split between them: "é" is the bytes C3 A9,
// which can arrive as the tokens "Ã" and "©". Neither is valid UTF-8 alone, so validity is looked
// at after the join. An empty list still becomes one empty token.
class ByteLevelD final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens, bool raw) const override {
    std::string bytes;
    for (const std::string& t : tokens) {
      size_t before = bytes.size();
      if (!byte_level_decode(t, bytes)) {
        // Part of the token may have been decoded before the foreign character turned up. The
        // buffer is cut back to where it was and the token's own text goes in, so a token such as
        // "a b", whose space is not in the alphabet, comes through whole.
        bytes.resize(before);
        bytes.append(t);
      }
    }
    // With `raw` the bytes go out as they are, even if they stop in the middle of a character.
    tokens.assign(1, raw ? std::move(bytes) : u::to_valid_utf8(bytes));
  }
  bool byte_level() const override { return true; }
};

// Turns the replacement character back into spaces and keeps the number of tokens. With
// drop_first_, the first token loses each replacement character in it, not just a leading one:
// with "_" as the character, "_a_b" and "_c" become "ab" and " c".
class MetaspaceD final : public Decoder {
 public:
  MetaspaceD(char32_t rep, bool drop_first) : rep_(rep), drop_first_(drop_first) {}
  void decode_chain(std::vector<std::string>& tokens, bool) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      std::string out;
      out.reserve(t.size());
      size_t k = 0;
      while (k < t.size()) {
        size_t b = k;
        char32_t c = u::decode_utf8(t, k);
        if (c == rep_) {
          if (!(i == 0 && drop_first_)) out.push_back(' ');
        } else {
          // The token's own bytes from b to k are copied, so text other than the replacement
          // character is not re-encoded.
          out.append(t, b, k - b);
        }
      }
      tokens[i] = std::move(out);
    }
  }

 private:
  char32_t rep_;
  bool drop_first_;
};

// Works in one pass and does not search the replaced text again. An empty `from` would match at
// each position without advancing, so it returns the input unchanged.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  size_t pos = 0, hit;
  while ((hit = s.find(from, pos)) != std::string::npos) {
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos);
  return out;
}

// A token after the first either continues the word before it and loses its prefix, or starts a
// new word and gains a space: "un", "##able", "to" become "un", "able", " to". An empty prefix
// matches every token, so no spaces are added then.
class WordPieceD final : public Decoder {
 public:
  WordPieceD(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  void decode_chain(std::vector<std::string>& tokens, bool) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      if (i != 0) {
        // On a token shorter than the prefix, compare looks at what is there and gives non-zero,
        // so no length check is needed.
        if (t.compare(0, prefix_.size(), prefix_) == 0) {
          size_t at = t.find(prefix_);
          if (at != std::string::npos) t.erase(at, prefix_.size());
        } else {
          t = " " + t;
        }
      }
      // Runs after the space was added, which is how a separate "." first becomes " ." and then
      // "." again. The rules see one token at a time, in table order, so " do not" is found only
      // if a single token holds it.
      if (cleanup_) {
        static const std::pair<std::string_view, std::string_view> kRules[] = {
            {" .", "."},     {" ?", "?"},     {" !", "!"},          {" ,", ","},
            {" ' ", "'"},    {" n't", "n't"}, {" 'm", "'m"},        {" do not", " don't"},
            {" 's", "'s"},   {" 've", "'ve"}, {" 're", "'re"}};
        for (const auto& [from, to] : kRules) t = replace_all(std::move(t), from, to);
      }
    }
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

// Gathers a run of "<0xHH>" tokens as bytes and turns it into text once an ordinary token or the
// end of the list closes the run: "<0xC3>", "<0xA9>", "x" become "é", "x".
class ByteFallbackD final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens, bool raw) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      // The run is judged as a whole. If it is not valid UTF-8, it becomes one U+FFFD token for
      // each byte, even for bytes that were valid alone: 41 FF gives two replacement characters,
      // not "A" and one.
      if (raw || u::is_valid_utf8(pending)) {
        out.push_back(pending);
      } else {
        for (size_t i = 0; i < pending.size(); ++i) out.push_back("\xEF\xBF\xBD");
      }
      pending.clear();
    };
    for (std::string& t : tokens) {
      int byte = -1;
      // The form is exactly six bytes with two hex digits in either case: "<0x0A>" is byte 10.
      // Something like "<0xG1>" fails the digit test and stays ordinary text.
      if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>') {
        auto hex = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          return -1;
        };
        int hi = hex(t[3]), lo = hex(t[4]);
        if (hi >= 0 && lo >= 0) byte = hi * 16 + lo;
      }
      if (byte >= 0) {
        pending.push_back(static_cast<char>(byte));
      } else {
        // The pending bytes come before this token in the text, so they have to be written out
        // first.
        flush();
        out.push_back(std::move(t));
      }
    }
    // A run that reaches the end of the list has no following token to close it.
    flush();
    tokens = std::move(out);
  }
};

// After this step, later members of a sequence see the whole text as one token; a Strip placed
// behind it trims the ends of the text, not those of each token.
class FuseD final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens, bool) const override {
    std::string all;
    for (const std::string& t : tokens) all.append(t);
    tokens.assign(1, std::move(all));
  }
};

// Removes at most start_ copies of the character from the front and stop_ from the back of each
// token. It works on code points, so a multi-byte character counts as one.
class StripD final : public Decoder {
 public:
  StripD(char32_t content, size_t start, size_t stop) : content_(content), start_(start), stop_(stop) {}
  void decode_chain(std::vector<std::string>& tokens, bool) const override {
    for (std::string& t : tokens) {
      std::u32string cs = u::utf8_to_u32(t);
      size_t a = 0;
      while (a < start_ && a < cs.size() && cs[a] == content_) ++a;
      size_t b = 0;
      while (b < stop_ && b < cs.size() && cs[cs.size() - 1 - b] == content_) ++b;
      // The two counts are taken separately and can overlap. Three spaces with start 2 and stop 2
      // give a + b = 4 against a size of 3; the token is emptied, and the unsigned subtraction
      // below cannot wrap.
      if (a + b >= cs.size())
        t.clear();
      else
        t = u::u32_to_utf8(std::u32string_view(cs).substr(a, cs.size() - a - b));
    }
  }

 private:
  char32_t content_;
  size_t start_, stop_;
};

class ReplaceD final : public Decoder {
 public:
  ReplaceD(std::unique_ptr<Pattern> p, std::string content) : p_(std::move(p)), content_(std::move(content)) {}
  void decode_chain(std::vector<std::string>& tokens, bool) const override {
    std::vector<Span> spans;
    for (std::string& t : tokens) {
      // The vector is reused for its storage; without the clear, spans of the previous token would
      // be applied to this one.
      spans.clear();
      // A token for which find_matches reports false is kept as it is; decode_chain returns
      // nothing, so no error could be passed on.
      if (!p_->find_matches(t, spans)) continue;
      std::string out;
      for (const Span& s : spans) {
        if (s.is_match)
          out.append(content_);
        else
          out.append(t, s.start, s.end - s.start);
      }
      t = std::move(out);
    }
  }

 private:
  std::unique_ptr<Pattern> p_;
  std::string content_;
};

// The members run in order on the same vector, each seeing what the one before left, and the
// number of tokens may change on the way. Their order is therefore part of the result.
class SequenceD final : public Decoder {
 public:
  explicit SequenceD(std::vector<std::unique_ptr<Decoder>> v) : v_(std::move(v)) {}
  void decode_chain(std::vector<std::string>& tokens, bool raw) const override {
    for (const auto& d : v_) d->decode_chain(tokens, raw);
  }
  // One byte-level member is enough, and a nested sequence answers for its own members.
  bool byte_level() const override {
    for (const auto& d : v_)
      if (d->byte_level()) return true;
    return false;
  }

 private:
  std::vector<std::unique_ptr<Decoder>> v_;
};

Result<char32_t> single_char(const json& j, const char* key, std::string_view where) {
  VELKOR_TRY(s, get_string(j, key, where));
  std::u32string cs = u::utf8_to_u32(s);
  // Counts code points, so a letter followed by a separate combining accent is two and is refused.
  if (cs.size() != 1) return fail("{}: `{}` must be a single character", where, key);
  return cs[0];
}

}  // namespace

// Reads and checks the fields of the chosen type before building the object, so a bad
// configuration fails at load time, since decode_chain cannot report one later.
Result<std::unique_ptr<Decoder>> make_decoder(const json& j) {
  const std::string_view where = "decoder";
  if (!j.is_object()) return fail("decoder must be an object, found {}", type_of(j, where));
  VELKOR_TRY(type, get_string(j, "type", where));
  std::unique_ptr<Decoder> d;
  if (type == "ByteLevel") {
    d.reset(new ByteLevelD());
  } else if (type == "Metaspace") {
    const std::string_view w = "Metaspace decoder";
    VELKOR_TRY(rep, single_char(j, "replacement", w));
    VELKOR_TRY(scheme, get_opt_string(j, "prepend_scheme", w));
    bool drop_first;
    // `prepend_scheme` wins, and `add_prefix_space` is read only when the scheme is missing or
    // null. "always" and "first" decode alike, because both put a replacement character at the
    // start of the text; "never" keeps it as a space.
    if (scheme) {
      if (*scheme != "always" && *scheme != "never" && *scheme != "first")
        return fail("{}: unknown `prepend_scheme` `{}`", w, *scheme);
      drop_first = *scheme != "never";
    } else {
      VELKOR_TRY(add, get_bool(j, "add_prefix_space", true, w));
      drop_first = add;
    }
    d.reset(new MetaspaceD(rep, drop_first));
  } else if (type == "WordPiece") {
    VELKOR_TRY(prefix, get_opt_string(j, "prefix", "WordPiece decoder"));
    VELKOR_TRY(cleanup, get_bool(j, "cleanup", true, "WordPiece decoder"));
    // A missing or null prefix means "##", but an explicit empty string is kept as an empty
    // prefix.
    d.reset(new WordPieceD(prefix.value_or("##"), cleanup));
  } else if (type == "ByteFallback") {
    d.reset(new ByteFallbackD());
  } else if (type == "Fuse") {
    d.reset(new FuseD());
  } else if (type == "Strip") {
    const std::string_view w = "Strip decoder";
    VELKOR_TRY(content, single_char(j, "content", w));
    VELKOR_TRY(start, get_uint(j, "start", w));
    VELKOR_TRY(stop, get_uint(j, "stop", w));
    d.reset(new StripD(content, start, stop));
  } else if (type == "Replace") {
    auto it = j.find("pattern");
    if (it == j.end()) return fail("Replace decoder: missing field `pattern`");
    VELKOR_TRY(pattern, make_pattern(*it, "Replace decoder"));
    VELKOR_TRY(content, get_string(j, "content", "Replace decoder"));
    d.reset(new ReplaceD(std::move(pattern), std::move(content)));
  } else if (type == "Sequence") {
    auto it = j.find("decoders");
    if (it == j.end() || !it->is_array()) return fail("Sequence decoder: field `decoders` must be an array");
    std::vector<std::unique_ptr<Decoder>> v;
    for (const json& e : *it) {
      // Calls itself, so sequences may be nested, and one bad member fails the whole decoder. An
      // empty array gives a decoder that changes nothing.
      VELKOR_TRY(sub, make_decoder(e));
      v.push_back(std::move(sub));
    }
    d.reset(new SequenceD(std::move(v)));
  } else {
    return fail("unsupported decoder type `{}`", type);
  }
  return d;
}

// ---- post-processor ---------------------------------------------------------------

namespace {

// Reads the id from a pair such as ["</s>", 2]. The token text must be a string but is not
// compared with the vocabulary.
Result<uint32_t> token_pair_id(const json& j, const char* key, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string() ||
      !((*it)[1].is_number_unsigned() || ((*it)[1].is_number_integer() && (*it)[1].get<int64_t>() >= 0)))
    return fail("{}: `{}` must be [token, id]", where, key);
  uint64_t id = (*it)[1].get<uint64_t>();
  // Checked before narrowing: the cast keeps the low 32 bits, so 4294967298 would quietly become
  // 2.
  if (id > UINT32_MAX) return fail("{}: id {} of `{}` is out of range", where, id, key);
  return static_cast<uint32_t>(id);
}

// Reduces the `single` template to the ids before and after the text. "[CLS] $A [SEP]" with ids
// 101 and 102 gives the prefix {101} and the suffix {102}. The pieces are checked for form first,
// and their names are resolved to ids in a second loop.
Result<Template> template_processing(const json& j) {
  const std::string_view where = "TemplateProcessing post-processor";
  auto sit = j.find("single");
  if (sit == j.end()) return fail("{}: missing field `single`", where);
  std::vector<std::pair<bool, std::string>> pieces;  // (is sequence, name)
  if (!sit->is_array()) return fail("{}: `single` must be an array of pieces", where);
  for (const json& p : *sit) {
    if (p.is_object() && p.contains("Sequence")) {
      // Reading a missing key with [] on a const json is undefined, so contains has to come before
      // each such access.
      const json& q = p["Sequence"];
      if (!q.is_object() || !q.contains("id") || !q["id"].is_string())
        return fail("{}: a `Sequence` piece needs a string `id`", where);
      pieces.emplace_back(true, q["id"].get<std::string>());
    } else if (p.is_object() && p.contains("SpecialToken")) {
      const json& q = p["SpecialToken"];
      if (!q.is_object() || !q.contains("id") || !q["id"].is_string())
        return fail("{}: a `SpecialToken` piece needs a string `id`", where);
      pieces.emplace_back(false, q["id"].get<std::string>());
    } else {
      return fail("{}: template pieces must be `Sequence` or `SpecialToken` objects", where);
    }
  }
  // Stays null when `special_tokens` is missing or null. That is accepted as long as the template
  // names no special token.
  const json* specials = nullptr;
  if (auto it = j.find("special_tokens"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("{}: `special_tokens` must be an object", where);
    specials = &*it;
  }
  Template t;
  // Counts the $A pieces passed so far. Ids go to the prefix while it is 0 and to the suffix from
  // then on.
  int sequences = 0;
  for (const auto& [is_seq, name] : pieces) {
    if (is_seq) {
      if (name != "A") return fail("{}: the single-sequence template uses sequence `{}`", where, name);
      ++sequences;
      continue;
    }
    const json* tok = nullptr;
    if (specials) {
      auto it = specials->find(name);
      if (it != specials->end()) tok = &*it;
    }
    if (!tok) return fail("{}: missing special token `{}`", where, name);
    // On a value that is not an object, find returns end, so the type can be checked on the next
    // line.
    auto ids = tok->find("ids");
    if (!tok->is_object() || ids == tok->end() || !ids->is_array())
      return fail("{}: special token `{}` needs an `ids` array", where, name);
    // One special token may stand for several ids; they are added in the order of the array.
    for (const json& id : *ids) {
      if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<int64_t>() >= 0))
        return fail("{}: ids of special token `{}` must be non-negative integers", where, name);
      uint64_t v = id.get<uint64_t>();
      if (v > UINT32_MAX) return fail("{}: id {} of special token `{}` is out of range", where, v, name);
      (sequences == 0 ? t.prefix : t.suffix).push_back(static_cast<uint32_t>(v));
    }
  }
  if (sequences != 1)
    return fail("{}: the single-sequence template must hold sequence $A exactly once, found {}", where, sequences);
  return t;
}

}  // namespace

// Null and ByteLevel both give an empty template, so no ids are added around the text. The other
// types end up as one prefix and one suffix.
Result<Template> make_template(const json& j) {
  if (j.is_null()) return Template{};
  const std::string_view where = "post_processor";
  if (!j.is_object()) return fail("post_processor must be an object, found {}", type_of(j, where));
  VELKOR_TRY(type, get_string(j, "type", where));
  if (type == "TemplateProcessing") return template_processing(j);
  if (type == "ByteLevel") return Template{};
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    std::string w = type + " post-processor";
    VELKOR_TRY(cls, token_pair_id(j, "cls", w));
    VELKOR_TRY(sep, token_pair_id(j, "sep", w));
    return Template{{cls}, {sep}};
  }
  if (type == "Sequence") {
    auto it = j.find("processors");
    if (it == j.end() || !it->is_array()) return fail("Sequence post-processor: field `processors` must be an array");
    Template all;
    // If the first processor adds 1 before and 2 after, and the second adds 3 and 4, the text ends
    // up between 3 1 and 2 4.
    for (const json& e : *it) {
      VELKOR_TRY(t, make_template(e));
      // Each processor wraps what the ones before it produced.
      t.prefix.insert(t.prefix.end(), all.prefix.begin(), all.prefix.end());
      all.prefix = std::move(t.prefix);
      all.suffix.insert(all.suffix.end(), t.suffix.begin(), t.suffix.end());
    }
    return all;
  }
  return fail("unsupported post-processor type `{}`", type);
}

}  // namespace velkor::tokenizer::detail
