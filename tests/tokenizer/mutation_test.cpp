// Randomly damaged tokenizer files load as a value or an error and never crash; when
// they load, encoding and decoding stay well-behaved.
#include <gtest/gtest.h>

#include <random>

#include "common/unicode.h"
#include "oracle.h"
#include "tokenizer/tokenizer.h"

namespace velkor::tokenizer {
namespace {

using namespace testing;

// A file that uses most stage kinds at once.
const char* const kSeed = R"json({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 0, "content": "<unk>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 9, "content": "<mask>", "single_word": true, "lstrip": true, "rstrip": true, "normalized": true, "special": false}],
  "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"},
    {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "}, {"type": "Strip", "strip_left": true, "strip_right": false},
    {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": false}]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
    {"type": "Split", "pattern": {"Regex": "\\p{L}+|\\p{N}{1,3}|\\s+(?!\\S)"}, "behavior": "Isolated", "invert": false},
    {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": true},
    {"type": "Digits", "individual_digits": true}, {"type": "Punctuation", "behavior": "MergedWithNext"}]},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<unk>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
    "pair": [], "special_tokens": {"<unk>": {"id": "<unk>", "ids": [0], "tokens": ["<unk>"]}}},
  "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
    {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 1}]},
  "model": {"type": "BPE", "dropout": null, "unk_token": "<unk>", "continuing_subword_prefix": null,
    "end_of_word_suffix": null, "fuse_unk": true, "byte_fallback": true, "ignore_merges": false,
    "vocab": {"<unk>": 0, "a": 1, "b": 2, "ab": 3, "\u2581": 4, "\u2581a": 5, "<0x41>": 6, "1": 7, "!": 8},
    "merges": ["a b", ["\u2581", "a"]]}
})json";

// The values are chosen to clash with what a field expects: wrong types, empty containers, a
// negative number, a fraction, and 4294967296, which is one past the uint32_t range.
json random_value(std::mt19937_64& rng) {
  switch (rng() % 9) {
    case 0: return nullptr;
    case 1: return -1;
    case 2: return 4294967296ull;
    case 3: return 1.5;
    case 4: return "";
    case 5: return "\u2581x";
    case 6: return json::array();
    case 7: return json::object();
    default: return rng() % 2 == 0;
  }
}

// Replaces, removes or retypes one node chosen at random.
void mutate(json& j, std::mt19937_64& rng) {
  // The walk goes down from the root, and the node it ends on is overwritten in place together
  // with everything below it.
  json* node = &j;
  // Scalars and empty containers end the walk. For an empty container the modulo by size() below
  // would divide by zero.
  for (int depth = 0; depth < 8 && node->is_structured() && !node->empty(); ++depth) {
    // Each step has a one in four chance of stopping, the first included, so about a quarter of
    // the calls replace the whole document.
    if (rng() % 4 == 0) break;
    auto it = node->begin();
    // Object iterators cannot jump by an offset, so std::advance steps to the chosen child. This
    // works for arrays and objects alike.
    std::advance(it, static_cast<long>(rng() % node->size()));
    node = &*it;
  }
  *node = random_value(rng);
}

TEST(Mutations, NeverCrash) {
  const json seed = json::parse(kSeed);
  // The undamaged seed must load. If it did not, the rounds below would test little more than
  // error paths.
  ASSERT_TRUE(Tokenizer::from_json(kSeed)) << Tokenizer::from_json(kSeed).error().message();
  // The fixed seed makes a run repeatable, so a failing round fails again. Adding or removing a
  // draw changes all the rounds after it.
  std::mt19937_64 rng(2024);
  const std::vector<std::string> texts = {"", "ab ab a1b2 <mask> !!", "  x\ty  ", "ÄB 123456 ᾎ", "A\xF0\x9F\x98\x80"};
  size_t loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    json j = seed;
    // One to three mutations are applied in turn to the same copy, so a later one may overwrite an
    // earlier one.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) mutate(j, rng);
    std::string bytes = j.dump();
    // Every fifth round also damages the text itself, which can break the JSON syntax. Truncation
    // keeps 0 to size - 1 bytes, so at least one is lost, and the XOR value lies in 1 to 255, so
    // the chosen byte really changes.
    if (round % 5 == 0 && !bytes.empty()) {
      // Byte damage as well: truncation or a flipped byte.
      if (rng() % 2) bytes.resize(rng() % bytes.size());
      else bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    auto tok = Tokenizer::from_json(bytes);
    if (!tok) {
      EXPECT_FALSE(tok.error().message().empty());
      continue;
    }
    ++loaded;
    for (const std::string& t : texts) {
      auto ids = tok->encode(t);
      // A damaged file may load and still be unable to encode some text, for instance when its
      // unknown token is gone, so a failed encode is accepted here.
      if (!ids) continue;
      auto dec = tok->decode(*ids);
      // Ids that came from this tokenizer must decode, whatever the damage was. The id_bytes
      // results below are dropped, as those calls only have to return.
      ASSERT_TRUE(dec);
      EXPECT_TRUE(unicode::is_valid_utf8(*dec));
      for (uint32_t id : *ids) (void)tok->id_bytes(id);
    }
  }
  EXPECT_GT(loaded, 100u);  // the damage leaves enough loadable files to exercise encoding
}

}  // namespace
}  // namespace velkor::tokenizer
