/*
 * Turns text into Llama token ids and ids back into bytes. A rank file is decoded line by line
 * into a map from token bytes to rank, and from_ranks checks that map and builds the immutable
 * tables which encode and id_bytes read. Encoding cuts the text at special tokens, splits the
 * stretches between them with a regular expression, and merges each piece's bytes by rank. A base
 * token's rank is its id, and the special ids follow directly after the ranks.
 */
#include "tokenizer/tiktoken/llama_tokenizer.h"


#include <limits>
#include <queue>

#include "common/pcre2.h"
#include "common/read_file.h"
#include "common/utf8.h"

namespace velkor::llama {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte above 0x7F would otherwise sign-extend
    // and overwrite its neighbours' bits. "Man" gives 0x4D616E, whose six-bit groups 19, 22, 5, 46
    // become "TWFu".
    uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills the first symbol and the top two bits of the second; the remaining
  // four bits are zero, as the decoder demands. "M" becomes "TQ==".
  if (b.size() - i == 1) {
    uint32_t v = uint8_t(b[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view t) {
  if (t.size() % 4 != 0) return fail("Invalid input length");
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    // Padding is accepted only in the final group, so two padded strings joined together are
    // rejected.
    const bool last = i + 4 == t.size();
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      unsigned char c = t[i + k];
      if (c == '=' && last && k >= 2) {
        // "=" only as the final one or two symbols.
        if (k == 2 && t[i + 3] != '=') return fail("Invalid symbol {}, offset {}.", int(c), i + k);
        // A zero here keeps the padded bits of w clear, so the check after the output sees only
        // bits from real symbols.
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail("Invalid padding");
      v[k] = symbol_value(c);
      if (v[k] < 0) return fail("Invalid symbol {}, offset {}.", int(c), i + k);
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // w holds 24 bits, so this shift leaves one byte. "TQ==" gives w = 0x4D0000 and just "M";
    // "TR==" gives 0x4D1000, whose leftover bits make it fail.
    out += char(w >> 16);
    if (pad < 2) out += char((w >> 8) & 0xFF);
    if (pad < 1) out += char(w & 0xFF);
    // Canonical: the bits past the last whole byte are zero.
    if ((pad == 1 && (w & 0xFF) != 0) || (pad == 2 && (w & 0xFFFF) != 0))
      return fail("Invalid last symbol {}, offset {}.", int(uint8_t(t[i + 3 - pad])), i + 3 - pad);
  }
  return out;
}

Result<uint32_t> parse_rank(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fail("cannot parse integer from empty string");
  // The limit is tested after each digit, so v is below 2^32 before the next multiplication and
  // the 64-bit value cannot wrap. "4294967295" passes and "4294967296" fails.
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    v = v * 10 + uint64_t(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return fail("number too large to fit in target type");
  }
  return uint32_t(v);
}

Result<RankMap> parse_rank_lines(std::string_view content) {
  RankMap map;
  map.reserve(LLAMA_BASE_VOCAB_SIZE);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!unicode::is_valid_utf8(line)) break;
    size_t sp = line.find(' ');
    // Decoding comes before the test for a space, so bad Base64 is reported first. An empty line
    // decodes to an empty string and then fails with "Missing rank".
    VELKOR_TRY(bytes, base64_decode(line.substr(0, sp)));
    if (sp == std::string_view::npos) return fail("Missing rank");
    std::string_view rest = line.substr(sp + 1);
    // The rank ends at the next space and anything after it is ignored; two spaces in a row leave
    // an empty rank, which fails.
    VELKOR_TRY(rank, parse_rank(rest.substr(0, rest.find(' '))));
    // When the same token bytes occur twice, the later line's rank wins.
    map.insert_or_assign(std::move(bytes), rank);
  }
  return map;
}

Result<RankMap> read_rank_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(bytes.error().message());
  return parse_rank_lines(*bytes);
}

std::vector<std::string> llama_special_token_names() {
  std::vector<std::string> n = {"<|begin_of_text|>", "<|end_of_text|>", "<|reserved_special_token_0|>",
                                "<|reserved_special_token_1|>", "<|finetune_right_pad_id|>", "<|step_id|>",
                                "<|start_header_id|>", "<|end_header_id|>", "<|eom_id|>", "<|eot_id|>",
                                "<|python_tag|>"};
  // Eleven names above plus these 245 make 256, matching LLAMA_SPECIAL_TOKEN_COUNT. Position
  // decides the id, so reordering names would change ids: "<|reserved_special_token_2|>" has index
  // 11.
  for (int i = 2; i <= 246; ++i) n.push_back("<|reserved_special_token_" + std::to_string(i) + "|>");
  return n;
}

struct LlamaTokenizer::Impl {
  RankMap ranks;
  std::vector<std::string> bytes_of;  // by rank
  std::unordered_map<std::string, uint32_t> specials;
  std::vector<std::string> special_names;
  Pcre2Pattern split;

  // Appends the ids of one non-empty piece. With ranks a=0, b=1, c=2, ab=3, bc=4, the piece "abc"
  // merges "ab" first, which makes the queued "bc" stale, and yields 3, 2.
  void bpe(std::string_view piece, std::vector<uint32_t>& out) const {
    auto it = ranks.find(std::string(piece));
    if (it != ranks.end()) {
      out.push_back(it->second);
      return;
    }
    // Merge the adjacent pair of lowest rank (leftmost on ties) until none is a
    // token. Parts are named by their first byte and linked in order; candidate
    // pairs wait in a heap ordered by (rank, position), and a pair whose parts
    // changed since it was queued is skipped, so each merge costs a logarithm
    // rather than a scan of the whole piece.
    const size_t n = piece.size();
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    std::vector<size_t> next(n), prev(n);
    std::vector<uint32_t> version(n, 0);
    for (size_t i = 0; i < n; ++i) {
      // next doubles as the part's end offset, so part i spans bytes i to next[i], and n marks the
      // end of the piece.
      next[i] = i + 1;
      prev[i] = i == 0 ? kNone : i - 1;
    }
    struct Pair {
      uint32_t rank;
      size_t left, right;
      uint32_t left_version, right_version;
    };
    // priority_queue keeps the greatest element on top, so the comparison is reversed to bring up
    // the lowest rank, then the leftmost pair.
    auto later = [](const Pair& a, const Pair& b) { return a.rank != b.rank ? a.rank > b.rank : a.left > b.left; };
    std::priority_queue<Pair, std::vector<Pair>, decltype(later)> heap(later);
    std::string key;
    auto queue_pair = [&](size_t left) {
      const size_t right = next[left];
      if (right >= n) return;
      key.assign(piece.substr(left, next[right] - left));
      auto m = ranks.find(key);
      if (m != ranks.end()) heap.push(Pair{m->second, left, right, version[left], version[right]});
    };
    for (size_t i = 0; i + 1 < n; ++i) queue_pair(i);
    while (!heap.empty()) {
      const Pair c = heap.top();
      heap.pop();
      if (version[c.left] != c.left_version || version[c.right] != c.right_version) continue;  // stale
      next[c.left] = next[c.right];
      if (next[c.right] < n) prev[next[c.right]] = c.left;
      // Both counters must change before the pairs are queued again: the left part has grown and
      // the right one is absorbed, so older heap entries naming either no longer match, while the
      // new entries record the current versions.
      ++version[c.left];
      ++version[c.right];  // gone
      if (prev[c.left] != kNone) queue_pair(prev[c.left]);
      queue_pair(c.left);
    }
    for (size_t i = 0; i < n; i = next[i]) {
      auto m = ranks.find(std::string(piece.substr(i, next[i] - i)));
      // A byte that no rank covers cannot be encoded.
      if (m == ranks.end()) {
        // This marker cannot clash with a real id, since from_ranks keeps ranks and special ids
        // below it. Only single bytes can reach here, because a longer part was formed from a key
        // found in ranks.
        out.push_back(std::numeric_limits<uint32_t>::max());
        return;
      }
      out.push_back(m->second);
    }
  }

  Status encode_ordinary(std::string_view text, std::vector<uint32_t>& out) const {
    size_t off = 0;
    while (off < text.size()) {
      // The first match checks the text is UTF-8; later ones need not again.
      auto m = split.find(text, off, /*check_utf=*/off == 0);
      if (!m) return fail("Regex error while tokenizing: {}", m.error().message());
      if (!*m) break;
      const size_t begin = (*m)->begin(), end = (*m)->end();
      if (end <= begin) {  // the pattern has no empty matches; stay safe anyway
        ++off;
        continue;
      }
      size_t before = out.size();
      bpe(text.substr(begin, end - begin), out);
      if (out.back() == std::numeric_limits<uint32_t>::max()) {
        // Drops the ids already written for this piece along with the marker.
        out.resize(before);
        return fail("no rank covers a byte of the text {:?}", std::string(text.substr(begin, end - begin)));
      }
      off = end;
    }
    return ok();
  }
};

Result<LlamaTokenizer> LlamaTokenizer::from_rank_file(const std::string& path) {
  VELKOR_TRY(ranks, read_rank_file(path));
  return from_ranks(std::move(ranks));
}

Result<LlamaTokenizer> LlamaTokenizer::from_ranks(RankMap ranks) {
  auto impl = std::make_shared<Impl>();
  const size_t n = ranks.size();
  // Leaves room for the special ids above the base ranks and keeps the largest uint32_t free as
  // the marker used by bpe.
  if (n > std::numeric_limits<uint32_t>::max() - LLAMA_SPECIAL_TOKEN_COUNT) return fail("too many ranks");
  impl->bytes_of.resize(n);
  std::vector<bool> seen(n, false);
  for (const auto& [bytes, rank] : ranks) {
    // With n entries, each rank below n and none repeated, the ranks must be exactly 0 to n - 1,
    // so every slot of bytes_of gets filled.
    if (rank >= n) return fail("rank {} is outside the {} base tokens", rank, n);
    if (seen[rank]) return fail("rank {} belongs to more than one token", rank);
    seen[rank] = true;
    impl->bytes_of[rank] = bytes;
  }
  // The map is moved only after the loop above has copied its keys into bytes_of.
  impl->ranks = std::move(ranks);
  impl->special_names = llama_special_token_names();
  impl->specials.reserve(LLAMA_SPECIAL_TOKEN_COUNT);
  for (uint32_t i = 0; i < impl->special_names.size(); ++i) impl->specials[impl->special_names[i]] = uint32_t(n) + i;

  VELKOR_TRY(split, Pcre2Pattern::compile(LLAMA3_SPLIT_PATTERN, {.utf = true, .ucp = true}));
  impl->split = std::move(split);

  LlamaTokenizer t;
  // at() throws for a missing name, so these four texts must stay in llama_special_token_names.
  t.bos_id = impl->specials.at("<|begin_of_text|>");
  t.eos_id = impl->specials.at("<|end_of_text|>");
  t.eot_id = impl->specials.at("<|eot_id|>");
  t.eom_id = impl->specials.at("<|eom_id|>");
  // The ids above are read through impl, so the move comes last. Copies of the tokenizer share
  // this one const Impl.
  t.impl_ = std::move(impl);
  return t;
}

uint32_t LlamaTokenizer::n_base() const { return uint32_t(impl_->bytes_of.size()); }

std::optional<std::string> LlamaTokenizer::id_bytes(uint32_t id) const {
  if (id < impl_->bytes_of.size()) return impl_->bytes_of[id];
  // id is at least the base count here, so the subtraction cannot wrap. With 128000 base tokens,
  // id 128009 gives index 9, "<|eot_id|>", and 128256 gives nullopt.
  uint64_t i = uint64_t(id) - impl_->bytes_of.size();
  if (i < impl_->special_names.size()) return impl_->special_names[i];
  return std::nullopt;
}

Result<std::vector<uint32_t>> LlamaTokenizer::encode(std::string_view text, bool allow_special) const {
  std::vector<uint32_t> out;
  size_t pos = 0;
  // pos may equal the size, for empty text or after a closing special token; the stretch is then
  // empty and the loop ends below.
  while (pos <= text.size()) {
    // The next (leftmost) special-token text; names never overlap one another.
    size_t next = std::string_view::npos, len = 0;
    uint32_t id = 0;
    if (allow_special) {
      // A failed candidate resumes one byte further on, not past its "|>", so in "<|<|eot_id|>"
      // the token starting at offset 2 is still found.
      for (size_t at = text.find("<|", pos); at != std::string_view::npos; at = text.find("<|", at + 1)) {
        size_t close = text.find("|>", at + 2);
        if (close == std::string_view::npos) break;
        auto it = impl_->specials.find(std::string(text.substr(at, close + 2 - at)));
        if (it != impl_->specials.end()) {
          next = at, len = close + 2 - at, id = it->second;
          break;
        }
      }
    }
    // Each stretch is split on its own, so the pattern's lookahead sees the end of the text where
    // a special token begins.
    std::string_view ordinary = text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    VELKOR_CHECK(impl_->encode_ordinary(ordinary, out));
    if (next == std::string_view::npos) break;
    out.push_back(id);
    pos = next + len;
  }
  return out;
}

}  // namespace velkor::llama
