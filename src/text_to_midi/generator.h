// Prompt analysis and note generation of the `text-to-midi` model.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_to_midi/midi.h"
#include "text_to_midi/midi_rng.h"

namespace velkor::midi {

using ScaleTable = std::array<int8_t, 7>;
inline constexpr ScaleTable kMajorScale = {0, 2, 4, 5, 7, 9, 11};
inline constexpr ScaleTable kMinorScale = {0, 2, 3, 5, 7, 8, 10};

enum class PartKind : uint8_t { Melody, Chords, Arpeggio, Bass, Drums };

struct KeyScale {
  uint8_t root_note = 60;
  const ScaleTable* scale_table = &kMajorScale;
};

struct Instrument {
  bool drums = false;  // a drum word decided: the part is Drums, the program unused
  uint8_t program = 0;
  int8_t octave_shift = 0;
};

struct PromptAnalysis {
  float tempo_bpm = 120.0f;
  uint8_t root_note = 60;
  const ScaleTable* scale_table = &kMajorScale;
  uint8_t beats_per_bar = 4;
  double beat_factor = 1.0;
  uint8_t program = 0;
  int8_t octave_shift = 0;
  PartKind part = PartKind::Melody;
  float density = 0.45f;
};

// Only ASCII A-Z are lower-cased; every other byte passes unchanged.
std::string ascii_lowercase(std::string_view text);
// Words: maximal runs of Unicode alphabetic or numeric (Nd, Nl, No) characters.
std::vector<std::string> split_prompt_words(std::string_view lowered_prompt);
float choose_tempo_bpm(const std::vector<std::string>& words, std::optional<float> bpm);
KeyScale parse_key_scale(const std::optional<std::string>& key_scale);
Instrument choose_instrument(const std::vector<std::string>& words);
PartKind choose_part_kind(const std::vector<std::string>& words);
float choose_melody_density(const std::vector<std::string>& words);

// (beats per bar, beat factor) from the optional time-signature text.
std::pair<uint8_t, double> choose_metre(const std::optional<std::string>& time_signature);

PromptAnalysis analyze_prompt(const std::string& prompt, std::optional<float> bpm,
                              const std::optional<std::string>& key_scale,
                              const std::optional<std::string>& time_signature);

struct LengthGrid {
  double beat_length = 0.0;   // 10 ms units
  uint32_t total_length = 0;  // 10 ms units, at most 9999
  uint64_t beat_count = 0;
  uint32_t beat_step = 1;
};

LengthGrid compute_length_grid(float tempo_bpm, double beat_factor, float midi_length_seconds);

// The notes of the analysed part, in non-decreasing onset order.
std::vector<NoteTriple> generate_part_notes(const PromptAnalysis& analysis, const LengthGrid& grid,
                                            MidiRng& rng);

// Stable by onset.
void sort_note_triples(std::vector<NoteTriple>& notes);

}  // namespace velkor::midi
