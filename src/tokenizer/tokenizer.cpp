/*
 * Turns a tokenizer.json document into an immutable set of tables and uses them to map text to ids
 * and back. Loading runs the bytes through a SAX parser that diverts the two big model tables,
 * builds the stages from the remaining document, then gives the added tokens their ids and
 * compiles them into two matchers. Encoding cuts the text at raw added tokens, normalizes the
 * rest, cuts again at normalized added tokens, and passes what is left through the pre-tokenizer
 * to the model. Added tokens are looked up before the model in both directions. Loaded state is
 * then const.
 */
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/read_file.h"
#include "common/unicode.h"
#include "tokenizer/pipeline.h"

namespace velkor::tokenizer {

using namespace detail;
namespace u = velkor::unicode;

namespace {

// One entry of added_tokens. The defaulted equality compares the text and every flag; add_tokens
// uses it to tell an exact repeat from a redefinition of the same text.
struct AddedToken {
  std::string content;
  bool special = false, single_word = false, lstrip = false, rstrip = false, normalized = true;
  bool operator==(const AddedToken&) const = default;
};

// Finds added tokens in a text: at the leftmost position where any pattern starts,
// the longest pattern wins (the first one added among equal patterns). A byte trie
// keeps the work per position bounded by the longest pattern.
class AddedMatcher {
 public:
  AddedMatcher() { nodes_.emplace_back(); }
  // Walks the trie from the root, node 0, and adds missing nodes. Links are indices into nodes_,
  // which stay valid when the vector grows; pointers would not. An empty pattern is ignored, as it
  // has no first byte to register in first_.
  void add(const std::string& pattern, uint32_t id) {
    if (pattern.empty()) return;
    int32_t n = 0;
    for (unsigned char c : pattern) {
      int32_t next = child(n, c);
      if (next < 0) {
        next = static_cast<int32_t>(nodes_.size());
        nodes_[n].children.emplace_back(c, next);
        nodes_.emplace_back();
      }
      n = next;
    }
    // A later equal pattern does not replace the id, so the order of the add calls matters.
    if (!nodes_[n].id) nodes_[n].id = id;
    first_[static_cast<unsigned char>(pattern[0])] = true;
    any_ = true;
  }
  bool empty() const { return !any_; }
  struct Match {
    size_t start, end;
    uint32_t id;
  };
  // Next match at or after `from`, or start == npos.
  Match next(std::string_view s, size_t from) const {
    // With the patterns "ab" and "abc", the text "xabc" first matches at 1: the inner loop notes
    // end 3, goes on to note end 4, and the result is 1 to 4 with the id of "abc".
    for (size_t i = from; i < s.size(); ++i) {
      // The first-byte table rejects positions where no pattern can start without touching the
      // trie.
      if (!first_[static_cast<unsigned char>(s[i])]) continue;
      int32_t n = 0;
      size_t best_end = 0;
      uint32_t best_id = 0;
      for (size_t k = i; k < s.size(); ++k) {
        n = child(n, static_cast<unsigned char>(s[k]));
        if (n < 0) break;
        if (nodes_[n].id) {
          best_end = k + 1;
          best_id = *nodes_[n].id;
        }
      }
      // Zero can stand for no match because a pattern has at least one byte, so a real end is at
      // least 1.
      if (best_end) return {i, best_end, best_id};
    }
    return {std::string_view::npos, 0, 0};
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int32_t>> children;
    std::optional<uint32_t> id;
  };
  // Returns -1 when no link carries c. The links are scanned one by one, so the cost grows with
  // the number of children.
  int32_t child(int32_t n, unsigned char c) const {
    for (const auto& [b, next] : nodes_[n].children)
      if (b == c) return next;
    return -1;
  }
  std::vector<Node> nodes_;
  bool first_[256] = {};
  bool any_ = false;
};

bool is_word_char(char32_t c) { return u::is_alphanumeric(c) || c == '_'; }

bool ends_with_word(std::string_view s) {
  // Empty text has no word character, so the edge of a text counts as a word boundary.
  if (s.empty()) return false;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. For "é", bytes C3 A9,
  // start moves from 1 to 0; decoding at 1 would see half a character.
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  return is_word_char(u::decode_utf8(s, i));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  return is_word_char(u::decode_utf8(s, i));
}

// A half-open byte range of the string that was split. With an id it is a matched added token;
// without one it is text still to be processed.
struct Segment {
  size_t start, end;
  std::optional<uint32_t> id;
};

}  // namespace

// left tells which end loses ids: with max_length 3, the ids 1 2 3 4 5 become 3 4 5 when it is set
// and 1 2 3 otherwise.
struct Truncation {
  size_t max_length = 0;
  bool left = false;
};
// A multiple of 0 means no rounding. With no fixed length either, the target equals the current
// length and nothing is padded.
struct Padding {
  std::optional<size_t> fixed;  // else the sequence's own length
  size_t multiple = 0;
  bool left = false;
  uint32_t pad_id = 0;
};

// Filled by build and held as const from then on, which lets copies of a Tokenizer share it. The
// normalizer, pre-tokenizer and decoder stay null when the file leaves them out, so their users
// test for null; a file without a model is refused.
struct Tokenizer::Impl {
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<Decoder> decoder;
  Template post;

  // The transparent hash and equality allow a lookup by string_view without making a string first.
  // Keys are the texts as the file spells them.
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> added_map;
  std::unordered_map<uint32_t, AddedToken> added_map_r;
  // Both lists keep the order of the file, which decides between equal patterns in build_matchers.
  std::vector<AddedToken> special_tokens, added_tokens;
  std::unordered_set<std::string> special_set;
  AddedMatcher raw_matcher, normalized_matcher;
  size_t vocab_with_added = 0;

  // Added tokens shadow the model: a text known to both gets the id in added_map.
  std::optional<uint32_t> token_to_id(std::string_view t) const {
    if (auto it = added_map.find(t); it != added_map.end()) return it->second;
    return model->token_to_id(t);
  }

  // Assigns ids as the reference does: a token the vocabulary (or an earlier added
  // token) holds keeps that id; a new one goes after the model's vocabulary or after
  // the highest added id. Linear in the number of tokens (files may add tens of
  // thousands).
  void add_tokens(const std::vector<AddedToken>& tokens) {
    // Special texts are collected before any id is given out, so the second loop sees that a text
    // is special even when a later entry is the one that marks it.
    for (const AddedToken& t : tokens) {
      if (t.special && !t.content.empty() && !special_set.count(t.content)) {
        special_tokens.push_back(t);
        special_set.insert(t.content);
      }
    }
    std::optional<uint32_t> max_added;
    for (const auto& [k, v] : added_map) max_added = std::max(max_added.value_or(0), v);
    for (const AddedToken& t : tokens) {
      if (t.content.empty()) continue;
      // Skips only an exact repeat. The same text with other flags goes on, keeps its id through
      // token_to_id, and replaces the flags stored in added_map_r.
      if (auto it = added_map.find(t.content); it != added_map.end()) {
        auto r = added_map_r.find(it->second);
        if (r != added_map_r.end() && r->second == t) continue;  // the very same token again
      }
      uint32_t new_id;
      if (auto id = token_to_id(t.content)) {
        new_id = *id;
      } else {
        const uint32_t vs = static_cast<uint32_t>(model->vocab_size());
        // With a vocabulary of 100, the first new token gets 100 and the next one 101. If a token
        // the model holds as 5 came first, max_added is 5, below 100, so a new token still gets
        // 100 rather than 6.
        if (!max_added)
          new_id = vs;
        else
          new_id = (*max_added >= vs || vs == 0) ? *max_added + 1 : vs;
      }
      added_map[t.content] = new_id;
      added_map_r[new_id] = t;
      max_added = std::max(max_added.value_or(0), new_id);
      if (!special_set.count(t.content)) added_tokens.push_back(t);
    }
  }

  // Needs the ids from add_tokens and the finished normalizer. Tokens marked normalized are
  // normalized themselves, because encode looks for them in normalized text; the others are
  // matched against the text as given. Special tokens go in first, so they win among equal
  // patterns of the same matcher.
  Status build_matchers() {
    auto add = [&](const AddedToken& t) -> Status {
      auto id = token_to_id(t.content);
      if (!id) return fail("added token `{}` has no id", t.content);
      if (t.normalized) {
        std::string content = t.content;
        if (normalizer) VELKOR_CHECK(normalizer->normalize(content));
        normalized_matcher.add(content, *id);
      } else {
        raw_matcher.add(t.content, *id);
      }
      return ok();
    };
    for (const AddedToken& t : special_tokens) VELKOR_CHECK(add(t));
    for (const AddedToken& t : added_tokens) VELKOR_CHECK(add(t));
    return ok();
  }

  // Cuts `s` at the added tokens that `m` finds, honouring single_word, lstrip, rstrip.
  void split_added(std::string_view s, const AddedMatcher& m, std::vector<Segment>& out) const {
    out.clear();
    if (s.empty()) return;
    if (m.empty()) {
      out.push_back({0, s.size(), std::nullopt});
      return;
    }
    // offset is the end of what has been emitted, from is where the search goes on. They differ: a
    // rejected match moves only from, and rstrip moves offset beyond the match.
    size_t offset = 0;
    size_t from = 0;
    while (true) {
      AddedMatcher::Match mt = m.next(s, from);
      if (mt.start == std::string_view::npos) break;
      from = mt.end;
      size_t start = mt.start, stop = mt.end;
      const AddedToken& tok = added_map_r.at(mt.id);
      // For a single_word token "cat" in "concat cat", the match at 3 follows the letter n and is
      // dropped, so its bytes stay in the plain text before the next cut. The match at 7 has a
      // space before it and the end after it, which gives the segments 0 to 7 and 7 to 10.
      if (tok.single_word) {
        bool start_space = start == 0 || !ends_with_word(s.substr(0, start));
        bool stop_space = stop == s.size() || !starts_with_word(s.substr(stop));
        if (!start_space || !stop_space) continue;
      }
      if (tok.lstrip) {
        // Spaces before the token, but not those a previous match already took.
        start = start > offset ? offset + u::trim_white_space_end(s.substr(offset, start - offset)).size() : offset;
      }
      // The segment grows over the white space that follows, so those bytes reach neither the
      // normalizer nor the model.
      if (tok.rstrip) {
        std::string_view after = s.substr(stop);
        stop += after.size() - u::trim_white_space_start(after).size();
      }
      if (offset < start) out.push_back({offset, start, std::nullopt});
      out.push_back({start, stop, mt.id});
      offset = stop;
    }
    // The text after the last accepted match; without such a match this is the whole string.
    if (offset != s.size()) out.push_back({offset, s.size(), std::nullopt});
  }
};

namespace {

Result<AddedToken> parse_added_token(const json& j, size_t index) {
  // Names the entry in error messages: a bad fourth entry is reported as added_tokens[3].
  std::string where = fmt::format("added_tokens[{}]", index);
  if (!j.is_object()) return fail("{} must be an object", where);
  AddedToken t;
  VELKOR_TRY(content, get_string(j, "content", where));
  t.content = std::move(content);
  VELKOR_TRY(special, get_bool(j, "special", false, where));
  VELKOR_TRY(single_word, get_bool(j, "single_word", false, where));
  VELKOR_TRY(lstrip, get_bool(j, "lstrip", false, where));
  VELKOR_TRY(rstrip, get_bool(j, "rstrip", false, where));
  // Without this field a special token is looked for in the raw text, any other token in the
  // normalized text.
  VELKOR_TRY(normalized, get_bool(j, "normalized", !special, where));
  t.special = special;
  t.single_word = single_word;
  t.lstrip = lstrip;
  t.rstrip = rstrip;
  t.normalized = normalized;
  // The id is only checked here. add_tokens works out the one in use from the vocabulary and the
  // order of the tokens.
  if (auto it = j.find("id"); it != j.end()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
      return fail("{}: field `id` must be a non-negative integer", where);
    if (it->get<uint64_t>() > UINT32_MAX) return fail("{}: id {} is out of range", where, it->get<uint64_t>());
  }
  return t;
}

// Builds the document like nlohmann's own parser, refusing nesting deeper than
// kMaxDepth, and takes `model.vocab` (an object) and `model.merges` (an array) into
// flat tables instead of document nodes: they hold nearly all of a file.
class TokenizerSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // Counts the root too: the 65th container open at once stops the parse.
  static constexpr size_t kMaxDepth = 64;
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  // With exceptions off in Base, syntax errors arrive through parse_error and a false result. The
  // handlers below hide those of Base, which are not virtual, so sax_parse must be given a
  // TokenizerSax pointer for them to run.
  TokenizerSax(json& root, CapturedTables& tables) : Base(root, /*allow_exceptions=*/false), t_(tables) {}

  // Depth is counted first, so containers inside a captured table count as well. keys_ gets a slot
  // for each container that goes into the document; a captured table gets none, and Base never
  // hears of its start or end.
  bool start_object(std::size_t n) {
    if (++depth_ > kMaxDepth) return deep();
    if (mode_ != Mode::None) return nested_start(/*object=*/true);
    // In {"model": {"vocab": {...}}} two containers are open here and keys_ holds model and vocab.
    // The table needs no clearing, as key has just emptied it.
    if (at_model_field("vocab")) {
      mode_ = Mode::Vocab;
      t_.has_vocab = true;
      return true;
    }
    if (keys_.size() == 1 && keys_[0] == "model") {
      t_ = CapturedTables{};  // a model given twice: the last one counts
    }
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    if (++depth_ > kMaxDepth) return deep();
    if (mode_ != Mode::None) return nested_start(/*object=*/false);
    if (at_model_field("merges")) {
      mode_ = Mode::Merges;
      t_.has_merges = true;
      return true;
    }
    keys_.emplace_back();  // arrays have no keys; keeps the depth of `keys_` in step
    array_depths_.push_back(keys_.size());
    return Base::start_array(n);
  }
  // Mirrors start_object: the captured table and the containers in it pushed nothing to keys_, so
  // they must not pop anything either.
  bool end_object() {
    --depth_;
    if (mode_ != Mode::None) return nested_end();
    keys_.pop_back();
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    if (mode_ != Mode::None) return nested_end();
    keys_.pop_back();
    array_depths_.pop_back();
    return Base::end_array();
  }
  bool key(std::string& k) {
    // A direct key of the vocabulary waits in pending_ until vocab_entry stores it with its
    // number.
    if (mode_ == Mode::Vocab && nest_ == 0) {
      pending_ = k;
      return true;
    }
    // Keys of objects nested inside a captured table are dropped.
    if (mode_ != Mode::None) return true;
    if (!keys_.empty()) keys_.back() = k;
    // A later `vocab` or `merges` that is not captured replaces an earlier capture.
    if (keys_.size() == 2 && keys_[0] == "model") {
      if (k == "vocab") {
        t_.has_vocab = false;
        t_.vocab.clear();
        t_.vocab_bad_token.reset();
      } else if (k == "merges") {
        t_.has_merges = false;
        t_.merges.clear();
      }
    }
    return Base::key(k);
  }
  // In a captured table a value of the wrong kind is recorded and the parse goes on; returning
  // false would end it at once.
  bool null() { return mode_ != Mode::None ? scalar_bad() : Base::null(); }
  bool boolean(bool v) { return mode_ != Mode::None ? scalar_bad() : Base::boolean(v); }
  bool number_float(double v, const std::string& s) { return mode_ != Mode::None ? scalar_bad() : Base::number_float(v, s); }
  bool number_integer(std::int64_t v) {
    if (mode_ == Mode::None) return Base::number_integer(v);
    // A negative number falls through to scalar_bad.
    if (mode_ == Mode::Vocab && nest_ == 0 && v >= 0) return vocab_entry(static_cast<uint64_t>(v));
    return scalar_bad();
  }
  bool number_unsigned(std::uint64_t v) {
    if (mode_ == Mode::None) return Base::number_unsigned(v);
    if (mode_ == Mode::Vocab && nest_ == 0) return vocab_entry(v);
    return scalar_bad();
  }
  bool string(std::string& v) {
    if (mode_ == Mode::None) return Base::string(v);
    if (mode_ == Mode::Merges) {
      // A string directly in merges is one merge in line form. Inside a pair the first two strings
      // fill a and b; a third only raises the count, which nested_end then rejects.
      if (nest_ == 0) {
        t_.merges.push_back({CapturedTables::MergeEntry::Line, std::move(v), {}});
        return true;
      }
      if (nest_ == 1 && pair_ok_) {
        if (pair_count_ == 0) cur_.a = std::move(v);
        else if (pair_count_ == 1) cur_.b = std::move(v);
        ++pair_count_;
        return true;
      }
      // A string below the pair's own level, or after an element that was already bad, spoils the
      // pair.
      pair_ok_ = false;
      return true;
    }
    return scalar_bad();
  }
  bool binary(json::binary_t& v) { return mode_ != Mode::None ? scalar_bad() : Base::binary(v); }
  // Keeps the parser's text for build to report; returning false ends the parse.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    message = ex.what();
    return false;
  }

  bool too_deep = false;
  std::string message;

 private:
  enum class Mode { None, Vocab, Merges };

  bool at_model_field(const char* field) const {
    return keys_.size() == 2 && keys_[0] == "model" && keys_[1] == field && array_depths_.empty();
  }
  // Stops the parse by returning false. The flag lets build tell this stop from a syntax error.
  bool deep() {
    too_deep = true;
    return false;
  }
  bool vocab_entry(uint64_t id) {
    t_.vocab.emplace_back(std::move(pending_), id);
    return true;
  }
  // A value of the wrong kind inside a captured table.
  bool scalar_bad() {
    // Only the first bad vocabulary key is kept. A bad element of merges becomes an entry of its
    // own, so the list still has one entry per element.
    if (mode_ == Mode::Vocab) {
      if (nest_ == 0 && !t_.vocab_bad_token) t_.vocab_bad_token = pending_;
    } else if (nest_ == 0) {
      t_.merges.push_back({CapturedTables::MergeEntry::Bad, {}, {}});
    } else {
      pair_ok_ = false;
    }
    return true;
  }
  bool nested_start(bool object) {
    if (mode_ == Mode::Vocab) {
      if (nest_ == 0 && !t_.vocab_bad_token) t_.vocab_bad_token = pending_;
    } else if (nest_ == 0) {
      // A merge pair starts; an object can never be one.
      cur_ = {CapturedTables::MergeEntry::Pair, {}, {}};
      pair_count_ = 0;
      pair_ok_ = !object;
    } else {
      pair_ok_ = false;
    }
    // nest_ is 1 inside a merge pair and higher for anything deeper, which is how string tells the
    // two apart.
    ++nest_;
    return true;
  }
  bool nested_end() {
    // This bracket closes the table itself, whose start was not counted in nest_. Base has already
    // received the key, so it must be given a value, here null.
    if (nest_ == 0) {
      // The captured table ends: the document holds null in its place.
      mode_ = Mode::None;
      return Base::null();
    }
    --nest_;
    if (mode_ == Mode::Merges && nest_ == 0) {
      // ["a", "b"] leaves a count of 2 and stays a Pair; ["a"], ["a", "b", "c"] and ["a", 1]
      // become Bad.
      if (!pair_ok_ || pair_count_ != 2) cur_.kind = CapturedTables::MergeEntry::Bad;
      t_.merges.push_back(std::move(cur_));
    }
    return true;
  }

  CapturedTables& t_;
  size_t depth_ = 0;
  std::vector<std::string> keys_;      // the last key of each open container
  std::vector<size_t> array_depths_;   // open arrays (no capture below them)
  Mode mode_ = Mode::None;
  size_t nest_ = 0;                    // containers open inside the captured table
  std::string pending_;                // the vocab key awaiting its id
  CapturedTables::MergeEntry cur_{CapturedTables::MergeEntry::Bad, {}, {}};
  size_t pair_count_ = 0;
  bool pair_ok_ = false;
};

Result<bool> direction_is_left(const json& j, std::string_view where) {
  auto it = j.find("direction");
  // A missing or null direction means right.
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_string() || (*it != "Right" && *it != "Left"))
    return fail("{}: `direction` must be \"Right\" or \"Left\"", where);
  return *it == "Left";
}

Result<Truncation> parse_truncation(const json& j) {
  const std::string_view where = "truncation";
  if (!j.is_object()) return fail("`truncation` must be an object or null, found {}", type_of(j, where));
  Truncation t;
  VELKOR_TRY(max, get_uint(j, "max_length", where));
  VELKOR_TRY(left, direction_is_left(j, where));
  t.max_length = max;
  t.left = left;
  return t;
}

Result<Padding> parse_padding(const json& j) {
  const std::string_view where = "padding";
  if (!j.is_object()) return fail("`padding` must be an object or null, found {}", type_of(j, where));
  Padding p;
  auto st = j.find("strategy");
  // An absent or null strategy acts like BatchLongest: fixed stays empty and encode uses the
  // sequence's own length. contains comes before operator[] because looking up a missing key in a
  // const object is undefined.
  if (st != j.end() && !st->is_null()) {
    if (st->is_object() && st->contains("Fixed")) {
      const json& n = (*st)["Fixed"];
      if (!n.is_number_unsigned() && !(n.is_number_integer() && n.get<int64_t>() >= 0))
        return fail("padding: `strategy.Fixed` must be a non-negative integer");
      p.fixed = n.get<uint64_t>();
    } else if (!(st->is_string() && *st == "BatchLongest")) {
      return fail("padding: `strategy` must be \"BatchLongest\" or {{\"Fixed\": n}}");
    }
  }
  VELKOR_TRY(left, direction_is_left(j, where));
  p.left = left;
  if (auto m = j.find("pad_to_multiple_of"); m != j.end() && !m->is_null()) {
    VELKOR_TRY(mult, get_uint(j, "pad_to_multiple_of", where));
    p.multiple = mult;
  }
  if (auto id = j.find("pad_id"); id != j.end() && !id->is_null()) {
    VELKOR_TRY(pad, get_uint(j, "pad_id", where));
    // The parsed value can be wider than pad_id, so the range is tested before the cast would cut
    // it.
    if (pad > UINT32_MAX) return fail("padding: `pad_id` {} is out of range", pad);
    p.pad_id = static_cast<uint32_t>(pad);
  }
  return p;
}

// The order of the steps matters: the model comes before add_tokens, which asks it for ids, and
// the normalizer before build_matchers, which runs it. The returned pointer owns the object, and
// from_json puts it into a shared_ptr at once. On an early return the unique_ptr frees what was
// built.
Result<Tokenizer::Impl*> build(std::string_view bytes) {
  json root;
  CapturedTables tables;
  {
    // Stages nest (Sequence inside Sequence) and are built recursively: bound the
    // depth while parsing.
    TokenizerSax sax(root, tables);
    bool parsed = false;
    try {
      parsed = json::sax_parse(bytes.begin(), bytes.end(), &sax);
    } catch (const json::exception& e) {
      return fail("tokenizer file is not valid JSON: {}", e.what());
    }
    // Tested before parsed, because stopping for depth also makes parsed false but leaves no
    // message.
    if (sax.too_deep) return fail("tokenizer file nests deeper than {} levels", TokenizerSax::kMaxDepth);
    if (!parsed) return fail("tokenizer file is not valid JSON: {}", sax.message);
  }
  if (!root.is_object()) return fail("tokenizer file must hold a JSON object, found {}", type_of(root, ""));
  auto impl = std::make_unique<Tokenizer::Impl>();
  // A stage that is absent and one given as null are treated alike. The pointers lead into root,
  // which lives until build returns.
  auto member = [&](const char* key) -> const json* {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) return nullptr;
    return &*it;
  };
  const json* model = member("model");
  if (!model) return fail("tokenizer file has no `model`");
  // The tables go along because the document holds null in the places they were taken from.
  VELKOR_TRY(m, make_model(*model, &tables));
  impl->model = std::move(m);
  if (const json* t = member("truncation")) {
    VELKOR_TRY(tr, parse_truncation(*t));
    impl->truncation = tr;
  }
  if (const json* p = member("padding")) {
    VELKOR_TRY(pad, parse_padding(*p));
    impl->padding = pad;
  }
  if (const json* n = member("normalizer")) {
    VELKOR_TRY(norm, make_normalizer(*n));
    impl->normalizer = std::move(norm);
  }
  if (const json* p = member("pre_tokenizer")) {
    VELKOR_TRY(pre, make_pre_tokenizer(*p));
    impl->pre_tokenizer = std::move(pre);
  }
  if (const json* d = member("decoder")) {
    VELKOR_TRY(dec, make_decoder(*d));
    impl->decoder = std::move(dec);
  }
  if (const json* p = member("post_processor")) {
    VELKOR_TRY(post, make_template(*p));
    impl->post = std::move(post);
  }
  if (const json* a = member("added_tokens")) {
    if (!a->is_array()) return fail("`added_tokens` must be an array, found {}", type_of(*a, ""));
    std::vector<AddedToken> tokens;
    tokens.reserve(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      VELKOR_TRY(t, parse_added_token((*a)[i], i));
      tokens.push_back(std::move(t));
    }
    impl->add_tokens(tokens);
  }
  VELKOR_CHECK(impl->build_matchers());
  // Normalized added tokens decode as their normalized text, as the reference does.
  if (impl->normalizer) {
    // Only added_map_r changes. added_map keeps the file's spelling, so token_to_id takes the
    // original text while id_to_token gives the normalized one.
    for (auto& [id, t] : impl->added_map_r)
      if (t.normalized) VELKOR_CHECK(impl->normalizer->normalize(t.content));
  }
  // The model's entries plus the added tokens it does not hold.
  size_t total = impl->model->vocab_size();
  for (const auto& [content, id] : impl->added_map)
    if (!impl->model->token_to_id(content)) ++total;
  impl->vocab_with_added = total;
  return impl.release();
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json(std::string_view bytes) {
  // Exceptions thrown while loading become errors here. bad_alloc is caught first because it
  // derives from std::exception.
  try {
    VELKOR_TRY(raw, build(bytes));
    return Tokenizer(std::shared_ptr<const Impl>(raw));
  } catch (const std::bad_alloc&) {
    return fail("out of memory while loading the tokenizer");
  } catch (const std::exception& e) {
    return fail("invalid tokenizer file: {}", e.what());
  }
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text) const {
  if (!u::is_valid_utf8(text)) return fail("cannot encode text that is not valid UTF-8");
  const Impl& im = *impl_;
  std::vector<uint32_t> ids;
  // A starting guess: 300 bytes of text reserve 108 slots, and the vector grows when more are
  // needed.
  ids.reserve(text.size() / 3 + 8);
  Scratch scratch;
  scratch.use_cache = text.size() > 16384;
  // Two lists are needed: split_added clears its output, and outer is still being walked while
  // inner is refilled for each segment.
  std::vector<Segment> outer, inner;
  try {
    im.split_added(text, im.raw_matcher, outer);
    for (const Segment& seg : outer) {
      if (seg.id) {
        ids.push_back(*seg.id);
        continue;
      }
      // A copy, since the normalizer edits its argument. The offsets in inner and the piece views
      // refer to norm, not to text, so norm must live until the model has run on them.
      std::string norm(text.substr(seg.start, seg.end - seg.start));
      if (im.normalizer) VELKOR_CHECK(im.normalizer->normalize(norm));
      im.split_added(norm, im.normalized_matcher, inner);
      for (const Segment& part : inner) {
        if (part.id) {
          ids.push_back(*part.id);
          continue;
        }
        // The second field is true only for text at the very start of the input; after a leading
        // added token, the first plain piece gets false.
        PieceView piece{std::string_view(norm).substr(part.start, part.end - part.start),
                        seg.start == 0 && part.start == 0};
        // The model appends to ids, so the pieces have to arrive in text order.
        auto model = [&](PieceView p) -> Status { return im.model->tokenize(p.text, ids, scratch); };
        if (im.pre_tokenizer)
          VELKOR_CHECK(im.pre_tokenizer->split(piece, model));
        else
          VELKOR_CHECK(model(piece));
      }
    }
    // The file's truncation and padding apply to every encoding.
    if (im.truncation && ids.size() > im.truncation->max_length) {
      if (im.truncation->left) ids.erase(ids.begin(), ids.end() - static_cast<ptrdiff_t>(im.truncation->max_length));
      else ids.resize(im.truncation->max_length);
    }
    // Runs after truncation, so the target comes from the cut length. With a multiple of 8, 13 ids
    // get a target of 16 and three pads, and a fixed length of 10 is raised to 16. A sequence
    // longer than the target is left as it is.
    if (im.padding) {
      size_t target = im.padding->fixed.value_or(ids.size());
      if (im.padding->multiple > 0 && target % im.padding->multiple != 0)
        target += im.padding->multiple - target % im.padding->multiple;
      if (ids.size() < target) {
        if (im.padding->left) ids.insert(ids.begin(), target - ids.size(), im.padding->pad_id);
        else ids.resize(target, im.padding->pad_id);
      }
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory while encoding");
  } catch (const std::exception& e) {
    return fail("encoding failed: {}", e.what());
  }
  return ids;
}

// The reference points into the shared tables and is valid as long as some copy of this tokenizer
// lives.
const std::vector<uint32_t>& Tokenizer::prefix_ids() const { return impl_->post.prefix; }
const std::vector<uint32_t>& Tokenizer::suffix_ids() const { return impl_->post.suffix; }

Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  const Impl& im = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    const std::string* t = nullptr;
    if (auto it = im.added_map_r.find(id); it != im.added_map_r.end())
      t = &it->second.content;
    else
      t = im.model->id_to_token(id);
    if (!t) continue;
    if (skip_special_tokens && im.special_set.count(*t)) continue;
    tokens.push_back(*t);
  }
  std::string out;
  // decode_chain rewrites the token list in place, and its pieces are joined without separators.
  // Without a decoder the tokens are joined with single spaces.
  if (im.decoder) {
    im.decoder->decode_chain(tokens, false);
    for (const std::string& t : tokens) out.append(t);
  } else {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i) out.push_back(' ');
      out.append(tokens[i]);
    }
  }
  // Applied to the joined text, not to each token, because the bytes of one character may be
  // spread over several tokens.
  return u::to_valid_utf8(out);
}

size_t Tokenizer::vocab_size() const { return impl_->vocab_with_added; }
size_t Tokenizer::model_vocab_size() const { return impl_->model->vocab_size(); }

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const { return impl_->token_to_id(token); }

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (auto it = impl_->added_map_r.find(id); it != impl_->added_map_r.end()) return it->second.content;
  if (const std::string* t = impl_->model->id_to_token(id)) return *t;
  return std::nullopt;
}

Result<std::string> Tokenizer::id_bytes(uint32_t id) const {
  const Impl& im = *impl_;
  // An added token returns here without passing the decoder, whereas decode sends its text through
  // the chain with the others.
  if (auto it = im.added_map_r.find(id); it != im.added_map_r.end()) return it->second.content;
  const std::string* t = im.model->id_to_token(id);
  if (!t) return fail("unknown id {}", id);
  // Runs the chain on this token alone, with true where decode passes false, and leaves out the
  // final to_valid_utf8.
  if (im.decoder) {
    std::vector<std::string> tokens{*t};
    im.decoder->decode_chain(tokens, true);
    std::string out;
    for (const std::string& s : tokens) out.append(s);
    return out;
  }
  // With no decoder, a byte-level pre-tokenizer still shows that tokens are spelled in the byte
  // alphabet. If byte_level_decode refuses the token, its text is returned as it stands.
  if (im.pre_tokenizer && im.pre_tokenizer->byte_level()) {
    std::string out;
    if (byte_level_decode(*t, out)) return out;
  }
  return *t;
}

Result<Tokenizer> load_tokenizer_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail("read {}: {}", path, bytes.error().message());
  return Tokenizer::from_json(*bytes);
}

}  // namespace velkor::tokenizer
