#include "tokenizer/tokenizer.h"

namespace velkor::tokenizer {

struct Tokenizer::Impl {
  std::vector<uint32_t> prefix, suffix;
};

Result<Tokenizer> Tokenizer::from_json(std::string_view) { return fail("not implemented yet"); }
Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view) const {
  return fail("not implemented yet");
}
const std::vector<uint32_t>& Tokenizer::prefix_ids() const { return impl_->prefix; }
const std::vector<uint32_t>& Tokenizer::suffix_ids() const { return impl_->suffix; }
Result<std::string> Tokenizer::decode(std::span<const uint32_t>, bool) const {
  return fail("not implemented yet");
}
size_t Tokenizer::vocab_size() const { return 0; }
size_t Tokenizer::model_vocab_size() const { return 0; }
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view) const { return std::nullopt; }
std::optional<std::string> Tokenizer::id_to_token(uint32_t) const { return std::nullopt; }
Result<std::string> Tokenizer::id_bytes(uint32_t id) const { return fail("unknown id {}", id); }
Result<Tokenizer> load_tokenizer_file(const std::string&) { return fail("not implemented yet"); }

}  // namespace velkor::tokenizer
