// Models: BPE, Unigram, WordPiece.
#include <algorithm>
#include <cmath>
#include <queue>

#include "common/unicode.h"
#include "tokenizer/pipeline.h"

namespace velkor::tokenizer::detail {

namespace u = velkor::unicode;

namespace {

using IdTokens = std::unordered_map<uint32_t, std::string>;

// Builds both directions of the vocabulary from the pairs the parser collected. A bad id noted
// during parsing is reported here, before an entry is used. If two tokens share an id, both still
// map to it, but `r` returns the later one.
Result<Vocab> read_captured_vocab(const CapturedTables& c, std::string_view where, IdTokens& r) {
  if (c.vocab_bad_token) return fail("{}: id of token `{}` must be a non-negative integer", where, *c.vocab_bad_token);
  Vocab v;
  v.reserve(c.vocab.size());
  r.reserve(c.vocab.size());
  for (const auto& [token, n] : c.vocab) {
    if (n > UINT32_MAX) return fail("{}: id {} of token `{}` is out of range", where, n, token);
    v[token] = static_cast<uint32_t>(n);
    r[static_cast<uint32_t>(n)] = token;
  }
  return v;
}

// Does the same as read_captured_vocab for a vocabulary still held in the JSON document, so a rule
// changed in one has to be changed in the other.
Result<Vocab> read_vocab_object(const json& j, std::string_view where, IdTokens& r) {
  if (!j.is_object()) return fail("{}: `vocab` must be an object of token to id, found {}", where, type_of(j, where));
  Vocab v;
  v.reserve(j.size());
  r.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) {
    const json& id = it.value();
    if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<int64_t>() >= 0))
      return fail("{}: id of token `{}` must be a non-negative integer", where, it.key());
    uint64_t n = id.get<uint64_t>();
    // Tested on the 64-bit value, because the cast below would cut a larger id down to some other
    // valid one.
    if (n > UINT32_MAX) return fail("{}: id {} of token `{}` is out of range", where, n, it.key());
    v[it.key()] = static_cast<uint32_t>(n);
    r[static_cast<uint32_t>(n)] = it.key();
  }
  return v;
}

const std::string* find_id(const IdTokens& r, uint32_t id) {
  auto it = r.find(id);
  return it == r.end() ? nullptr : &it->second;
}

// ---- BPE ---------------------------------------------------------------------------

// Pair of ids -> (rank, merged id), open addressing: one probe sequence per lookup.
class MergeTable {
 public:
  // A slot whose key is kEmpty is free, and its rank and new_id mean nothing.
  struct Entry {
    uint64_t key;
    uint32_t rank, new_id;
  };
  // Keeps the capacity a power of two and at least twice n, so n = 10 gives 32 slots. It does not
  // shrink the table.
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    if (cap > slots_.size()) rehash(cap);
  }
  // Inserts, or replaces the entry of an existing pair (a later merge line wins).
  void put(uint64_t key, uint32_t rank, uint32_t new_id) {
    // The pair (UINT32_MAX, UINT32_MAX) packs to the same bits as the marker for a free slot, so
    // its entry is kept outside the slots.
    if (key == kEmpty) {
      special_ = Entry{key, rank, new_id};
      has_special_ = true;
      return;
    }
    // Grows before the slot is chosen, because rehash moves the entries. The table stays at most
    // half full (16 slots hold 8 entries), which guarantees that a probe meets a free slot and
    // stops.
    if ((count_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
    size_t i = slot(key);
    if (slots_[i].key == kEmpty) ++count_;
    slots_[i] = Entry{key, rank, new_id};
  }
  const Entry* find(uint64_t key) const {
    if (key == kEmpty) return has_special_ ? &special_ : nullptr;
    if (slots_.empty()) return nullptr;
    // slot returns either the key's own slot or the free one where it would go, so this one test
    // tells whether the key is there.
    const Entry& e = slots_[slot(key)];
    return e.key == kEmpty ? nullptr : &e;
  }

 private:
  static constexpr uint64_t kEmpty = ~0ull;
  // The mask in slot keeps only the low bits, which in a packed pair come from the right-hand id
  // alone. Mixing brings the left-hand id into them.
  static size_t mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return static_cast<size_t>(k);
  }
  // Probes one slot after another. Needs a non-empty table whose size is a power of two, with a
  // free slot in it; find and put see to that before they call.
  size_t slot(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = mix(key) & mask;
    while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  // A key's place depends on the mask, so each entry is placed anew. The number of entries does
  // not change, and special_ is not involved.
  void rehash(size_t cap) {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(cap, Entry{kEmpty, 0, 0});
    for (const Entry& e : old)
      if (e.key != kEmpty) slots_[slot(e.key)] = e;
  }
  std::vector<Entry> slots_;
  size_t count_ = 0;
  Entry special_{};
  bool has_special_ = false;
};

// Splits a word into characters and then joins neighbours by the merge table until no queued pair
// is left. make_bpe fills the fields; tokenize only reads them and keeps its working data in the
// caller's Scratch, so one Scratch can serve only one call at a time.
class Bpe final : public Model {
 public:
  Vocab vocab;
  IdTokens vocab_r;
  MergeTable merges;
  // Ids of one-character tokens below U+0800 (the byte-level alphabet among them).
  std::vector<uint32_t> char_ids = std::vector<uint32_t>(0x800, UINT32_MAX);
  std::optional<std::string> unk;
  std::string prefix, suffix;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;
  uint32_t byte_ids[256];
  bool have_byte_ids = false;

  // The order of the pair counts: (1, 2) packs to 0x100000002 and (2, 1) to 0x200000001.
  static uint64_t key(uint32_t a, uint32_t b) { return (uint64_t(a) << 32) | b; }

  std::optional<uint32_t> token_to_id(std::string_view t) const override {
    auto it = vocab.find(t);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }
  const std::string* id_to_token(uint32_t id) const override { return find_id(vocab_r, id); }
  size_t vocab_size() const override { return vocab.size(); }

  Status tokenize(std::string_view w, std::vector<uint32_t>& out, Scratch& scratch) const override {
    if (w.empty()) return ok();
    // Here ignore_merges means that a word found whole in the vocabulary is taken as it is; a word
    // not found still goes through the merges.
    if (ignore_merges) {
      auto it = vocab.find(w);
      if (it != vocab.end()) {
        out.push_back(it->second);
        return ok();
      }
    }
    // Longer words are neither looked up nor stored, which bounds the size of a key. The key is
    // the word alone, so a Scratch with a filled cache must stay with one model, or it would
    // return another model's ids.
    const bool cacheable = scratch.use_cache && w.size() <= 64;
    if (cacheable) {
      auto it = scratch.cache.find(w);
      if (it != scratch.cache.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        return ok();
      }
    }
    std::vector<BpeSymbol>& syms = scratch.symbols;
    syms.clear();
    bool have_unk = false;  // an unknown token waiting to be added (it may still grow)
    uint32_t unk_id = 0, unk_len = 0;
    auto add = [&](uint32_t id, uint32_t len) {
      int32_t n = static_cast<int32_t>(syms.size());
      // The symbols form a list linked by index: prev is -1 at the front, and next equals the
      // number of symbols at the back. len counts the bytes of the word that a symbol covers.
      syms.push_back(BpeSymbol{id, n - 1, n + 1, len});
    };
    std::string buf;
    size_t i = 0;
    while (i < w.size()) {
      size_t b = i;
      size_t n = u::utf8_sequence_length(w, i);
      // A byte that starts no valid sequence is taken alone, so the loop still moves forward.
      if (n == 0) n = 1;
      i += n;
      bool first = b == 0, last = i >= w.size();
      std::string_view s = w.substr(b, n);
      // True when the character stands in the vocabulary as itself. With the suffix "</w>", the
      // "l" and "o" of "low" are plain, but the last letter is looked up as "w</w>".
      const bool plain = (first || prefix.empty()) && (!last || suffix.empty());
      if (plain && n <= 2) {
        // One character below U+0800: a table instead of a string lookup.
        uint32_t cp = n == 1 ? static_cast<unsigned char>(s[0])
                             : ((static_cast<unsigned char>(s[0]) & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
        // Two bytes give at most (0x1F << 6) | 0x3F = 0x7FF, the last of the 0x800 entries.
        // UINT32_MAX means no such token, and the general path below takes over.
        uint32_t id = char_ids[cp];
        if (id != UINT32_MAX) {
          // The waiting unknown token stands before this character in the text, so it has to be
          // added first.
          if (have_unk) {
            add(unk_id, unk_len);
            have_unk = false;
          }
          add(id, static_cast<uint32_t>(n));
          continue;
        }
      }
      if (!plain) {
        buf.clear();
        if (!first) buf.append(prefix);
        buf.append(s);
        if (last) buf.append(suffix);
        s = buf;
      }
      auto it = vocab.find(s);
      if (it != vocab.end()) {
        if (have_unk) {
          add(unk_id, unk_len);
          have_unk = false;
        }
        add(it->second, static_cast<uint32_t>(n));
        continue;
      }
      // All or nothing: if one byte of `s` has no "<0xHH>" token, none is emitted and the
      // character is handled as unknown. `s` includes a prefix or suffix added above, and those
      // bytes are emitted too.
      if (byte_fallback) {
        bool all = true;
        for (unsigned char c : s) {
          if (!have_byte_ids || byte_ids[c] == UINT32_MAX) {
            all = false;
            break;
          }
        }
        if (all) {
          // The reference emits these without flushing a pending unknown token.
          for (unsigned char c : s) add(byte_ids[c], 1);
          continue;
        }
      }
      // Without an unknown token configured, a character that was not found adds no symbol and
      // raises no error.
      if (unk) {
        auto uit = vocab.find(*unk);
        if (uit == vocab.end()) return fail("the unknown token `{}` is not in the vocabulary", *unk);
        // With fuse_unk a run of unknown characters grows one waiting token, so two in a row give
        // one id; without it they give two.
        if (have_unk && fuse_unk) {
          unk_len += static_cast<uint32_t>(n);
        } else {
          if (have_unk) add(unk_id, unk_len);
          have_unk = true;
          unk_id = uit->second;
          unk_len = static_cast<uint32_t>(n);
        }
      }
    }
    if (have_unk) add(unk_id, unk_len);
    if (!syms.empty()) syms.back().next = static_cast<int32_t>(syms.size());

    std::vector<BpeMerge>& heap = scratch.heap;
    heap.clear();
    // Ordering is left to std::push_heap and BpeMerge's own comparison, so that comparison decides
    // which merge comes next.
    auto push = [&](const MergeTable::Entry* e, uint32_t pos) {
      heap.push_back(BpeMerge{e->rank, pos, e->new_id});
      std::push_heap(heap.begin(), heap.end());
    };
    // Queues the neighbouring pairs that have a merge. Writing k + 1 < size, not k < size - 1,
    // keeps an empty list from wrapping around.
    for (size_t k = 0; k + 1 < syms.size(); ++k)
      if (const auto* e = merges.find(key(syms[k].id, syms[k + 1].id))) push(e, static_cast<uint32_t>(k));
    const int32_t count = static_cast<int32_t>(syms.size());
    // Entries are not taken out of the heap when their pair disappears; each is checked when it
    // comes up. For "abc" with merges for (a, b) and (b, c), once "ab" is made, the entry at "b"
    // finds a length of 0 and is skipped.
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      const BpeMerge top = heap.back();
      heap.pop_back();
      BpeSymbol& cur = syms[top.pos];
      // A length of 0 means this symbol was absorbed by its left neighbour; a next at the end
      // means there is nothing to its right to merge with.
      if (cur.len == 0 || cur.next >= count) continue;
      const int32_t rpos = cur.next;
      const BpeSymbol right = syms[rpos];
      const auto* e = merges.find(key(cur.id, right.id));
      // A stale entry: the pair at this position changed since it was queued.
      if (!e || e->new_id != top.new_id) continue;
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      // The absorbed symbol is marked, not erased, because the heap and the links refer to symbols
      // by position.
      syms[rpos].len = 0;
      if (right.next < count) syms[right.next].prev = static_cast<int32_t>(top.pos);
      const BpeSymbol c2 = syms[top.pos];
      // The merged symbol has a new id, so the pairs with its left and right neighbours are new
      // and may have merges of their own.
      if (c2.prev >= 0)
        if (const auto* pe = merges.find(key(syms[c2.prev].id, c2.id))) push(pe, static_cast<uint32_t>(c2.prev));
      if (c2.next < count)
        if (const auto* ne = merges.find(key(c2.id, syms[c2.next].id))) push(ne, top.pos);
    }
    // `out` may already hold the ids of earlier words. Only what follows this point belongs to the
    // word and goes into the cache.
    size_t before = out.size();
    for (const BpeSymbol& s : syms)
      if (s.len != 0) out.push_back(s.id);
    if (cacheable) {
      // Past 200000 entries the cache is dropped as a whole, so no record of use is kept per
      // entry.
      if (scratch.cache.size() > 200000) scratch.cache.clear();
      scratch.cache.emplace(std::string(w), std::vector<uint32_t>(out.begin() + before, out.end()));
    }
    return ok();
  }

};

// ---- Unigram ---------------------------------------------------------------------

class Unigram final : public Model {
 public:
  // A piece's position here is its id, so the order must not change after loading.
  std::vector<std::pair<std::string, double>> pieces;
  Vocab ids;
  std::optional<uint32_t> unk_id;
  bool byte_fallback = false;
  // The lowest score in the vocabulary. The score of an unknown character is derived from it, so
  // it has to be set before tokenize is called.
  double min_score = 0;
  size_t max_len = 0;
  // Byte trie over the pieces: edge (node << 8 | byte) -> node; terminal piece per node.
  std::unordered_map<uint64_t, uint32_t> edges;
  // Node 0 is the root, and -1 means that no piece ends at that node. The size of this vector is
  // also the number of nodes.
  std::vector<int64_t> terminal{-1};

  void add_to_trie(std::string_view piece, uint32_t id) {
    uint32_t n = 0;
    for (unsigned char c : piece) {
      // The size of `terminal` is the next free node number. A fresh edge must therefore be
      // followed by the push_back, or the next new node would get the same number.
      auto [it, fresh] = edges.try_emplace((uint64_t(n) << 8) | c, static_cast<uint32_t>(terminal.size()));
      if (fresh) terminal.push_back(-1);
      n = it->second;
    }
    terminal[n] = id;  // a later duplicate piece wins, as in the id map
  }

  std::optional<uint32_t> token_to_id(std::string_view t) const override {
    auto it = ids.find(t);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
  const std::string* id_to_token(uint32_t id) const override {
    return id < pieces.size() ? &pieces[id].first : nullptr;
  }
  // Counts the entries with repeated pieces included, so it matches the range of ids that
  // id_to_token accepts.
  size_t vocab_size() const override { return pieces.size(); }

  // Finds the split with the highest sum of scores. best[i] describes the best way to cover the
  // first i bytes: its score, its last piece and where that piece starts. With "a" and "b" at -1
  // each and "ab" at -1.5, the text "ab" comes out as one piece, because -1.5 beats -2.
  Status tokenize(std::string_view s, std::vector<uint32_t>& out, Scratch&) const override {
    if (s.empty()) return ok();
    // An unknown character costs 10 more than the worst piece: with a lowest score of -12 it gets
    // -22.
    const double unk_score = min_score - 10.0;
    struct Node {
      uint32_t id = 0;
      double score = 0;
      // -1 marks a position not reached yet, so its initial score of 0 is not taken for a real
      // one.
      int64_t start = -1;
    };
    std::vector<Node> best(s.size() + 1);
    size_t pos = 0;
    while (pos < s.size()) {
      const double here = best[pos].score;
      size_t mblen = u::utf8_sequence_length(s, pos);
      if (mblen == 0) mblen = 1;
      bool single = false;
      // Every piece that starts here, by walking the trie (bounded by the longest piece).
      uint32_t node = 0;
      for (size_t len = 1; pos + len <= s.size(); ++len) {
        auto e = edges.find((uint64_t(node) << 8) | static_cast<unsigned char>(s[pos + len - 1]));
        // No piece begins with the bytes read so far plus this one, so longer candidates cannot
        // match either.
        if (e == edges.end()) break;
        node = e->second;
        if (terminal[node] < 0) continue;
        const uint32_t id = static_cast<uint32_t>(terminal[node]);
        Node& t = best[pos + len];
        double cand = pieces[id].second + here;
        // A tie keeps the candidate found first. Starts are visited from left to right, so that is
        // the one with the longer last piece.
        if (t.start < 0 || cand > t.score) {
          t.score = cand;
          t.start = static_cast<int64_t>(pos);
          t.id = id;
        }
        if (len == mblen) single = true;
      }
      // If no piece is exactly this one character, an unknown step over it is offered as well,
      // even when longer pieces start here. This makes the next character reachable in each case,
      // and with it the end of the text.
      if (!single) {
        if (!unk_id) return fail("Unigram model: the text needs an unknown token but the model has no `unk_id`");
        Node& t = best[pos + mblen];
        double cand = unk_score + here;
        if (t.start < 0 || cand > t.score) {
          t.score = cand;
          t.start = static_cast<int64_t>(pos);
          t.id = *unk_id;
        }
      }
      pos += mblen;
    }
    // Walk back; consecutive unknown pieces fuse into one.
    std::vector<std::string_view> parts;
    size_t end = s.size();
    size_t unk_end = 0;
    bool in_unk = false;
    // Follows the start links from the end to the beginning, so the parts are collected backwards
    // and reversed afterwards.
    while (end > 0) {
      const Node& n = best[end];
      size_t start = static_cast<size_t>(n.start);
      // Neighbouring unknown characters are held back until a known piece or the start of the text
      // closes the run: "xy" with both unknown becomes the single part "xy".
      if (unk_id && n.id == *unk_id) {
        if (!in_unk) {
          in_unk = true;
          unk_end = end;
        }
      } else {
        if (in_unk) {
          // The run begins where the known piece now being read ends, so it covers [end, unk_end).
          // It is added before that piece because the list is built backwards.
          parts.push_back(s.substr(end, unk_end - end));
          in_unk = false;
        }
        parts.push_back(s.substr(start, end - start));
      }
      end = start;
    }
    // A run that reaches the start of the text has no known piece before it to close it.
    if (in_unk) parts.push_back(s.substr(0, unk_end));
    std::reverse(parts.begin(), parts.end());
    for (std::string_view p : parts) {
      // Looked up again by text, because a part may be a fused run, for which the search holds no
      // single id.
      auto it = ids.find(p);
      if (it != ids.end()) {
        out.push_back(it->second);
        continue;
      }
      // Works on the whole run: "é" becomes "<0xC3>" and "<0xA9>". If one byte token is missing,
      // the bytes found so far are dropped and the run becomes one unknown id.
      if (byte_fallback) {
        std::vector<uint32_t> bytes;
        bool all = true;
        for (unsigned char c : p) {
          auto bit = ids.find(fmt::format("<0x{:02X}>", c));
          if (bit == ids.end()) {
            all = false;
            break;
          }
          bytes.push_back(bit->second);
        }
        if (all) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (!unk_id) return fail("Unigram model: the text needs an unknown token but the model has no `unk_id`");
      out.push_back(*unk_id);
    }
    return ok();
  }
};

// ---- WordPiece ---------------------------------------------------------------------

class WordPiece final : public Model {
 public:
  Vocab vocab;
  IdTokens vocab_r;
  std::string unk = "[UNK]";
  std::string prefix = "##";
  // Counted in characters, not bytes. A word of exactly this length is still split; a longer one
  // becomes the unknown token at once.
  uint64_t max_chars = 100;
  size_t longest = 0;  // bytes of the longest vocabulary entry

  std::optional<uint32_t> token_to_id(std::string_view t) const override {
    auto it = vocab.find(t);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }
  const std::string* id_to_token(uint32_t id) const override { return find_id(vocab_r, id); }
  size_t vocab_size() const override { return vocab.size(); }

  // Whether the unknown token exists is checked only here, so a vocabulary without it loads and
  // fails on the first word that needs it.
  Status push_unk(std::vector<uint32_t>& out) const {
    auto it = vocab.find(unk);
    if (it == vocab.end()) return fail("WordPiece model: the unknown token `{}` is not in the vocabulary", unk);
    out.push_back(it->second);
    return ok();
  }

  // Takes the longest entry that fits at each position, from left to right and without going back.
  // With "un" and "##able", "unable" gives two ids. If a later position has no match, the whole
  // word becomes one unknown token, so ids are gathered in `sub` and reach `out` only at the end.
  Status tokenize(std::string_view w, std::vector<uint32_t>& out, Scratch&) const override {
    if (w.empty()) return ok();
    size_t chars = 0;
    // Continuation bytes have the form 10xxxxxx; counting the others counts the characters.
    for (unsigned char c : w) chars += (c & 0xC0) != 0x80;
    if (chars > max_chars) return push_unk(out);
    std::vector<uint32_t> sub;
    std::string buf;
    size_t start = 0;
    while (start < w.size()) {
      // No entry is longer than `longest`, so longer candidates need no lookup.
      const size_t room = start > 0 ? (longest > prefix.size() ? longest - prefix.size() : 0) : longest;
      // With a longest entry of 10 bytes and the prefix "##", a later piece can have at most 8. If
      // this limit falls inside a character, the loop below moves it back to the character's first
      // byte; w[end] may be read only while end is short of the word's size.
      size_t end = std::min(w.size(), start + room);
      while (end > start && end < w.size() && (static_cast<unsigned char>(w[end]) & 0xC0) == 0x80) --end;
      bool found = false;
      while (start < end) {
        std::string_view piece = w.substr(start, end - start);
        // Pieces after the first are stored with the prefix, so the lookup text needs it while
        // start and end keep counting in the word itself.
        if (start > 0) {
          buf.assign(prefix);
          buf.append(piece);
          piece = buf;
        }
        auto it = vocab.find(piece);
        if (it != vocab.end()) {
          sub.push_back(it->second);
          found = true;
          break;
        }
        // Drop the last character.
        --end;
        while (end > start && (static_cast<unsigned char>(w[end]) & 0xC0) == 0x80) --end;
      }
      if (!found) return push_unk(out);
      start = end;
    }
    out.insert(out.end(), sub.begin(), sub.end());
    return ok();
  }
};

Result<Vocab> read_vocab(const json& j, const CapturedTables* c, std::string_view where, IdTokens& r) {
  auto vit = j.find("vocab");
  if (vit == j.end()) return fail("{}: missing field `vocab`", where);
  // A null `vocab` together with a captured one means the entries are in the capture. A null
  // without a capture goes on to read_vocab_object, which reports it as a wrong type.
  if (c && c->has_vocab && vit->is_null()) return read_captured_vocab(*c, where, r);
  return read_vocab_object(*vit, where, r);
}

// One merge as (a, b), from a line "a b" or a pair ["a", "b"].
Status merge_parts(const CapturedTables::MergeEntry& e, uint32_t rank, std::string_view where, std::string& a,
                   std::string& b) {
  switch (e.kind) {
    case CapturedTables::MergeEntry::Line: {
      const std::string& line = e.a;
      size_t sp = line.find(' ');
      // The second search refuses a line with two spaces, where the split would be ambiguous. A
      // token that itself contains a space has to come as a pair.
      if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos)
        return fail("{}: merge {} (`{}`) must be two tokens separated by one space", where, rank, line);
      a = line.substr(0, sp);
      b = line.substr(sp + 1);
      return ok();
    }
    case CapturedTables::MergeEntry::Pair:
      a = e.a;
      b = e.b;
      return ok();
    case CapturedTables::MergeEntry::Bad:
      break;
  }
  return fail("{}: merge {} must be a string \"a b\" or a pair [\"a\", \"b\"]", where, rank);
}

// Checks the configuration and fills the lookup tables that tokenize relies on. An unknown token
// missing from the vocabulary is not reported here but by tokenize, when a character first needs
// it.
Result<std::unique_ptr<Model>> make_bpe(const json& j, const CapturedTables* captured) {
  const std::string_view where = "BPE model";
  auto m = std::make_unique<Bpe>();
  VELKOR_TRY(vocab, read_vocab(j, captured, where, m->vocab_r));
  m->vocab = std::move(vocab);
  VELKOR_TRY(unk, get_opt_string(j, "unk_token", where));
  m->unk = unk;
  VELKOR_TRY(prefix, get_opt_string(j, "continuing_subword_prefix", where));
  VELKOR_TRY(suffix, get_opt_string(j, "end_of_word_suffix", where));
  m->prefix = prefix.value_or("");
  m->suffix = suffix.value_or("");
  VELKOR_TRY(fuse, get_bool(j, "fuse_unk", false, where));
  VELKOR_TRY(bf, get_bool(j, "byte_fallback", false, where));
  VELKOR_TRY(im, get_bool(j, "ignore_merges", false, where));
  m->fuse_unk = fuse;
  m->byte_fallback = bf;
  m->ignore_merges = im;
  // A dropout of 0 is the same as none and is accepted; a valid value above 0 is refused because
  // it would make the result random.
  if (auto it = j.find("dropout"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return fail("{}: field `dropout` must be a number", where);
    double d = it->get<double>();
    if (d < 0 || d > 1) return fail("{}: `dropout` must be between 0 and 1, found {}", where, d);
    if (d > 0) return fail("{}: dropout is not supported (encoding here is deterministic)", where);
  }
  for (int b = 0; b < 256; ++b) {
    // Looks for the names "<0x00>" to "<0xFF>" with upper-case digits. A missing one is marked
    // UINT32_MAX, which turns the byte fallback off for characters that contain that byte.
    auto it = m->vocab.find(fmt::format("<0x{:02X}>", b));
    m->byte_ids[b] = it == m->vocab.end() ? UINT32_MAX : it->second;
  }
  m->have_byte_ids = true;
  for (const auto& [t, id] : m->vocab) {
    // Lets through only tokens that are a single character of one or two bytes. "ab" also has two
    // bytes, but its first sequence is one byte long, so it is skipped.
    if (t.empty() || t.size() > 2 || u::utf8_sequence_length(t, 0) != t.size()) continue;
    size_t pos = 0;
    char32_t c = u::decode_utf8(t, pos);
    if (c < m->char_ids.size()) m->char_ids[c] = id;
  }

  // The merges, from the parser's capture or from the document.
  std::vector<CapturedTables::MergeEntry> from_doc;
  const std::vector<CapturedTables::MergeEntry>* merges = nullptr;
  auto mit = j.find("merges");
  // Null with a capture uses the captured merges. If the field is missing, or null without a
  // capture, no merges are loaded and a word stays split into its first symbols.
  if (mit != j.end() && mit->is_null() && captured && captured->has_merges) {
    merges = &captured->merges;
  } else if (mit != j.end() && !mit->is_null()) {
    if (!mit->is_array()) return fail("{}: `merges` must be an array", where);
    from_doc.reserve(mit->size());
    // An entry of the wrong form is stored as Bad and not refused here, so that merge_parts can
    // report it with its rank, after problems in earlier merges.
    for (const json& e : *mit) {
      if (e.is_string())
        from_doc.push_back({CapturedTables::MergeEntry::Line, e.get<std::string>(), {}});
      else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string())
        from_doc.push_back({CapturedTables::MergeEntry::Pair, e[0].get<std::string>(), e[1].get<std::string>()});
      else
        from_doc.push_back({CapturedTables::MergeEntry::Bad, {}, {}});
    }
    merges = &from_doc;
  }
  if (merges) {
    m->merges.reserve(merges->size());
    // The rank is the position in the list, so the order of the merges in the file carries
    // meaning.
    uint32_t rank = 0;
    std::string a, b, merged;
    for (const CapturedTables::MergeEntry& e : *merges) {
      VELKOR_CHECK(merge_parts(e, rank, where, a, b));
      auto ai = m->vocab.find(a);
      if (ai == m->vocab.end()) return fail("{}: merge {} uses `{}`, which is not in the vocabulary", where, rank, a);
      auto bi = m->vocab.find(b);
      if (bi == m->vocab.end()) return fail("{}: merge {} uses `{}`, which is not in the vocabulary", where, rank, b);
      merged.assign(a);
      // Leaves out as many bytes of `b` as the continuing prefix has, so with "##" the tokens "un"
      // and "##able" make "unable". The min matters for a shorter `b`, because append throws when
      // the start lies past the end.
      merged.append(b, std::min(m->prefix.size(), b.size()), std::string::npos);
      auto ni = m->vocab.find(merged);
      if (ni == m->vocab.end())
        return fail("{}: merge {} makes `{}`, which is not in the vocabulary", where, rank, merged);
      m->merges.put(Bpe::key(ai->second, bi->second), rank, ni->second);
      ++rank;
    }
  }
  return std::unique_ptr<Model>(std::move(m));
}

// Gives each piece its position in the array as id and enters it in the vector, the id map and the
// trie, which must agree on that id.
Result<std::unique_ptr<Model>> make_unigram(const json& j) {
  const std::string_view where = "Unigram model";
  auto m = std::make_unique<Unigram>();
  auto vit = j.find("vocab");
  if (vit == j.end() || !vit->is_array()) return fail("{}: `vocab` must be an array of [piece, score]", where);
  m->pieces.reserve(vit->size());
  double min_score = INFINITY;
  for (const json& e : *vit) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
      return fail("{}: vocab entry {} must be [piece, score]", where, m->pieces.size());
    std::string piece = e[0].get<std::string>();
    double score = e[1].get<double>();
    m->ids[piece] = static_cast<uint32_t>(m->pieces.size());
    m->add_to_trie(piece, static_cast<uint32_t>(m->pieces.size()));
    m->max_len = std::max(m->max_len, piece.size());
    min_score = std::min(min_score, score);
    // Comes last because the steps above still read `piece`, and because until now the size of
    // `pieces` is this piece's id.
    m->pieces.emplace_back(std::move(piece), score);
  }
  // Without pieces the minimum is still infinity, and taking 10 from that would not give a usable
  // score.
  m->min_score = m->pieces.empty() ? 0.0 : min_score;
  if (auto it = j.find("unk_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
      return fail("{}: `unk_id` must be a non-negative integer", where);
    uint64_t id = it->get<uint64_t>();
    if (m->pieces.empty()) return fail("{}: the vocabulary is empty but `unk_id` is set", where);
    // The id indexes `pieces`, so it must be below their number. If `unk_id` is absent, loading
    // succeeds and tokenize fails on the first text that needs it.
    if (id >= m->pieces.size()) return fail("{}: `unk_id` {} is outside the vocabulary of {}", where, id, m->pieces.size());
    m->unk_id = static_cast<uint32_t>(id);
  }
  VELKOR_TRY(bf, get_bool(j, "byte_fallback", false, where));
  m->byte_fallback = bf;
  return std::unique_ptr<Model>(std::move(m));
}

Result<std::unique_ptr<Model>> make_wordpiece(const json& j, const CapturedTables* captured) {
  const std::string_view where = "WordPiece model";
  auto m = std::make_unique<WordPiece>();
  VELKOR_TRY(vocab, read_vocab(j, captured, where, m->vocab_r));
  m->vocab = std::move(vocab);
  // tokenize does not try candidates beyond this length, so it has to be taken from the finished
  // vocabulary; too small a value would hide entries.
  for (const auto& [t, id] : m->vocab) m->longest = std::max(m->longest, t.size());
  VELKOR_TRY(unk, get_opt_string(j, "unk_token", where));
  // A missing or null field leaves the default of the class in place. For the prefix below, an
  // explicit empty string does replace "##".
  if (unk) m->unk = *unk;
  VELKOR_TRY(prefix, get_opt_string(j, "continuing_subword_prefix", where));
  if (prefix) m->prefix = *prefix;
  if (auto it = j.find("max_input_chars_per_word"); it != j.end() && !it->is_null()) {
    VELKOR_TRY(n, get_uint(j, "max_input_chars_per_word", where));
    m->max_chars = n;
  }
  return std::unique_ptr<Model>(std::move(m));
}

}  // namespace

Result<std::unique_ptr<Model>> make_model(const json& j, const CapturedTables* captured) {
  if (!j.is_object()) return fail("model must be an object, found {}", type_of(j, "model"));
  std::string type;
  if (auto it = j.find("type"); it != j.end()) {
    if (!it->is_string()) return fail("model: field `type` must be a string");
    type = it->get<std::string>();
  } else if (j.contains("merges")) {
    type = "BPE";  // older files leave the type out
  } else {
    return fail("model: missing field `type`");
  }
  if (type == "BPE") return make_bpe(j, captured);
  // Takes no captured tables: a Unigram vocabulary is an array of pairs, which is read from the
  // document itself.
  if (type == "Unigram") return make_unigram(j);
  if (type == "WordPiece") return make_wordpiece(j, captured);
  return fail("unsupported model type `{}`", type);
}

}  // namespace velkor::tokenizer::detail
