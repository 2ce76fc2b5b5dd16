/*
 * Runs the path from prompt text to a MIDI file. The prompt becomes token ids, the model samples
 * music ids one at a time, and the ids, less the music offset, are read in threes as notes for the
 * file writer. The key-value caches inside the model carry the context between sampling steps, so
 * the prompt must go through first and each sampled id after it, in order.
 */
#include "text_to_midi/midi_rng.h"
#include "text_to_midi/midi_llm/midi_llm_model.h"

namespace velkor::midi {

// Each position has its own value range, and subtracting the range's start gives the field. The
// values 500, 10050, 11060 give time 500, duration 50 and note 60, which is instrument 0, key 60.
std::vector<NoteTriple> decode_amt_triples(const std::vector<uint32_t>& v) {
  std::vector<NoteTriple> notes;
  // A trailing group of one or two values is dropped.
  for (size_t i = 0; i + 3 <= v.size(); i += 3) {
    const uint32_t t = v[i], d = v[i + 1], n = v[i + 2];
    if (t <= 9999 && d >= 10000 && d <= 10999 && n >= 11000 && n <= 27511)
      notes.push_back(NoteTriple{t, d - 10000, n - 11000});
  }
  return notes;
}

Result<std::vector<uint32_t>> midi_llm_prompt_ids(const llama::LlamaTokenizer& tokenizer, const std::string& prompt,
                                                  const MidiVocabLayout& vocab) {
  std::string text = std::string(MIDI_LLM_PROMPT_PREFIX) + prompt + " ";
  VELKOR_TRY(encoded, tokenizer.encode(text, true));
  std::vector<uint32_t> ids;
  ids.reserve(encoded.size() + 2);
  ids.push_back(tokenizer.bos_id);
  ids.insert(ids.end(), encoded.begin(), encoded.end());
  ids.push_back(vocab.prompt_end_id);
  return ids;
}

Result<std::vector<uint32_t>> sample_music_ids(MidiLlmModel& model, const std::vector<uint32_t>& prompt_ids,
                                               const MidiLlmOptions& options) {
  const llama::TransformerConfig& c = model.transformer.config;
  // Text ids are always masked: only the music rows of the output head are computed.
  const llama::LogitRequest music{model.vocab.music_offset, c.vocab_size, false};
  std::vector<float> logits, probs;
  VELKOR_CHECK(llama::transformer_forward(model.transformer, prompt_ids.data(), prompt_ids.size(), model.caches,
                                          model.rotary_table, music, logits));
  MidiRng rng = MidiRng::from_seed(options.seed);
  // The sampler draws through a reference to rng, so rng has to outlive it.
  nn::TopPSampler sampler([&rng] { return rng.next_f64(); }, options.top_p);
  std::vector<uint32_t> ids;  // grows as tokens arrive; nothing is sized by the request up front
  // Runs for the full token budget, with no end token to stop it early. A budget of 0 returns no
  // ids.
  for (uint64_t step = 0; step < options.max_new_tokens; ++step) {
    nn::softmax_with_temperature(logits.data(), logits.size(), options.temperature, probs);
    VELKOR_TRY(index, sampler.sample(probs.data(), probs.size()));
    // The logits start at the music offset, so the sampled index is relative to it: index 5 with
    // offset 128256 is id 128261.
    const uint32_t id = model.vocab.music_offset + index;
    ids.push_back(id);
    if (step + 1 == options.max_new_tokens) break;  // the last token's logits are never read
    // Only the new id is fed in; the caches already hold what came before.
    VELKOR_CHECK(llama::transformer_forward(model.transformer, &id, 1, model.caches, model.rotary_table, music, logits));
  }
  return ids;
}

Status generate_midi_llm_with_shape(const MidiLlmOptions& options, const tensor::Device& device,
                                    const std::string& prompt, std::optional<std::pair<uint8_t, uint8_t>> time_signature,
                                    const std::string& output_path, float bpm, const MidiLlmShape& shape) {
  std::vector<uint32_t> ids;
  uint32_t music_offset;
  {
    VELKOR_TRY(model, load_midi_llm(options, device, shape));
    VELKOR_TRY(prompt_ids, midi_llm_prompt_ids(model.tokenizer, prompt, model.vocab));
    VELKOR_TRY(sampled, sample_music_ids(model, prompt_ids, options));
    ids = std::move(sampled);
    // Copied out because the model is gone by the time the ids are converted.
    music_offset = model.vocab.music_offset;
  }  // the model is released before the file is written
  std::vector<uint32_t> values(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) values[i] = ids[i] >= music_offset ? ids[i] - music_offset : 0;
  std::vector<NoteTriple> notes = decode_amt_triples(values);
  Status st = write_midi_file(output_path, notes, bpm, time_signature);
  if (!st) return fail(std::move(st).error().context("failed to write generated MIDI file"));
  return ok();
}

}  // namespace velkor::midi
