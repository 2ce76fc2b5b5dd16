/*
 * Turns the JSON text of three configurations into plain structs, driven by tables. A table row
 * pairs a key with a reader that stores into one struct member, and the JSON layer picks the row
 * to run by its index. The parse functions work on text already in memory; the read functions load
 * and check the file first, then parse, and put the path into the error of whichever stage failed.
 * The tables are built on first use and only read afterwards. Tokenizer encoding, at the end, uses
 * none of this and loads its own file.
 */
#include "acestep/config.h"


#include <array>
#include <functional>

#include "common/json_reader.h"
#include "common/read_file.h"
#include "common/unicode.h"
#include "tokenizer/load_error.h"

namespace velkor::acestep {

namespace {

// One record's fields in declaration order: name, required, reader into the record.
template <typename R>
struct FieldDef {
  // A view, not a copy: the rows below are built from string literals, which outlive the static
  // tables.
  std::string_view name;
  bool required;
  // Type erasure lets rows for members of different types share one vector; the member pointer and
  // the value reader sit inside the closure.
  std::function<Status(json::Reader&, R&)> read;
};

// The member is assigned only after its reader has succeeded. Nothing ties the reader's type to
// the member's: a u64 reader on a uint32_t member would still convert on assignment and lose the
// high bits, so pair them by hand as the tables below do.
template <typename R, typename T, typename Read>
FieldDef<R> field(std::string_view name, bool required, T R::*member, Read read) {
  return {name, required, [member, read](json::Reader& r, R& rec) -> Status {
            VELKOR_TRY(v, read(r));
            rec.*member = std::move(v);
            return ok();
          }};
}

auto u64 = [](json::Reader& r) { return r.read_u64(); };
auto u32 = [](json::Reader& r) { return r.read_u32(); };
auto f64 = [](json::Reader& r) { return r.read_f64(); };
auto boolean = [](json::Reader& r) { return r.read_bool(); };

// The caller names T, while Elem is deduced. elem is captured by value because the returned reader
// lives on in a static table. An empty array gives an empty vector; the first element that fails
// ends the read with its error and drops those gathered so far.
template <typename T, typename Elem>
auto list_of(Elem elem) {
  return [elem](json::Reader& r) -> Result<std::vector<T>> {
    VELKOR_CHECK(r.begin_array("a sequence"));
    std::vector<T> out;
    while (true) {
      VELKOR_TRY(more, r.next_element());
      if (!more) break;
      VELKOR_TRY(v, elem(r));
      out.push_back(std::move(v));
    }
    return out;
  };
}
auto string_value = [](json::Reader& r) { return r.read_string(); };

template <typename R>
Result<R> read_record(json::Reader& r, std::string_view struct_name, const std::vector<FieldDef<R>>& fields) {
  std::vector<json::RecordField> keys;
  keys.reserve(fields.size());
  // The callback below gets an index into keys and applies it to fields, so the two must keep the
  // same order and length. With the VAE table, index 2 runs the channel_multiples reader.
  for (const FieldDef<R>& f : fields) keys.push_back({f.name, f.required});
  // Value initialization keeps the struct's member defaults, and an absent optional key ends up
  // with them: a Qwen3 file without rope_theta yields 1000000.0.
  R rec{};
  VELKOR_CHECK(json::read_record(r, struct_name, keys, [&](size_t f) { return fields[f].read(r, rec); }));
  return rec;
}

const std::vector<FieldDef<Qwen3Config>>& qwen3_fields() {
  using C = Qwen3Config;
  static const std::vector<FieldDef<C>> f = {
      field("hidden_size", true, &C::hidden_size, u64),
      field("intermediate_size", true, &C::intermediate_size, u64),
      field("num_hidden_layers", true, &C::num_hidden_layers, u64),
      field("num_attention_heads", true, &C::num_attention_heads, u64),
      field("num_key_value_heads", true, &C::num_key_value_heads, u64),
      field("head_dim", false, &C::head_dim, u64),
      field("rms_norm_eps", false, &C::rms_norm_eps, f64),
      field("rope_theta", false, &C::rope_theta, f64),
      field("vocab_size", true, &C::vocab_size, u64),
      field("max_position_embeddings", false, &C::max_position_embeddings, u64),
      field("tie_word_embeddings", false, &C::tie_word_embeddings, boolean),
  };
  return f;
}

// With no optional row, a zero in the parsed struct comes from the file and not from a default.
// Relations between values are not tested here; dit_forward, for one, checks for itself that the
// key-value heads divide the query heads.
const std::vector<FieldDef<AceStepConfig>>& acestep_fields() {
  using C = AceStepConfig;
  static const std::vector<FieldDef<C>> f = {
      field("hidden_size", true, &C::hidden_size, u64),
      field("intermediate_size", true, &C::intermediate_size, u64),
      field("num_hidden_layers", true, &C::num_hidden_layers, u64),
      field("num_attention_heads", true, &C::num_attention_heads, u64),
      field("num_key_value_heads", true, &C::num_key_value_heads, u64),
      field("head_dim", true, &C::head_dim, u64),
      field("rms_norm_eps", true, &C::rms_norm_eps, f64),
      field("rope_theta", true, &C::rope_theta, f64),
      field("sliding_window", true, &C::sliding_window, u64),
      field("in_channels", true, &C::in_channels, u64),
      field("audio_acoustic_hidden_dim", true, &C::audio_acoustic_hidden_dim, u64),
      field("patch_size", true, &C::patch_size, u64),
      field("text_hidden_dim", true, &C::text_hidden_dim, u64),
      field("num_lyric_encoder_hidden_layers", true, &C::num_lyric_encoder_hidden_layers, u64),
      field("num_timbre_encoder_hidden_layers", true, &C::num_timbre_encoder_hidden_layers, u64),
      field("timbre_fix_frame", true, &C::timbre_fix_frame, u64),
      field("pool_window_size", true, &C::pool_window_size, u64),
      field("num_attention_pooler_hidden_layers", true, &C::num_attention_pooler_hidden_layers, u64),
      field("fsq_dim", true, &C::fsq_dim, u64),
      field("fsq_input_levels", true, &C::fsq_input_levels, list_of<uint32_t>(u32)),
      field("vocab_size", true, &C::vocab_size, u32),
      field("layer_types", true, &C::layer_types, list_of<std::string>(string_value)),
      field("is_turbo", true, &C::is_turbo, boolean),
  };
  return f;
}

const std::vector<FieldDef<OobleckVaeConfig>>& vae_fields() {
  using C = OobleckVaeConfig;
  static const std::vector<FieldDef<C>> f = {
      field("decoder_input_channels", true, &C::decoder_input_channels, u64),
      field("decoder_channels", true, &C::decoder_channels, u64),
      field("channel_multiples", true, &C::channel_multiples, list_of<uint64_t>(u64)),
      field("downsampling_ratios", true, &C::downsampling_ratios, list_of<uint64_t>(u64)),
      field("audio_channels", true, &C::audio_channels, u64),
      field("sampling_rate", true, &C::sampling_rate, u64),
  };
  return f;
}

template <typename R>
Result<R> parse_document(std::string_view text, std::string_view struct_name,
                         const std::vector<FieldDef<R>>& fields) {
  return json::read_document(text, [&](json::Reader& r) { return read_record<R>(r, struct_name, fields); });
}

}  // namespace

Result<std::string> read_utf8_file(const std::string& path) {
  VELKOR_TRY(out, read_whole_file(path));
  // Tested before any parsing, so bad bytes surface as a read failure in the callers' messages and
  // not as a JSON error.
  if (!unicode::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

Result<Qwen3Config> parse_qwen3_config(std::string_view text) {
  return parse_document(text, "struct Qwen3Config", qwen3_fields());
}

Result<AceStepConfig> parse_acestep_config(std::string_view text) {
  return parse_document(text, "struct AceStepConfig", acestep_fields());
}

Result<OobleckVaeConfig> parse_oobleck_vae_config(std::string_view text) {
  return parse_document(text, "struct OobleckVaeConfig", vae_fields());
}

// The two stages carry different contexts, so the message tells an unreadable file from a
// malformed one. The text is parsed through a view and has to stay alive until the parse returns.
Result<Qwen3Config> read_qwen3_config(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(std::move(text).error().context(fmt::format("failed to read Qwen3 config from {}", path)));
  return parse_qwen3_config(*text).context(fmt::format("failed to parse Qwen3 config from {}", path));
}

Result<AceStepConfig> read_acestep_config(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(std::move(text).error().context(fmt::format("failed to read {}", path)));
  return parse_acestep_config(*text).context(fmt::format("failed to parse AceStep config {}", path));
}

Result<OobleckVaeConfig> read_oobleck_vae_config(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(std::move(text).error().context(fmt::format("failed to read VAE config from {}", path)));
  return parse_oobleck_vae_config(*text).context(fmt::format("failed to parse VAE config from {}", path));
}

// The tokenizer is a local, so a second call loads the file again; to encode many texts, load it
// once with load_tokenizer_file and keep it.
Result<std::vector<uint32_t>> encode_text_with_tokenizer_file(const std::string& path, std::string_view text) {
  auto tok = load_tokenizer_file(path);
  if (!tok) return fail(tokenizer::tokenizer_load_error(path, tok.error()));
  return tok->encode(text);
}

}  // namespace velkor::acestep
