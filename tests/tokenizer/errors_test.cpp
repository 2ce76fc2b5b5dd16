// Malformed and unsupported tokenizer files give clear errors (and the reference
// rejects the same files); unreadable files give "read {path}: {system error}".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "oracle.h"
#include "tokenizer/tokenizer.h"

namespace velkor::tokenizer {
namespace {

using namespace testing;

// This holds one `"model"` member without the surrounding braces, so a case can put another
// top-level member in front of it and close the object itself. The model is complete on its own:
// the merge "a b" finds a, b and the result ab in the vocabulary. An error in a file built around
// it therefore comes from the member that was added.
constexpr const char* kBpe = R"("model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]})";

struct BadFile {
  // The name labels a failure through SCOPED_TRACE and also becomes the file name given to the
  // reference, so it must be usable in a path.
  const char* name;
  std::string json;
  const char* message;      // a part of our message
  bool reference_rejects;   // the reference also refuses it (false: accepts it or crashes)
};

// The cases run from the whole document inward: JSON syntax, top-level shape, model tables, then
// the other stages. Keep each one broken in a single way, because the test looks for one message
// and a second fault could be reported first.
std::vector<BadFile> bad_files() {
  // The text stays well-formed JSON: 5000 openings, one innermost NFC, 5000 closings. Each level
  // opens an object and an array, so it nests about 10000 deep, far past the 64 named in the
  // expected message. A missing closing would make this a syntax case instead.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"type":"Sequence","normalizers":[)";
  deep += R"({"type":"NFC"})";
  for (int i = 0; i < 5000; ++i) deep += "]}";
  // Some values sit right on a boundary. The id 4294967296 is 2^32, one more than a uint32_t can
  // hold. In merge_pair_of_three the first merge is good, since "aa" is in the vocabulary, so the
  // message must name merge 1 and so shows that merges are counted from 0.
  return {
      {"empty", "", "not valid JSON", true},
      {"truncated", R"({"model":{"type":"BPE","vocab":{"a":0)", "not valid JSON", true},
      {"array", "[1,2]", "must hold a JSON object", true},
      {"no_model", R"({"added_tokens":[]})", "has no `model`", true},
      {"model_not_object", R"({"model":42})", "model must be an object", true},
      {"unknown_model", R"({"model":{"type":"Foo","vocab":{}}})", "unsupported model type `Foo`", true},
      {"vocab_not_object", R"({"model":{"type":"BPE","vocab":[1],"merges":[]}})", "`vocab` must be an object", true},
      {"negative_id", R"({"model":{"type":"BPE","vocab":{"a":-1},"merges":[]}})", "must be a non-negative integer", true},
      {"merge_unknown_token", R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a z"]}})", "`z`, which is not in the vocabulary", true},
      {"merge_result_missing", R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":[["a","b"]]}})", "makes `ab`", false},  // the reference panics here
      {"merge_three_parts", R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b c"]}})", "two tokens separated by one space", true},
      {"merge_not_string", R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[7]}})", "merge 0 must be", true},
      {"merge_pair_of_one", R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[["a"]]}})", "merge 0 must be", true},
      {"merge_pair_of_three", R"({"model":{"type":"BPE","vocab":{"a":0,"aa":1},"merges":[["a","a"],["a","a","a"]]}})", "merge 1 must be", true},
      {"merge_nested", R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[[["a"],"a"]]}})", "merge 0 must be", true},
      {"merge_object", R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[{"a":"a"}]}})", "merge 0 must be", true},
      {"vocab_nested_value", R"({"model":{"type":"BPE","vocab":{"a":[0]},"merges":[]}})", "id of token `a` must be", true},
      {"vocab_float_id", R"({"model":{"type":"BPE","vocab":{"a":1.5},"merges":[]}})", "id of token `a` must be", true},
      {"vocab_huge_id", R"({"model":{"type":"BPE","vocab":{"a":4294967296},"merges":[]}})", "out of range", true},
      {"unigram_object_vocab", R"({"model":{"type":"Unigram","unk_id":0,"vocab":{"a":0}}})", "must be an array of [piece, score]", true},
      {"unigram_unk_out_of_range", R"({"model":{"type":"Unigram","unk_id":5,"vocab":[["a",-1.0]]}})", "outside the vocabulary", true},
      {"unigram_bad_entry", R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["a"]]}})", "must be [piece, score]", true},
      {"unknown_normalizer", std::string(R"({"normalizer":{"type":"Foo"},)") + kBpe + "}", "unsupported normalizer type `Foo`", true},
      {"normalizer_no_type", std::string(R"({"normalizer":{"lowercase":true},)") + kBpe + "}", "missing field `type`", true},
      {"unknown_pre_tokenizer", std::string(R"({"pre_tokenizer":{"type":"Foo"},)") + kBpe + "}", "unsupported pre-tokenizer type `Foo`", true},
      {"bad_regex", std::string(R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated","invert":false},)") + kBpe + "}", "invalid regular expression `(a`", true},
      {"bad_behavior", std::string(R"({"pre_tokenizer":{"type":"Split","pattern":{"String":"a"},"behavior":"Sideways","invert":false},)") + kBpe + "}", "unknown split behavior `Sideways`", true},
      {"metaspace_long_replacement", std::string(R"({"pre_tokenizer":{"type":"Metaspace","replacement":"ab","prepend_scheme":"always","split":true},)") + kBpe + "}", "single character", true},
      {"unknown_decoder", std::string(R"({"decoder":{"type":"Foo"},)") + kBpe + "}", "unsupported decoder type `Foo`", true},
      {"template_missing_special", std::string(R"({"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}}],"pair":[],"special_tokens":{}},)") + kBpe + "}", "missing special token `<s>`", false},  // the reference fails only when framing
      {"added_tokens_not_array", std::string(R"({"added_tokens":{},)") + kBpe + "}", "`added_tokens` must be an array", true},
      {"added_token_no_content", std::string(R"({"added_tokens":[{"id":3,"special":true}],)") + kBpe + "}", "missing field `content`", true},
      {"dropout", R"({"model":{"type":"BPE","dropout":0.5,"vocab":{"a":0},"merges":[]}})", "dropout is not supported", false},
      {"deep_nesting", std::string(R"({"normalizer":)") + deep + "," + kBpe + "}", "nests deeper than 64 levels", true},
  };
}

TEST(MalformedFiles, GiveClearErrors) {
  // Without the reference only the comparison is left out. The checks of our own messages still
  // run, so this test does not use VELKOR_REQUIRE_ORACLE, which would skip all of it.
  const bool oracle = oracle_missing().empty();
  std::string dir = make_temp_dir();
  for (const BadFile& f : bad_files()) {
    SCOPED_TRACE(f.name);
    auto tok = Tokenizer::from_json(f.json);
    // This has to be an ASSERT, because the next line reads the error, which exists only when
    // loading failed. An accepted file therefore ends the test and the cases after it do not run.
    ASSERT_FALSE(tok) << "accepted";
    // Only a part of the message is compared, so the text around it may change without touching
    // the table.
    EXPECT_NE(tok.error().message().find(f.message), std::string::npos) << tok.error().message();
    // A case marked false must not reach run_oracle: a reference that accepts the file would fail
    // the check below, and one that crashes can make run_oracle throw.
    if (oracle && f.reference_rejects) {
      std::string path = dir + "/" + f.name + ".json";
      write_file(path, f.json);
      // The empty request asks for no texts, so loading the file is all that matters. A refusal is
      // expected as an `error` member in the answer, not as a failed process, which would throw.
      json ref = run_oracle(path, json::object());
      EXPECT_TRUE(ref.contains("error")) << "the reference accepts it";
      std::remove(path.c_str());
    }
  }
}

TEST(WellFormedFiles, TablesReadTheSameInEveryPlaceTheyMayStand) {
  // The same model with its keys in other orders, its merges in both forms, and a
  // vocabulary nested deeper elsewhere in the file (which must not be taken for it).
  const std::string files[] = {
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]}})",
      R"({"model":{"merges":[["a","b"]],"vocab":{"ab":2,"b":1,"a":0},"type":"BPE"}})",
      R"({"decoder":null,"x":{"model":{"vocab":{"zz":9}}},"model":{"type":"BPE","merges":["a b"],"vocab":{"a":0,"b":1,"ab":2}}})",
      R"({"model":{"type":"WordPiece","vocab":{"q":5}},"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]}})",
      R"({"model":{"type":"BPE","vocab":{"zz":0},"merges":[],"vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]}})",
  };
  // The last two files repeat a key, and the later value must win. In the fourth the BPE model
  // replaces the WordPiece one; in the fifth the second vocabulary replaces {"zz":0} instead of
  // being joined to it.
  for (const std::string& f : files) {
    auto tok = Tokenizer::from_json(f);
    ASSERT_TRUE(tok) << f << ": " << tok.error().message();
    // "abba" becomes ab, b, a, which gives 2, 1, 0. The first pair is joined only if the merge was
    // read, so this checks both tables at once.
    EXPECT_EQ(*tok->encode("abba"), (std::vector<uint32_t>{2, 1, 0})) << f;
    // The size catches leftovers that the ids would not show: a "zz" kept from another table would
    // make it 4.
    EXPECT_EQ(tok->vocab_size(), 3u) << f;
  }
  // A later table that is not an object or array replaces an earlier one.
  auto later = Tokenizer::from_json(R"({"model":{"type":"BPE","vocab":{"a":0},"vocab":7,"merges":[]}})");
  // The first vocabulary is valid, so the load fails only if the later 7 is taken in its place.
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().message().find("`vocab` must be an object"), std::string::npos) << later.error().message();
}

TEST(MalformedFiles, EncodingFailuresCarryTheMessage) {
  // WordPiece whose unknown token is missing: a word it cannot cover fails to encode.
  auto tok = Tokenizer::from_json(
      R"({"pre_tokenizer":{"type":"WhitespaceSplit"},"model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":100,"vocab":{"a":0}}})");
  // A missing unknown token is no load error. It matters only once a word needs it, as the encode
  // of "a b" below shows.
  ASSERT_TRUE(tok) << tok.error().message();
  // Both words are covered by the vocabulary, so the absent [UNK] is not needed and encoding
  // succeeds.
  EXPECT_EQ(*tok->encode("a a"), (std::vector<uint32_t>{0, 0}));
  auto r = tok->encode("a b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WordPiece model: the unknown token `[UNK]` is not in the vocabulary");
  // The byte 0xFF cannot occur in UTF-8 at all. The "a" before it would encode, so the whole call
  // must fail and not return the ids of the good part.
  auto bad_utf8 = tok->encode("a \xFF");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message(), "cannot encode text that is not valid UTF-8");
}

TEST(LoadTokenizerFile, UnreadableFilesNameThePathAndTheSystemError) {
  std::string dir = make_temp_dir();
  // The directory was just made and is empty, so opening this path must fail with ENOENT, error 2.
  auto missing = load_tokenizer_file(dir + "/absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read " + dir + "/absent.json: No such file or directory (os error 2)");
  // A directory can be opened for reading on Linux, but reading from it fails with EISDIR, error
  // 21. This covers a failure that comes after a successful open.
  auto is_dir = load_tokenizer_file(dir);
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "read " + dir + ": Is a directory (os error 21)");
  std::string bad = dir + "/bad.json";
  // The object breaks off after the colon, so the file is readable and the failure comes from the
  // parser, with its own prefix and not "read ...".
  write_file(bad, "{\"model\":");
  auto parse = load_tokenizer_file(bad);
  ASSERT_FALSE(parse);
  // Calling rfind with position 0 can match only at the start, so a result of 0 means the message
  // begins with this text. The parser's own detail after it is left open.
  EXPECT_EQ(parse.error().message().rfind("tokenizer file is not valid JSON: ", 0), 0u) << parse.error().message();
  std::string good = dir + "/good.json";
  // The braces turn the bare model member into a whole document.
  write_file(good, std::string("{") + kBpe + "}");
  auto ok = load_tokenizer_file(good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok->encode("ab"), std::vector<uint32_t>{2});
}

}  // namespace
}  // namespace velkor::tokenizer
