/*
 * Checks the safetensors reader on a checkpoint written by NumPy and on small hand-built files,
 * then the regex rules that rename tensor keys. Valid input is compared with a listing and raw
 * bytes written by the same script, covering names, types, shapes, offsets and data. Malformed
 * input has to come back as an error with a specific message. The remapper tests use plain strings
 * and need no file.
 */
#include "weights/safetensors.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "fixture_writer.h"
#include "test_util.h"
#include "weights/remap.h"

namespace velkor::weights {
namespace {

using testing::memory;
using testing::TempDir;

// Builds a file in memory: an 8-byte little-endian header length, the header text, then filler
// data. UINT64_MAX for the declared length means "use the real one", so checkpoint("{}", 0) gives
// 10 bytes starting with 2. Passing another value lets the length field lie about the header.
std::vector<std::byte> checkpoint(const std::string& header, size_t data_bytes, uint64_t declared = UINT64_MAX) {
  std::vector<std::byte> out;
  uint64_t n = declared == UINT64_MAX ? header.size() : declared;
  for (int s = 0; s < 64; s += 8) out.push_back(std::byte((n >> s) & 0xFF));
  for (char c : header) out.push_back(std::byte(static_cast<uint8_t>(c)));
  out.resize(out.size() + data_bytes, std::byte{0x11});
  return out;
}

TEST(Safetensors, ReadsCheckpointWrittenByNumpy) {
  if (!testing::python_has("numpy")) GTEST_SKIP() << "numpy not installed";
  TempDir dir;
  // The script takes two arguments, the checkpoint to write and the directory for the expected
  // listing and raw files.
  ASSERT_EQ(testing::run_python(std::string(VELKOR_WEIGHTS_TEST_DIR) + "/write_safetensors_numpy.py",
                                dir.path("model.safetensors") + " " + dir.path("expected")),
            0);
  auto ck = safetensors::open(dir.path("model.safetensors"));
  ASSERT_TRUE(ck.has_value()) << ck.error().message();
  EXPECT_EQ(ck->metadata.at("format"), "pt");
  std::ifstream exp(dir.path("expected") + "/listing.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(exp, line);) lines.push_back(line);
  // The sizes have to match first, because the loop uses one index for both lists. It also relies
  // on the listing having the reader's tensor order.
  ASSERT_EQ(lines.size(), ck->tensors.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& t = ck->tensors[i];
    SCOPED_TRACE(t.path);
    EXPECT_EQ(lines[i], fmt::format("{} {} {} {} {}", t.path, safetensors::dtype_name(t.dtype), format_shape(t.shape),
                                    t.begin, t.end));
    std::ifstream raw(dir.path("expected") + "/" + t.path + ".bin", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> want((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    // Both ways of loading must give the same bytes. Only the copying one has a fixed expectation
    // for the mapped flag here; a view is checked separately below, on a tensor known to be
    // aligned.
    for (bool view : {true, false}) {
      auto data = t.load(view);
      ASSERT_TRUE(data.has_value()) << data.error().message();
      ASSERT_EQ(data->bytes.size, want.size());
      EXPECT_EQ(std::memcmp(data->bytes.data, want.data(), want.size()), 0);
      if (!view) {
        EXPECT_FALSE(data->bytes.mapped);
      }
    }
  }
  // The bf16 embedding is naturally aligned: a mapped view, no copy.
  auto emb = std::find_if(ck->tensors.begin(), ck->tensors.end(),
                          [](auto& t) { return t.path == "model.embed_tokens.weight"; });
  // Has to stop the test on failure, since the end iterator must not be dereferenced below.
  ASSERT_NE(emb, ck->tensors.end());
  EXPECT_EQ(emb->dtype, ElementType::BF16);
  auto v = emb->view();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->bytes.mapped);
}

// Each case breaks one rule of the format, and the expected text shows which check has to catch
// it.
TEST(Safetensors, MalformedHeadersAreRejected) {
  struct Case {
    const char* name;
    std::vector<std::byte> file;
    const char* error;  // start of the message
  };
  // Two f32 values need 8 bytes, which matches the offsets. The entry is valid by itself and
  // becomes an error only through its surroundings: 7 data bytes, or the same key twice.
  const std::string ok_entry = R"("t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  // Some cases pin limits or the order of checks. UINT64_MAX - 1 plus the 8-byte length field
  // would wrap around to 6 and look in range. The shape [2^62, 2] has 2^63 elements, which still
  // fits in 64 bits, but four bytes each does not. For the size mismatch, 2 * 3 f16 values take 12
  // bytes, not 24. In the offset overflow case start equals end, which also disagrees with the
  // shape, yet the end past the data is what gets reported.
  const std::vector<Case> cases = {
      {"shorter than the length field", std::vector<std::byte>(5), "invalid safetensors file: 5 bytes"},
      {"length past the end", checkpoint("{}", 0, 1000), "invalid safetensors header: length 1000 runs past the end"},
      {"length above the cap", checkpoint("{}", 0, 100000001), "invalid safetensors header: length 100000001 exceeds"},
      {"huge length", checkpoint("{}", 0, UINT64_MAX - 1), "invalid safetensors header: length"},
      {"not JSON", checkpoint("{nope", 0), "invalid safetensors header: "},
      {"not an object", checkpoint("[1,2]", 0), "invalid safetensors header: not a JSON object"},
      {"entry not an object", checkpoint(R"({"t":3})", 0), "invalid safetensors header: entry 't' is not an object"},
      {"unknown dtype", checkpoint(R"({"t":{"dtype":"F128","shape":[1],"data_offsets":[0,16]}})", 16),
       "invalid safetensors header: tensor 't' has unknown dtype \"F128\""},
      {"no shape", checkpoint(R"({"t":{"dtype":"F32","data_offsets":[0,4]}})", 4),
       "invalid safetensors header: tensor 't' has no \"shape\""},
      {"negative dimension", checkpoint(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
       "invalid safetensors header: \"shape\" of tensor 't' holds -1"},
      {"fractional offset", checkpoint(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4.5]}})", 8),
       "invalid safetensors header: \"data_offsets\" of tensor 't' holds 4.5"},
      {"three offsets", checkpoint(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4,4]}})", 4),
       "invalid safetensors header: \"data_offsets\" of tensor 't' has 3 elements"},
      {"end before start", checkpoint(R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[4,0]}})", 4),
       "invalid safetensors header: tensor 't' ends at 0 before its start 4"},
      {"end past the data", checkpoint("{" + ok_entry + "}", 7),
       "invalid safetensors header: tensor 't' ends at 8, past the 7-byte data section"},
      {"size mismatch", checkpoint(R"({"t":{"dtype":"F16","shape":[2,3],"data_offsets":[0,24]}})", 24),
       "invalid safetensors header: tensor 't' has 24 bytes but its shape [2, 3] and dtype F16 need 12"},
      {"size overflow",
       checkpoint(R"({"t":{"dtype":"F32","shape":[4611686018427387904,2],"data_offsets":[0,8]}})", 8),
       "invalid safetensors header: tensor 't' byte length overflows"},
      {"offset overflow",
       checkpoint(R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[18446744073709551615,18446744073709551615]}})",
                  8),
       "invalid safetensors header: tensor 't' ends at 18446744073709551615, past"},
      {"duplicate name", checkpoint("{" + ok_entry + "," + ok_entry + "}", 8),
       "invalid safetensors header: duplicate key \"t\""},
      {"deep nesting", checkpoint(R"({"__metadata__":{"a":[[[[[[[[[[1]]]]]]]]]]}})", 0),
       "invalid safetensors header: header nesting is too deep"},
      {"metadata value not text", checkpoint(R"({"__metadata__":{"a":1}})", 0),
       "invalid safetensors header: metadata value of \"a\" is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = safetensors::parse(memory(c.file));
    ASSERT_FALSE(r.has_value());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. Details after the prefix, such as the JSON parser's own wording, stay open.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
  // The same entry well-formed, and an empty checkpoint, parse.
  EXPECT_TRUE(safetensors::parse(memory(checkpoint("{" + ok_entry + "}", 8))).has_value());
  EXPECT_TRUE(safetensors::parse(memory(checkpoint("{}", 0))).has_value());
}

// The directory does not exist, so the system reports error 2. The message has to carry the path,
// the system's text and the number.
TEST(Safetensors, OpenFailureIsAnError) {
  auto r = safetensors::open("/nonexistent-dir/model.safetensors");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "cannot open '/nonexistent-dir/model.safetensors': No such file or directory (os error 2)");
}

TEST(KeyRemapper, RulesInOrderWithGroups) {
  // $1 and ${1} both insert a captured group, and $$ inserts a literal dollar sign. So "$$$1"
  // turns cost.x into $x, and the gate_proj rule takes 3 and weight from
  // model.layers.3.mlp.gate_proj.weight.
  const std::vector<std::pair<std::string, std::string>> rules = {
      {R"(^model\.embed_tokens\.(.+)$)", "tok_embeddings.$1"},
      {R"(^lm_head\.(.+)$)", "output.$1"},
      {R"(^model\.norm\.weight$)", "norm.gamma"},
      {R"(^model\.layers\.([0-9]+)\.input_layernorm\.weight$)", "layers.$1.attention_norm.gamma"},
      {R"(^model\.layers\.([0-9]+)\.self_attn\.q_proj\.(.+)$)", "layers.$1.attention.wq.$2"},
      {R"(^model\.layers\.([0-9]+)\.mlp\.gate_proj\.(.+)$)", "layers.${1}.feed_forward.swiglu.linear_inner.$2"},
      {R"(^cost\.(.+)$)", "$$$1"},
  };
  auto remap = KeyRemapper::from_rules(rules);
  ASSERT_TRUE(remap.has_value()) << remap.error().message();
  // The rows that keep their name each miss by one detail: x is not a digit for [0-9]+, and the
  // leading x in xmodel breaks the ^ anchor.
  const std::pair<const char*, const char*> table[] = {
      {"model.embed_tokens.weight", "tok_embeddings.weight"},
      {"lm_head.weight", "output.weight"},
      {"model.norm.weight", "norm.gamma"},
      {"model.layers.15.input_layernorm.weight", "layers.15.attention_norm.gamma"},
      {"model.layers.0.self_attn.q_proj.bias", "layers.0.attention.wq.bias"},
      {"model.layers.3.mlp.gate_proj.weight", "layers.3.feed_forward.swiglu.linear_inner.weight"},
      {"cost.x", "$x"},
      // No rule matches: the name is kept.
      {"model.rotary_emb.inv_freq", "model.rotary_emb.inv_freq"},
      {"model.layers.x.input_layernorm.weight", "model.layers.x.input_layernorm.weight"},
      {"xmodel.norm.weight", "xmodel.norm.weight"},
      // "$" is the very end: a trailing line feed does not match.
      {"model.norm.weight\n", "model.norm.weight\n"},
  };
  for (auto& [in, out] : table) EXPECT_EQ(remap->remap(in), out) << in;
}

// The group in the pattern is never closed. add_rule() has to return the failure with both the
// reason and the pattern, so that a bad rule can be found among many. Substring checks leave the
// rest of the message free.
TEST(KeyRemapper, CompileErrorCarriesTheCompilersMessage) {
  KeyRemapper r;
  auto st = r.add_rule("^model\\.(.+$", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("missing closing parenthesis"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("in pattern ^model\\.(.+$"), std::string::npos);
}

}  // namespace
}  // namespace velkor::weights
