// The developer tool prints one line of ids per text, and the template with --template.
#include <gtest/gtest.h>

#include <cstdio>

#include "oracle.h"

#ifndef VELKOR_TOKENIZE_TOOL
#define VELKOR_TOKENIZE_TOOL "velkor-tokenize"
#endif

namespace velkor::tokenizer {
namespace {

using namespace testing;

// The tool path is wrapped in single quotes here, but args goes to the shell as it stands, so
// callers quote their own paths and texts. Folding stderr into stdout lets the missing-file case
// below find its message in the returned string.
std::string run(const std::string& args, int* status) {
  auto r = velkor::testing::run_shell(std::string("'") + VELKOR_TOKENIZE_TOOL + "' " + args + " 2>&1");
  *status = r.status;
  return r.out;
}

TEST(TokenizeTool, PrintsIdsAndTemplate) {
  std::string dir = make_temp_dir();
  std::string path = dir + "/t.json";
  write_file(path, R"({"added_tokens":[{"id":3,"content":"<s>","special":true,"normalized":false}],
    "pre_tokenizer":{"type":"WhitespaceSplit"},
    "post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"<s>","type_id":0}}],
      "special_tokens":{"<s>":{"id":"<s>","ids":[3],"tokens":["<s>"]}}},
    "model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]}})");
  int status = 0;
  // The merge "a b" turns "ab" into id 2, while the separate letters stay 0 and 1. The empty text
  // still gets its own blank line, and the template's 3 is not put around any text.
  EXPECT_EQ(run("'" + path + "' 'ab a b' '' 'b<s>a'", &status), "2 0 1\n\n1 3 0\n");
  EXPECT_EQ(status, 0);
  // The ids on either side of the bar are those the template puts before and after the sequence.
  EXPECT_EQ(run("--template '" + path + "' ab", &status), "3 | 3\n2\n");
  EXPECT_EQ(status, 0);
  std::string out = run("'" + dir + "/missing.json' x", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("read " + dir + "/missing.json: No such file or directory"), std::string::npos) << out;
}

TEST(TokenizeTool, LlamaTemplateHasOnlyAPrefix) {
  VELKOR_REQUIRE_ORACLE();
  int status = 0;
  EXPECT_EQ(run("--template '" + llama3_file() + "' 'Hello world'", &status), "128000 |\n9906 1917\n");
  // With no text given, only the template line is printed.
  EXPECT_EQ(run("--template '" + qwen3_file() + "'", &status), "|\n");
}

}  // namespace
}  // namespace velkor::tokenizer
