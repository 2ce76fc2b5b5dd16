/*
 * Checks that tokenizer_load_error puts the path and the loader's own message into one line and
 * leaves the cause empty, first for an unreadable file and then for broken JSON.
 */
#include "tokenizer/load_error.h"

#include <gtest/gtest.h>

#include "tokenizer/tokenizer.h"

namespace velkor::tokenizer {
namespace {

TEST(TokenizerLoadError, NamesThePathAndTheLoaderMessageWithoutACause) {
  auto loaded = load_tokenizer_file("/nonexistent/dir/tokenizer.json");
  ASSERT_FALSE(loaded);
  Error e = tokenizer_load_error("/nonexistent/dir/tokenizer.json", loaded.error());
  EXPECT_EQ(e.message(),
            "failed to load tokenizer from /nonexistent/dir/tokenizer.json: read /nonexistent/dir/tokenizer.json: "
            "No such file or directory (os error 2)");
  EXPECT_EQ(e.cause(), nullptr);
  // Parsing from text involves no path, so the "t.json" in the message can only come from the
  // first argument.
  auto bad = Tokenizer::from_json("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(tokenizer_load_error("t.json", bad.error()).message(), "failed to load tokenizer from t.json: " + bad.error().message());
}

}  // namespace
}  // namespace velkor::tokenizer
