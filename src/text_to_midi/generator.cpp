/*
 * Turns a text prompt with optional tempo, key and metre into a list of timed notes.
 * analyze_prompt lower-cases the prompt and scans its words against small tables to settle tempo,
 * instrument, part and density. compute_length_grid then turns the tempo, the beat factor and a
 * length in seconds into steps of 10 ms units, and generate_part_notes walks that grid and emits
 * notes. A key or metre that is missing or unreadable falls back to C major or four beats instead
 * of failing. Melody and bass draw from the passed random generator, so the order of the draws is
 * part of the result.
 */
#include "text_to_midi/generator.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/utf8.h"
#include "shell/text.h"
#include "shell/validate.h"

namespace velkor::midi {

namespace {

// Decodes one code point; an ill-formed sequence gives a negative value and moves on
// past its maximal ill-formed subpart.
int32_t next_code_point(std::string_view s, size_t& i) {
  // Needs i inside the text. ASCII takes this short path, without the general decoder.
  if (static_cast<unsigned char>(s[i]) < 0x80) return static_cast<unsigned char>(s[i++]);
  char32_t c = 0;
  long n = unicode::classify_utf8(s, i, &c);
  // The sign only marks an ill-formed sequence and the size is the bytes to pass: -2 moves i on by
  // 2 and returns -1. The loops in find_from rely on i advancing here.
  i += static_cast<size_t>(n < 0 ? -n : n);
  return n < 0 ? -1 : static_cast<int32_t>(c);
}

bool is_word_char(int32_t c) {
  // Ill-formed bytes count as separators, so they split words and never become part of one.
  if (c < 0) return false;
  // ASCII: the letters are its only alphabetic characters, the digits its only numbers.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Letters of any script count, and so do numbers outside the decimal digits, such as a
  // superscript two.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Infinity becomes 400 and zero becomes 20. NaN would come out as 20, so choose_tempo_bpm filters
// it out beforehand.
float clamp_bpm(float v) { return std::min(400.0f, std::max(20.0f, v)); }

// A word as a 32-bit float under the usual decimal grammar. Words hold no sign or point
// (those split words), so that is digits with an optional exponent, or inf/infinity/nan.
std::optional<float> read_float_word(std::string_view w) {
  auto is_ascii_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (w == "inf" || w == "infinity") return std::numeric_limits<float>::infinity();
  if (w == "nan") return std::numeric_limits<float>::quiet_NaN();
  size_t i = 0;
  while (i < w.size() && is_ascii_digit(w[i])) ++i;
  if (i == 0) return std::nullopt;
  if (i < w.size()) {
    // An exponent needs digits up to the end of the word: 1e2 is 100, while 12e and 1e2x are not
    // numbers. strtof alone would accept both by reading just their front part.
    if (w[i] != 'e') return std::nullopt;
    size_t j = i + 1;
    if (j == w.size()) return std::nullopt;
    for (; j < w.size(); ++j)
      if (!is_ascii_digit(w[j])) return std::nullopt;
  }
  // The view is not null-terminated, and strtof would read on into the rest of the prompt, so the
  // word is copied.
  std::string s(w);
  return std::strtof(s.c_str(), nullptr);  // correctly rounded; overflow gives infinity
}

bool contains_any(const PromptWords& words, std::initializer_list<std::string_view> set) {
  for (std::string_view w : words)
    for (std::string_view s : set)
      if (w == s) return true;
  return false;
}

// The earliest word of the prompt wins, not the earliest table row: "slow fast" finds slow. Whole
// words are compared, so a longer word that contains an entry does not match.
template <typename T, size_t N>
std::optional<T> first_match(const PromptWords& words, const std::pair<std::string_view, T> (&table)[N]) {
  for (std::string_view w : words)
    for (const auto& [word, value] : table)
      if (w == word) return value;
  return std::nullopt;
}


uint8_t clamp_pitch(int32_t p) { return uint8_t(std::clamp(p, 0, 127)); }

// Stops at the 32-bit maximum. A wrapped product could become a tiny step and crowd the piece with
// notes.
uint32_t saturating_mul(uint32_t a, uint32_t b) {
  uint64_t m = uint64_t(a) * b;
  return m > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(m);
}

// Onset of step b, or nothing once it overflows or reaches the end of the piece.
std::optional<uint32_t> onset(uint64_t b, uint32_t step, uint32_t total_length) {
  // Bounding b first keeps the product of two 32-bit values within 64 bits. With step 50 and
  // length 1000, b 19 gives 950, while b 20 lands on the end and gives nothing.
  if (b > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  uint64_t t = b * uint64_t(step);
  if (t > std::numeric_limits<uint32_t>::max() || t >= total_length) return std::nullopt;
  return uint32_t(t);
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 0x20);
  return out;
}

// Finds the next word at or after pos as a half-open byte range. In "slow, 90 bpm" the successive
// ranges are 0 to 4, 6 to 8 and 9 to 12.
void PromptWords::iterator::find_from(size_t pos) {
  // Skip separators, then take the run of word characters.
  size_t i = pos;
  while (i < text_.size()) {
    // Decoding moves i past the character, so the word's start has to be saved first.
    size_t here = i;
    if (is_word_char(next_code_point(text_, i))) {
      begin_ = here;
      end_ = i;
      while (end_ < text_.size()) {
        // Decodes on a trial position, and end_ follows only if the character belongs to the word.
        size_t next = end_;
        if (!is_word_char(next_code_point(text_, next))) break;
        end_ = next;
      }
      return;
    }
  }
  // These are the values of a default iterator, so the result now equals end(). Advancing it
  // further leaves it there.
  begin_ = end_ = std::string_view::npos;
}

PromptWords split_prompt_words(std::string_view lowered_prompt) { return PromptWords(lowered_prompt); }

// Sources are tried in order: the given bpm, a number right before the word "bpm", a tempo word,
// then 120. "fast 90 bpm" therefore gives 90. A given NaN counts as not given.
float choose_tempo_bpm(const PromptWords& words, std::optional<float> bpm) {
  if (bpm && !std::isnan(*bpm)) return clamp_bpm(*bpm);
  if (words.empty()) return 120.0f;
  std::optional<std::string_view> previous;
  for (std::string_view w : words) {
    // A prompt that opens with "bpm" has no previous word to read. "90bpm" is a single word and
    // does not match here.
    if (w == "bpm" && previous) {
      std::optional<float> v = read_float_word(*previous);
      // "nan bpm" names no tempo: passed over like any word that is not a number.
      if (v && !std::isnan(*v)) return clamp_bpm(*v);
    }
    previous = w;
  }
  static constexpr std::pair<std::string_view, float> kTempoWords[] = {
      {"fast", 140.0f},     {"upbeat", 140.0f},   {"driving", 140.0f}, {"energetic", 140.0f},
      {"slow", 70.0f},      {"calm", 70.0f},      {"ambient", 70.0f},  {"relaxing", 70.0f},
      {"medium", 110.0f},   {"moderate", 110.0f},
  };
  return first_match(words, kTempoWords).value_or(120.0f);
}

// All or nothing: "F# minor" gives root 66 with the minor scale, but "H minor" gives the full
// default, C major, and not C minor. Pieces after the second are ignored.
KeyScale parse_key_scale(const std::optional<std::string>& key_scale) {
  KeyScale result;
  if (!key_scale) return result;
  std::vector<std::string_view> pieces = shell::split_white_space(*key_scale);
  if (pieces.size() < 2) return result;
  std::string mode = ascii_lowercase(pieces[1]);
  const ScaleTable* table;
  if (mode == "major" || mode == "maj") table = &kMajorScale;
  else if (mode == "minor" || mode == "min") table = &kMinorScale;
  else return result;

  std::string_view note = pieces[0];
  int semitone;
  // Reading the first byte relies on the split never yielding an empty piece.
  switch (note[0]) {
    case 'C': case 'c': semitone = 0; break;
    case 'D': case 'd': semitone = 2; break;
    case 'E': case 'e': semitone = 4; break;
    case 'F': case 'f': semitone = 5; break;
    case 'G': case 'g': semitone = 7; break;
    case 'A': case 'a': semitone = 9; break;
    case 'B': case 'b': semitone = 11; break;
    default: return result;
  }
  // The whole rest of the piece must be an accidental. It is compared as written, so "Fsharp"
  // works and "FSharp" gives the default.
  std::string_view accidental_text = note.substr(1);
  int accidental;
  if (accidental_text.empty() || accidental_text == "natural") accidental = 0;
  else if (accidental_text == "#" || accidental_text == "sharp") accidental = 1;
  else if (accidental_text == "b" || accidental_text == "flat" || accidental_text == "\u266D") accidental = -1;
  else return result;

  // The second modulo brings negatives back into range: C flat is -1 and becomes 11, root 71,
  // while B sharp is 12 and becomes 0, root 60. The root thus stays within 60 to 71.
  int pc = ((semitone + accidental) % 12 + 12) % 12;
  result.root_note = uint8_t(60 + pc);
  result.scale_table = table;
  return result;
}

// The factor is the length of a beat relative to a quarter note: 6/8 gives 6 beats of 0.5 and 2/2
// gives 2 beats of 2.0. Other accepted denominators count as 1.0.
std::pair<uint8_t, double> choose_metre(const std::optional<std::string>& time_signature) {
  if (!time_signature) return {4, 1.0};
  std::optional<TimeSignature> ts = shell::parse_time_signature(*time_signature);
  if (!ts) return {4, 1.0};
  double factor = ts->second == 8 ? 0.5 : ts->second == 2 ? 2.0 : 1.0;
  return {ts->first, factor};
}

// Word order decides when several instruments are named: "electric guitar" takes program 30,
// "guitar electric" takes 24. Table entries hold the drum flag, the program and the octave shift.
Instrument choose_instrument(const PromptWords& words) {
  static constexpr std::pair<std::string_view, Instrument> kInstruments[] = {
      {"piano", {false, 0, 0}},       {"keyboard", {false, 0, 0}},   {"organ", {false, 16, 0}},
      {"guitar", {false, 24, -1}},    {"acoustic", {false, 24, -1}}, {"electric", {false, 30, -1}},
      {"distortion", {false, 30, -1}}, {"bass", {false, 32, -2}},    {"bassline", {false, 32, -2}},
      {"cello", {false, 48, 0}},      {"violin", {false, 48, 0}},    {"strings", {false, 48, 0}},
      {"brass", {false, 56, 0}},      {"trumpet", {false, 56, 0}},   {"trombone", {false, 56, 0}},
      {"sax", {false, 65, 0}},        {"saxophone", {false, 65, 0}}, {"wind", {false, 73, 0}},
      {"flute", {false, 73, 0}},      {"pad", {false, 80, 0}},       {"lead", {false, 80, 0}},
      {"synth", {false, 80, 0}},      {"drum", {true, 0, 0}},        {"drums", {true, 0, 0}},
      {"percussion", {true, 0, 0}},
  };
  return first_match(words, kInstruments).value_or(Instrument{});
}

// Some words also stand in the instrument table, so "bass" alone sets both the low program and the
// bass part.
PartKind choose_part_kind(const PromptWords& words) {
  static constexpr std::pair<std::string_view, PartKind> kParts[] = {
      {"arp", PartKind::Arpeggio},   {"arpeggio", PartKind::Arpeggio}, {"chord", PartKind::Chords},
      {"chords", PartKind::Chords},  {"harmony", PartKind::Chords},    {"bass", PartKind::Bass},
      {"bassline", PartKind::Bass},  {"drum", PartKind::Drums},        {"drums", PartKind::Drums},
      {"percussion", PartKind::Drums}, {"lead", PartKind::Melody},     {"solo", PartKind::Melody},
      {"melody", PartKind::Melody},
  };
  return first_match(words, kParts).value_or(PartKind::Melody);
}

float choose_melody_density(const PromptWords& words) {
  // Unlike the tables, word order does not matter here: the busy group is tested first, so "sparse
  // busy" gives 0.7.
  if (contains_any(words, {"busy", "fast", "dense"})) return 0.7f;
  if (contains_any(words, {"sparse", "minimal"})) return 0.25f;
  return 0.45f;
}

PromptAnalysis analyze_prompt(const std::string& prompt, std::optional<float> bpm,
                              const std::optional<std::string>& key_scale,
                              const std::optional<std::string>& time_signature) {
  PromptAnalysis a;
  // The words are views into this string, so it needs a name and must be declared before them.
  // Nothing in the returned analysis points into it.
  const std::string lowered = ascii_lowercase(prompt);
  const PromptWords words = split_prompt_words(lowered);
  a.tempo_bpm = choose_tempo_bpm(words, bpm);
  KeyScale key = parse_key_scale(key_scale);
  a.root_note = key.root_note;
  a.scale_table = key.scale_table;
  std::tie(a.beats_per_bar, a.beat_factor) = choose_metre(time_signature);
  Instrument instrument = choose_instrument(words);
  // Holds only when a drum word is the first instrument word. "piano drums" picks piano here, and
  // choose_part_kind then still makes the part Drums.
  if (instrument.drums) {
    a.part = PartKind::Drums;
  } else {
    a.program = instrument.program;
    a.octave_shift = instrument.octave_shift;
    a.part = choose_part_kind(words);
  }
  if (a.part == PartKind::Melody) a.density = choose_melody_density(words);
  return a;
}

// Example: 120 bpm, factor 1 and 10 seconds give a beat length of 50, a total of 1000, 20 beats
// and a step of 50.
LengthGrid compute_length_grid(float tempo_bpm, double beat_factor, float midi_length_seconds) {
  LengthGrid g;
  g.beat_length = (60.0 / double(tempo_bpm)) * beat_factor * 100.0;
  float units = std::round(midi_length_seconds * 100.0f);
  uint32_t total = 0;
  // NaN and negative lengths fail the test and leave 0. Casting a float of 2^32 or more to 32 bits
  // is undefined, hence the bound before the cast.
  if (units > 0.0f) total = units >= 4294967296.0f ? std::numeric_limits<uint32_t>::max() : uint32_t(units);
  g.total_length = std::min<uint32_t>(total, 9999);
  // std::max would hand a NaN in its first argument straight back, so NaN is tested separately.
  // The floor of 1 rules out division by zero.
  double divisor = std::isnan(g.beat_length) ? 1.0 : std::max(g.beat_length, 1.0);
  double count = std::floor(double(g.total_length) / divisor);
  g.beat_count = count > 0.0 ? (count >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                                : uint64_t(count))
                             : 0;
  // beat_count uses the exact beat length but the step is rounded, so the two can drift apart. At
  // 110 bpm and length 9999 there are 183 beats of step 55, and the last would start at 182 * 55 =
  // 10010. onset() cuts it off.
  double step = std::round(g.beat_length);
  if (std::isnan(step) || step < 1.0) g.beat_step = 1;
  else if (step >= 4294967295.0) g.beat_step = std::numeric_limits<uint32_t>::max();
  else g.beat_step = uint32_t(step);
  return g;
}

std::vector<NoteTriple> generate_part_notes(const PromptAnalysis& a, const LengthGrid& g,
                                            MidiRng& rng) {
  std::vector<NoteTriple> notes;
  const ScaleTable& scale = *a.scale_table;
  const int32_t base = int32_t(a.octave_shift) * 12 + int32_t(a.root_note);
  const uint32_t program_code = uint32_t(a.program) * 128;
  // Guards the division and the remainder by beats per bar below.
  const uint32_t n_per_bar = a.beats_per_bar == 0 ? 1 : a.beats_per_bar;
  // Packs program and pitch into one number: program 32 with pitch 40 is 32 * 128 + 40 = 4136.
  // Clamping the pitch keeps it from spilling into the program part.
  auto melodic = [&](int32_t pitch) { return uint32_t(clamp_pitch(pitch)) + program_code; };

  switch (a.part) {
    case PartKind::Melody:
      for (uint64_t b = 0; b < g.beat_count; ++b) {
        auto t = onset(b, g.beat_step, g.total_length);
        if (!t) break;
        float u = rng.next_f32();
        // A rest uses one draw and a note uses four. Adding, dropping or reordering draws changes
        // all later notes for the same generator state.
        if (u > a.density) continue;
        uint32_t degree = rng.next_below(7);
        bool up = rng.next_bool();
        uint32_t len = rng.next_below(3);
        // With octave shift -2, root 60 and up drawn, this is (-2 + 1) * 12 + 60 = 48 plus the
        // scale step.
        int32_t pitch = (int32_t(a.octave_shift) + (up ? 1 : 0)) * 12 + int32_t(a.root_note) +
                        scale[degree];
        uint32_t duration = uint32_t(std::min<uint64_t>(uint64_t(len + 1) * g.beat_step, 999));
        notes.push_back({*t, duration, melodic(pitch)});
      }
      break;
    case PartKind::Chords: {
      uint32_t chord_step = saturating_mul(g.beat_step, n_per_bar);
      // Leftover beats get no chord: 22 beats in fours make 5 bars. A piece shorter than one bar
      // still gets a chord, unless its length is 0 and onset() refuses it.
      uint64_t bars = std::max<uint64_t>(g.beat_count / n_per_bar, 1);
      uint32_t duration = std::min<uint32_t>(chord_step, 999);
      // The cap only limits the memory taken up front when beat_count is huge. The vector can
      // still grow past it.
      notes.reserve(size_t(std::min<uint64_t>(bars, 10000)) * 3);
      for (uint64_t k = 0; k < bars; ++k) {
        auto t = onset(k, chord_step, g.total_length);
        if (!t) break;
        // Root, third and fifth of the scale: root 60 in major gives 60, 64 and 67.
        for (int degree : {0, 2, 4}) notes.push_back({*t, duration, melodic(base + scale[degree])});
      }
      break;
    }
    case PartKind::Arpeggio: {
      static constexpr int kPattern[4] = {0, 2, 4, 7};
      // Each note lasts two steps and so sounds on into the next one.
      uint32_t duration = saturating_mul(g.beat_step, 2);
      for (uint64_t b = 0; b < g.beat_count; ++b) {
        auto t = onset(b, g.beat_step, g.total_length);
        if (!t) break;
        int degree = kPattern[b % 4] % 7;
        notes.push_back({*t, duration, melodic(base + scale[degree])});
      }
      break;
    }
    case PartKind::Bass: {
      uint32_t bar_duration = std::min<uint32_t>(saturating_mul(g.beat_step, 2), 999);
      uint32_t beat_duration = std::min<uint32_t>(g.beat_step, 999);
      for (uint64_t b = 0; b < g.beat_count; ++b) {
        auto t = onset(b, g.beat_step, g.total_length);
        if (!t) break;
        // The first beat of a bar takes the root for two steps without a draw. Other beats draw
        // once, and a second time for the degree only if they play.
        if (b % n_per_bar == 0) {
          notes.push_back({*t, bar_duration, melodic(base + scale[0])});
          continue;
        }
        float u = rng.next_f32();
        if (u >= 0.25f) continue;
        uint32_t degree = rng.next_below(7);
        notes.push_back({*t, beat_duration, melodic(base + scale[degree])});
      }
      break;
    }
    case PartKind::Drums: {
      // A quarter of a step, so 50 gives 12. Steps below 4 would give 0, which the floor raises to
      // 1.
      uint32_t duration = std::max<uint32_t>(g.beat_step / 4, 1);
      for (uint64_t b = 0; b < g.beat_count; ++b) {
        auto t = onset(b, g.beat_step, g.total_length);
        if (!t) break;
        // The keys run 36, 42, 38, 42 and repeat every four beats, whatever the metre.
        uint32_t key = b % 4 == 0 ? 36 : b % 4 == 2 ? 38 : 42;
        // Drum codes start at 16384, just above program 127 with pitch 127, which is 127 * 128 +
        // 127 = 16383. The two ranges cannot collide.
        notes.push_back({*t, duration, 128u * 128u + key});
      }
      break;
    }
  }
  return notes;
}

void sort_note_triples(std::vector<NoteTriple>& notes) {
  // Chord notes share one onset, so an unstable sort could shuffle them.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const NoteTriple& x, const NoteTriple& y) { return x.time < y.time; });
}

}  // namespace velkor::midi
