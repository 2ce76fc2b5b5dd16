// The tokenizer.json engine: Hugging Face tokenizer files (normalizers,
// pre-tokenizers, BPE / Unigram / WordPiece models, added tokens, post-processor,
// decoders), encoding and decoding.
//
// A Tokenizer is an immutable value; copies share the loaded tables and may be used
// from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velkor::tokenizer {

class Tokenizer {
 public:
  // Builds a tokenizer from the bytes of a tokenizer.json file. A malformed or
  // unsupported file gives an error naming what is wrong.
  static Result<Tokenizer> from_json(std::string_view bytes);

  // The ids of `text` as the file defines them (added tokens recognised inside the
  // text, normalization, pre-tokenization, model), with no special tokens added.
  Result<std::vector<uint32_t>> encode(std::string_view text) const;

  // The ids the post-processor places before and after a single sequence (either
  // may be empty; both are empty without a post-processor).
  const std::vector<uint32_t>& prefix_ids() const;
  const std::vector<uint32_t>& suffix_ids() const;

  // Text of `ids` through the file's decoder. Unknown ids are skipped; with
  // `skip_special_tokens`, so are special added tokens. The result is valid UTF-8
  // (invalid byte sequences become U+FFFD).
  Result<std::string> decode(std::span<const uint32_t> ids, bool skip_special_tokens = false) const;

  // Size of the vocabulary with the added tokens: the model's entries plus the added
  // tokens the model does not hold.
  size_t vocab_size() const;
  // The model's vocabulary alone.
  size_t model_vocab_size() const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;

  // The raw bytes one id stands for, as decoding that id alone gives them but without
  // replacing bytes that are not UTF-8: byte-level tokens turned back into bytes,
  // byte-fallback tokens ("<0x41>") into their byte, added tokens as their text
  // (normalized ones as normalized). An id without a token gives "unknown id {id}".
  Result<std::string> id_bytes(uint32_t id) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Reads the whole file at `path` and builds a tokenizer from it. An unreadable file
// gives "read {path}: {system error text}"; bytes that do not make a tokenizer give
// the tokenizer's own message.
Result<Tokenizer> load_tokenizer_file(const std::string& path);

}  // namespace velkor::tokenizer
