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

// The words of a lower-cased prompt: maximal runs of Unicode alphabetic or
// numeric (Nd, Nl, No) characters, in prompt order, repeats kept. Found while
// iterating, as views into the text, so a prompt of any size costs nothing
// beyond its one lower-cased copy (which must outlive the words).
class PromptWords {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    std::string_view operator*() const { return text_.substr(begin_, end_ - begin_); }
    iterator& operator++() {
      find_from(end_);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return begin_ == o.begin_; }

   private:
    friend class PromptWords;
    explicit iterator(std::string_view text) : text_(text) { find_from(0); }
    void find_from(size_t pos);
    std::string_view text_;
    size_t begin_ = std::string_view::npos;  // npos: past the last word
    size_t end_ = std::string_view::npos;
  };

  explicit PromptWords(std::string_view lowered_prompt) : text_(lowered_prompt) {}
  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(); }
  bool empty() const { return begin() == end(); }

 private:
  std::string_view text_;
};

PromptWords split_prompt_words(std::string_view lowered_prompt);
float choose_tempo_bpm(const PromptWords& words, std::optional<float> bpm);
KeyScale parse_key_scale(const std::optional<std::string>& key_scale);
Instrument choose_instrument(const PromptWords& words);
PartKind choose_part_kind(const PromptWords& words);
float choose_melody_density(const PromptWords& words);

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
