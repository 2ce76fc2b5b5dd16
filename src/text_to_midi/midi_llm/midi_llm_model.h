// Internals of the MIDI-LLM path: the rank file, the vocabulary layout, model
// loading, sampling into notes. Production always uses `midi_llm_shape`; tests
// pass tiny shapes through the same functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "nn/sampling.h"
#include "tensor/device.h"
#include "text_to_midi/midi.h"
#include "text_to_midi/midi_llm/midi_llm.h"
#include "velkor_llama/tokenizer/tiktoken/llama_tokenizer.h"
#include "velkor_llama/transformer/llama_transformer.h"

namespace velkor::midi {

inline constexpr uint32_t MUSIC_TOKEN_OFFSET = 128256;
inline constexpr uint32_t MIDI_LLM_VOCAB_SIZE = 183286;
inline constexpr uint32_t PROMPT_END_ID = 183282;
inline constexpr const char* MIDI_LLM_PROMPT_PREFIX =
    "You are a world-class composer. Please compose some music according to the following description: ";

// Text ids come first (the tokenizer's base ranks and its 256 special ids), music
// ids after them up to the end of the vocabulary.
struct MidiVocabLayout {
  uint32_t music_offset = MUSIC_TOKEN_OFFSET;
  uint32_t prompt_end_id = PROMPT_END_ID;
};

struct MidiLlmShape {
  llama::TransformerConfig config;
  MidiVocabLayout vocab;
};

// The fixed Llama 3.2 1B shape with the music vocabulary.
MidiLlmShape midi_llm_shape(uint64_t max_seq_len);

// "tokenizer.model" beside tokenizer.json.
std::string rank_file_path(const std::string& tokenizer_json_path);

// The rank file to read: its path, or its lines built in memory when the directory
// cannot be written.
struct RankFile {
  std::string path;
  std::optional<std::string> contents;
};

// Writes the rank file when it is missing or older than tokenizer.json (to a
// temporary name in the same directory, renamed into place).
Result<RankFile> refresh_rank_file(const std::string& tokenizer_json_path);
// The rank lines of ids 0..127999 of a tokenizer.json.
Result<std::string> rank_file_contents(const std::string& tokenizer_json_path);

// Hugging Face Llama names to the decoder's record paths.
const std::vector<std::pair<std::string, std::string>>& midi_llm_key_rules();

struct MidiLlmModel {
  llama::LlamaTokenizer tokenizer;
  llama::Transformer transformer;
  std::vector<nn::KvCache> caches;
  nn::Rotary rotary_table;
  tensor::Device device;
  MidiVocabLayout vocab;
};

Result<MidiLlmModel> load_midi_llm(const MidiLlmOptions& options, const tensor::Device& device,
                                   const MidiLlmShape& shape);
// Only the checkpoint (tools and benchmarks that need no tokenizer).
Result<llama::Transformer> load_midi_llm_weights(const std::string& checkpoint_path,
                                                 const llama::TransformerConfig& config);

// Groups of (time, duration, note) music values; invalid groups are dropped whole
// and the grouping is never realigned.
std::vector<NoteTriple> decode_amt_triples(const std::vector<uint32_t>& values);

// The prompt ids: begin-of-text, the prefixed prompt with special tokens allowed,
// the prompt-end id.
Result<std::vector<uint32_t>> midi_llm_prompt_ids(const llama::LlamaTokenizer& tokenizer, const std::string& prompt,
                                                  const MidiVocabLayout& vocab);

// Samples max_new_tokens music ids (absolute ids) from a loaded model.
Result<std::vector<uint32_t>> sample_music_ids(MidiLlmModel& model, const std::vector<uint32_t>& prompt_ids,
                                               const MidiLlmOptions& options);

Status generate_midi_llm_with_shape(const MidiLlmOptions& options, const tensor::Device& device,
                                    const std::string& prompt, std::optional<std::pair<uint8_t, uint8_t>> time_signature,
                                    const std::string& output_path, float bpm, const MidiLlmShape& shape);

}  // namespace velkor::midi
