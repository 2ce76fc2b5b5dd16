/*
 * Plans the audio codes of a generation by sampling a language model one token at a time.
 * run_lm_planner builds and encodes two prompts, checks that the caches fit in memory, loads the
 * model and calls plan_audio_codes, which prefills both prompts and then alternates between
 * choosing a token and feeding it back. Choices are made over a reduced candidate list, and
 * lm_candidates, candidate_logits and the head ranges of the loop must all keep the same order:
 * the stop id first, then the ids from the first code up. The token maps that turn chosen ids into
 * codes come from load_audio_code_tokens.
 */
#include "acestep/lm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acestep/config.h"
#include "acestep/length.h"
#include "common/worker_pool.h"
#include "nn/decoder_rows.h"
#include "nn/weighted_choice.h"
#include "tensor/decode.h"
#include "tensor/shape_ops.h"

namespace velkor::acestep {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

// ---- audio-code tokens ------------------------------------------------------------------

namespace {

// "<|audio_code_N|>" with N an optional '+' and digits of at most 4294967295.
std::optional<uint32_t> audio_code_of(std::string_view content) {
  constexpr std::string_view open = "<|audio_code_", close = "|>";
  // At least one character must lie between the two marks. The test also keeps the unsigned
  // subtractions below from wrapping on short strings, which would make substr throw.
  if (content.size() < open.size() + 1 + close.size()) return std::nullopt;
  if (content.substr(0, open.size()) != open || content.substr(content.size() - close.size()) != close)
    return std::nullopt;
  std::string_view num = content.substr(open.size(), content.size() - open.size() - close.size());
  // One leading plus is dropped, so "+7" reads as 7, while a lone "+" and "++7" are refused.
  // Leading zeros pass, so "007" is 7 as well.
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Tested after every digit, so v stays far below the 64-bit limit however many digits follow.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return uint32_t(v);
}

}  // namespace

Result<AudioCodeTokens> load_audio_code_tokens(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(std::move(text).error().context(fmt::format("failed to read tokenizer from {}", path)));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).context(fmt::format("failed to parse tokenizer from {}", path)));
  }
  AudioCodeTokens out;
  // Valid JSON without a list of added tokens gives empty maps, not an error. Planning then starts
  // its candidates at kLmFirstCodeIdFallback, and no chosen id yields a code.
  if (!doc.is_object()) return out;
  auto it = doc.find("added_tokens");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto c = e.find("content");
    auto i = e.find("id");
    if (c == e.end() || !c->is_string() || i == e.end()) continue;
    // Accepts non-negative integers in either of the library's integer kinds; negative, fractional
    // and text ids are skipped.
    if (!i->is_number_unsigned() && !(i->is_number_integer() && i->get<int64_t>() >= 0)) continue;
    const std::string& content = c->get_ref<const std::string&>();
    auto code = audio_code_of(content);
    if (!code) continue;
    uint64_t id = i->is_number_unsigned() ? i->get<uint64_t>() : uint64_t(i->get<int64_t>());
    // Reached only by entries whose content names an audio code, so an oversized id on an
    // unrelated token does no harm.
    if (id > 0xFFFFFFFFull) return fail("token id out of range for {}", content);
    // When two ids name the same code, both stay in id_to_code, while code_to_id keeps the later
    // entry.
    out.code_to_id[*code] = uint32_t(id);
    out.id_to_code[uint32_t(id)] = *code;
  }
  return out;
}

// ---- prompts ------------------------------------------------------------------------------

std::string lm_think_block(std::string_view caption, const AceStepMetadata& m, uint64_t duration_ms) {
  // The keys are in alphabetical order, and missing metadata leaves its line out, unlike
  // acestep_metadata_text, which writes "N/A".
  std::vector<std::string> lines;
  if (m.bpm) lines.push_back(fmt::format("bpm: {}", *m.bpm));  // shortest round-trip, no exponent in range
  lines.push_back(fmt::format("caption: {}", caption));
  lines.push_back(fmt::format("duration: {}", duration_ms / 1000));
  if (m.key_scale) lines.push_back(fmt::format("keyscale: {}", *m.key_scale));
  lines.push_back("language: unknown");
  if (m.time_signature) lines.push_back(fmt::format("timesignature: {}", *m.time_signature));
  return fmt::format("<think>\n{}\n</think>", fmt::join(lines, "\n"));
}

// The caption appears twice, in the user turn and in the think block. The block is already closed,
// so the model's continuation starts right after it.
std::string lm_conditional_prompt(std::string_view caption, const AceStepMetadata& m, uint64_t duration_ms) {
  return fmt::format(
      "<|im_start|>system\n# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n"
      "<|im_end|>\n<|im_start|>user\n# Caption\n{}\n\n# Lyric\n[Instrumental]\n<|im_end|>\n"
      "<|im_start|>assistant\n{}\n\n",
      caption, lm_think_block(caption, m, duration_ms));
}

// The system text repeats that of lm_conditional_prompt, so the two rows differ in the request
// alone. Change both together, or guidance will also amplify the difference in wording.
const std::string_view kLmUnconditionalPrompt =
    "<|im_start|>system\n# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n"
    "<|im_end|>\n<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";

LmSamplingParams lm_sampling_params(uint64_t duration_ms, uint64_t seed) {
  LmSamplingParams p;
  // The fraction of a second is dropped first: 10999 ms gives 300 tokens, and anything under one
  // second gives 0, so no token is sampled. This is a ceiling; the stop id can end planning
  // earlier.
  p.max_new_tokens = 30 * (duration_ms / 1000);  // duration / 1000 * 30 cannot overflow
  p.seed = seed;
  return p;
}

// ---- sampling ----------------------------------------------------------------------------

std::vector<uint32_t> lm_candidates(uint64_t vocab, uint32_t first) {
  std::vector<uint32_t> c;
  if (vocab > kLmStopId) {
    // The comparison keeps the unsigned difference from wrapping when first lies beyond the
    // vocabulary. With a vocabulary of 151650 and first 151646, the list holds the stop id and
    // four more, five in all.
    c.reserve(vocab > first ? size_t(vocab - first + 1) : 1);
    c.push_back(kLmStopId);
    for (uint64_t id = first; id < vocab; ++id) c.push_back(uint32_t(id));
  } else {
    c.reserve(size_t(vocab));
    for (uint64_t id = 0; id < vocab; ++id) c.push_back(uint32_t(id));
  }
  return c;
}

uint32_t lm_choose(const std::vector<uint32_t>& candidates, const std::vector<float>& logits,
                   const LmSamplingParams& p, tensor::Generator& gen) {
  // The choice is an index into the logits, not a token id, so both lists must have the same order
  // and length. The generator's state moves on with the draws, so the order of calls is part of
  // the result.
  return candidates[nn::weighted_choice(logits, {p.temperature, p.top_k, p.top_p}, gen)];
}

// ---- model pieces ------------------------------------------------------------------------

Result<std::vector<float>> lm_head_logits(const Qwen3Model& model, const Tensor& hidden, int64_t r0, int64_t r1) {
  VELKOR_TRY(y, tensor::rowdot(hidden, model.embed_tokens(), r0, r1));
  return y.to_f32_vector();
}

namespace {

// Logits of the candidates (stop id, then first..V-1; or every id) for each row of
// hidden [R, ..., D]: only the table rows a candidate can use are computed.
Result<std::vector<std::vector<float>>> candidate_logits(const Qwen3Model& model, const Tensor& hidden,
                                                         uint64_t vocab, uint32_t first) {
  const int64_t R = hidden.dim(0);
  std::vector<std::vector<float>> out(static_cast<size_t>(R));
  if (vocab <= kLmStopId) {
    VELKOR_TRY(all, lm_head_logits(model, hidden, 0, int64_t(vocab)));
    for (int64_t r = 0; r < R; ++r)
      out[size_t(r)].assign(all.begin() + r * int64_t(vocab), all.begin() + (r + 1) * int64_t(vocab));
    return out;
  }
  // The stop row is computed on its own because first comes from the tokenizer and need not follow
  // the stop id directly.
  VELKOR_TRY(stop, lm_head_logits(model, hidden, kLmStopId, kLmStopId + 1));
  std::vector<float> codes;
  // Zero when first lies beyond the vocabulary; each row then holds the stop logit alone.
  const int64_t n = first < vocab ? int64_t(vocab - first) : 0;
  if (n > 0) {
    VELKOR_TRY(c, lm_head_logits(model, hidden, first, int64_t(vocab)));
    codes = std::move(c);
  }
  for (int64_t r = 0; r < R; ++r) {
    auto& o = out[size_t(r)];
    o.reserve(size_t(n + 1));
    o.push_back(stop[size_t(r)]);
    // The flat block holds n values per row: with n = 4, row 1 takes positions 4 to 7.
    o.insert(o.end(), codes.begin() + r * n, codes.begin() + (r + 1) * n);
  }
  return out;
}

// Prefill of one prompt into its caches; returns the last position's final-norm
// hidden state [1, 1, D].
Result<Tensor> prefill(const Qwen3Model& model, const std::vector<uint32_t>& ids, std::vector<nn::KvCache>& caches) {
  std::vector<int64_t> v(ids.begin(), ids.end());
  VELKOR_TRY(t, Tensor::from_i64(Shape{1, int64_t(v.size())}, v, model.device));
  for (int64_t id : v)
    if (uint64_t(id) >= model.vocab_size) return fail("token id {} is outside the token table", id);
  VELKOR_TRY(h, model.forward_prompt(t, &caches));
  // Only the last position predicts the token that follows the prompt; the earlier ones matter
  // through the caches they filled.
  return tensor::narrow(h, 1, h.dim(1) - 1, 1);
}

Status check_prompt_ids(const std::vector<uint32_t>& ids, uint64_t vocab) {
  // An empty prompt has no last position for prefill to take.
  if (ids.empty()) return fail("planner prompt encodes to no tokens");
  for (uint32_t id : ids)
    if (id >= vocab) return fail("planner prompt token id {} is outside the planner vocabulary of {}", id, vocab);
  return ok();
}

}  // namespace

Result<std::vector<uint32_t>> plan_audio_codes(const Qwen3Model& model, const std::vector<uint32_t>& cond_ids,
                                               const std::optional<std::vector<uint32_t>>& uncond_ids,
                                               const AudioCodeTokens& tokens, const LmSamplingParams& p,
                                               const shell::ProgressCallback& progress) {
  // At a scale of 1 the guidance formula gives back the conditional logits, so a second row would
  // cost time and change nothing.
  const bool guided = uncond_ids.has_value() && p.cfg_scale > 1.0f;
  const uint64_t vocab = model.vocab_size;
  VELKOR_CHECK(check_prompt_ids(cond_ids, vocab));
  if (guided) VELKOR_CHECK(check_prompt_ids(*uncond_ids, vocab));

  // Both caches get the length of the longer prompt plus all new tokens: prompts of 120 and 30
  // tokens with 300 new ones need 420 positions. The rotary table has the same length.
  const uint64_t longest = std::max<uint64_t>(cond_ids.size(), guided ? uncond_ids->size() : 0);
  VELKOR_TRY(capacity, checked_add(longest, p.max_new_tokens, "the planner's key-value cache length"));
  if (capacity > uint64_t(INT32_MAX)) return fail("the planner's key-value cache length {} is too large", capacity);
  VELKOR_TRY(rotary, model.rotary(int64_t(capacity)));

  auto it0 = tokens.code_to_id.find(0);
  // Candidates run from this id to the end of the vocabulary, so with a vocabulary beyond the stop
  // id, a code token with a lower id can never be chosen.
  const uint32_t first = it0 != tokens.code_to_id.end() ? it0->second : kLmFirstCodeIdFallback;
  VELKOR_TRY(cond_cache, nn::make_caches(model.decoder, 1, int64_t(capacity), false, model.device));
  // Each prompt has its own cache of one row, so prompts of unequal length need no padding.
  VELKOR_TRY(hc, prefill(model, cond_ids, cond_cache));
  std::vector<nn::KvCache> uncond_cache;
  Tensor hu;
  if (guided) {
    VELKOR_TRY(u, nn::make_caches(model.decoder, 1, int64_t(capacity), false, model.device));
    uncond_cache = std::move(u);
    VELKOR_TRY(h, prefill(model, *uncond_ids, uncond_cache));
    hu = std::move(h);
  }
  // Row 0 is conditional and row 1 unconditional; combine and the order of the cache list depend
  // on this.
  VELKOR_TRY(hidden, guided ? tensor::concat(std::vector<Tensor>{hc, hu}, 0) : Result<Tensor>(hc));
  VELKOR_TRY(rows, candidate_logits(model, hidden, vocab, first));

  // The steps compute the candidates' rows of the token table inside the step.
  nn::RowsHead head{&model.embed_tokens(), {}};
  // The ranges must list the same ids in the same order as lm_candidates, since a step's logits
  // are matched to candidates by position alone.
  if (vocab > kLmStopId) {
    head.ranges.push_back({kLmStopId, kLmStopId + 1});
    if (first < vocab) head.ranges.push_back({first, int64_t(vocab)});
  } else {
    head.ranges.push_back({0, int64_t(vocab)});
  }
  const std::vector<uint32_t> candidates = lm_candidates(vocab, first);
  // One generator serves the whole run; creating it anew inside the loop would repeat the same
  // draw at every step.
  tensor::Generator gen(p.seed);
  std::vector<uint32_t> codes;
  auto report = [&](uint64_t done) {
    float f = p.max_new_tokens == 0 ? 1.0f : float(done) / float(p.max_new_tokens);
    progress("lm", "planning audio codes", f);
  };
  std::vector<std::vector<nn::KvCache>*> caches{&cond_cache};
  if (guided) caches.push_back(&uncond_cache);
  // The guided logits of a step from its rows' logits (conditional, then
  // unconditional when guided), element by element.
  const size_t n = candidates.size();
  std::vector<float> l(n);
  auto combine = [&](const float* c, const float* u) {
    worker_pool().parallel_for(n, 8192, [&](size_t i0, size_t i1) {
      if (u == nullptr) {
        std::copy(c + i0, c + i1, l.begin() + std::ptrdiff_t(i0));
        return;
      }
      // Moves the conditional logit further away from the unconditional one: with c = 2, u = 1 and
      // a scale of 2 the result is 3. The workers write separate ranges of l, so they need no
      // lock.
      for (size_t i = i0; i < i1; ++i) l[i] = (c[i] - u[i]) * p.cfg_scale + u[i];
    });
  };
  // The first choice uses the logits of the prefill; each pass of the loop then prepares those of
  // the next.
  combine(rows[0].data(), guided ? rows[1].data() : nullptr);
  std::vector<float> downloaded;  // a device's logits, read back
  uint64_t step = 0;
  for (; step < p.max_new_tokens; ++step) {
    report(step);
    const uint32_t id = lm_choose(candidates, l, p, gen);
    // The stop id is neither recorded nor fed back, and step is not advanced, so the final report
    // repeats the last fraction.
    if (id == kLmStopId) break;
    // An id without a code adds nothing to the result but is still fed to the model, so there can
    // be fewer codes than steps.
    if (auto c = tokens.id_to_code.find(id); c != tokens.id_to_code.end()) codes.push_back(c->second);
    // Both rows take the chosen id, each at its own position.
    std::vector<int64_t> ids(caches.size(), int64_t(id));
    VELKOR_TRY(id_tensor, Tensor::from_i64(Shape{int64_t(ids.size()), 1}, ids, model.device));
    VELKOR_TRY(x, model.embed(id_tensor));
    VELKOR_TRY(logits, nn::decoder_step_rows(model.decoder, caches, rotary, x, head));
    // Host logits are read where the step wrote them.
    const float* all = logits.data<float>();
    // The pointer refers to memory of this pass's logits or of downloaded, so combine must copy
    // the values into l before the pass ends.
    if (all == nullptr || !logits.is_host()) {
      downloaded = logits.to_f32_vector();
      all = downloaded.data();
    }
    // The rows lie one after the other, n values each, so the unconditional row starts at offset
    // n.
    combine(all, guided ? all + n : nullptr);
  }
  report(step);
  return codes;
}

Result<std::vector<uint32_t>> run_lm_planner(const AceStepModelFiles& files, const AudioCodeTokens& tokens,
                                             const tensor::Device& device, std::string_view caption,
                                             const AceStepMetadata& metadata, uint64_t duration_ms, uint64_t seed,
                                             const shell::ProgressCallback& progress) {
  // A code token on a text id or on the stop id would turn text into codes (or
  // stop into a code): refuse such a tokenizer.
  for (const auto& [id, code] : tokens.id_to_code)
    if (id <= kLmStopId)
      return fail("audio code {} maps to token id {} of {}, a text or stop token of the planner", code, id,
                  files.lm_tokenizer);
  // Both prompts are encoded before the weights are loaded: a tokenizer error shows up early, and
  // the memory check needs the prompt lengths.
  VELKOR_TRY(cond, encode_text_with_tokenizer_file(files.lm_tokenizer,
                                                   lm_conditional_prompt(caption, metadata, duration_ms)));
  const LmSamplingParams params = lm_sampling_params(duration_ms, seed);
  VELKOR_TRY(uncond, encode_text_with_tokenizer_file(files.lm_tokenizer, kLmUnconditionalPrompt));
  progress("loading", "lm planner config", 0.0f);
  VELKOR_TRY(config, read_qwen3_config(files.lm_config));
  // Two rows of caches for the whole run, in f32: refuse a length they cannot fit.
  {
    // A config without a head size falls back to the hidden size split over the attention heads,
    // for example 1024 / 16 = 64.
    const uint64_t head_dim =
        config.head_dim != 0 ? config.head_dim
                             : (config.num_attention_heads ? config.hidden_size / config.num_attention_heads : 0);
    VELKOR_TRY(positions, checked_add(std::max(cond.size(), uncond.size()), params.max_new_tokens, "planner length"));
    uint64_t bytes = positions;
    // The factor 16 is two rows, times keys and values, times 4 bytes per float. With 420
    // positions, 28 layers, 8 key-value heads and a head size of 64, that makes 96337920 bytes.
    for (uint64_t f : {config.num_hidden_layers, config.num_key_value_heads, head_dim, uint64_t(16)}) {
      VELKOR_TRY(b, checked_mul(bytes, f, "the planner's key-value cache size"));
      bytes = b;
    }
    VELKOR_CHECK(check_length_fits(duration_ms, bytes, "the planner's key-value caches"));
  }
  progress("loading", "lm planner weights", 0.05f);
  std::vector<uint32_t> codes;
  {
    // The inner scope destroys the model before the cached memory is released; weights still in
    // use could not be given back. The codes are moved out first.
    VELKOR_TRY(model, load_qwen3_model(config, files.lm_weights, device));
    VELKOR_TRY(c, plan_audio_codes(model, cond, uncond, tokens, params, progress));
    codes = std::move(c);
  }
  device.release_cached_memory();
  return codes;
}

}  // namespace velkor::acestep
