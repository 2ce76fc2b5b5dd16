// Internal stages of the tokenizer: normalizers, pre-tokenizers, models, decoders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/worker_pool.h"

namespace velkor::tokenizer::detail {

using json = nlohmann::json;

// Heterogeneous lookup for string-keyed maps.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    // FNV-1a, 64 bit: short keys dominate, so a cheap hash wins.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
using Vocab = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

// A stretch of text on its way through pre-tokenization. `at_origin`: the stretch
// starts at offset 0 of the original input.
struct Piece {
  std::string text;
  bool at_origin = false;
};

// ---- JSON helpers (errors name the field) ----------------------------------------
Result<std::string> get_string(const json& j, const char* key, std::string_view where);
Result<std::optional<std::string>> get_opt_string(const json& j, const char* key, std::string_view where);
Result<bool> get_bool(const json& j, const char* key, bool dflt, std::string_view where);
Result<uint64_t> get_uint(const json& j, const char* key, std::string_view where);
std::string type_of(const json& j, std::string_view where);

// ---- Byte-level alphabet ----------------------------------------------------------
// UTF-8 of the printable character standing for byte b.
const std::string& byte_char(unsigned char b);
// The byte a byte-level character stands for, or -1.
int char_byte(char32_t c);
// Maps each byte of `s` to its printable character.
void byte_level_encode(std::string_view s, std::string& out);
// Inverts byte_level_encode; false when some character is not in the alphabet.
bool byte_level_decode(std::string_view s, std::string& out);

// ---- Patterns used by Split and Replace ------------------------------------------
struct Span {
  size_t start, end;
  bool is_match;
};
class Pattern {
 public:
  virtual ~Pattern() = default;
  // Matches and gaps covering all of `text`, in order ([(0,0,false)] for ""), one by one.
  virtual Status for_each_span(std::string_view text, FunctionRef<Status(Span)> fn) const = 0;
  Status find_matches(std::string_view text, std::vector<Span>& out) const {
    return for_each_span(text, [&](Span s) -> Status {
      out.push_back(s);
      return ok();
    });
  }
};
Result<std::unique_ptr<Pattern>> make_pattern(const json& j, std::string_view where);

// ---- Normalizers -----------------------------------------------------------------
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Status normalize(std::string& s) const = 0;
};
Result<std::unique_ptr<Normalizer>> make_normalizer(const json& j);

// ---- Pre-tokenizers ----------------------------------------------------------------
// A stretch handed from one stage to the next; the text lives while the call lasts.
struct PieceView {
  std::string_view text;
  bool at_origin = false;
};
using PieceSink = FunctionRef<Status(PieceView)>;

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits (and may rewrite) one non-empty piece, handing each non-empty part to `out`
  // in order. Pieces stream through the stages; nothing is collected.
  virtual Status split(PieceView piece, PieceSink out) const = 0;
  // Convenience for tests and tools: all parts of all pieces.
  Status pre_tokenize(std::vector<Piece>& pieces) const;
  // True for ByteLevel (alone or in a sequence): tokens are in the byte-level alphabet.
  virtual bool byte_level() const { return false; }
};
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const json& j);

// ---- Models -------------------------------------------------------------------------
// Working state of the BPE merge loop, reused from word to word.
struct BpeSymbol {
  uint32_t id;
  int32_t prev, next;
  uint32_t len;  // 0 once merged into its left neighbour
};
struct BpeMerge {
  uint32_t rank, pos, new_id;
  // Heap order: lowest rank first, then leftmost.
  bool operator<(const BpeMerge& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

struct Scratch {
  // Words already encoded in this call, for repeated words in long texts (short texts
  // repeat too little to pay for the bookkeeping).
  bool use_cache = false;
  std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> cache;
  std::vector<BpeSymbol> symbols;
  std::vector<BpeMerge> heap;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Status tokenize(std::string_view word, std::vector<uint32_t>& out, Scratch& scratch) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual const std::string* id_to_token(uint32_t id) const = 0;
  // Entries of the vocabulary (duplicates counted as the format stores them).
  virtual size_t vocab_size() const = 0;
};
// The model's two big tables, taken straight from the parser (no document nodes):
// `model.vocab` when it is an object and `model.merges` when it is an array. The
// document then holds null in their place.
struct CapturedTables {
  bool has_vocab = false;
  std::vector<std::pair<std::string, uint64_t>> vocab;  // in file order
  std::optional<std::string> vocab_bad_token;           // first entry whose id is not a u64
  bool has_merges = false;
  struct MergeEntry {
    enum Kind { Line, Pair, Bad } kind;
    std::string a, b;  // Line: the whole line in `a`
  };
  std::vector<MergeEntry> merges;
};

Result<std::unique_ptr<Model>> make_model(const json& j, const CapturedTables* captured = nullptr);

// ---- Post-processor: the ids around a single sequence ----------------------------
struct Template {
  std::vector<uint32_t> prefix, suffix;
};
Result<Template> make_template(const json& j);

// ---- Decoders --------------------------------------------------------------------------
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Rewrites the token strings. With `raw`, byte strings are kept as bytes rather
  // than made into valid UTF-8.
  virtual void decode_chain(std::vector<std::string>& tokens, bool raw) const = 0;
  virtual bool byte_level() const { return false; }
};
Result<std::unique_ptr<Decoder>> make_decoder(const json& j);

}  // namespace velkor::tokenizer::detail
