/*
 * Checks how a free-text prompt becomes musical settings, one table per step: words, tempo, key,
 * metre, and finally part, program, octave shift and density. The tempo and word tables go through
 * small helpers that lower-case the prompt before splitting it, as those functions expect; the
 * part table calls analyze_prompt, which takes the raw prompt. One test combines all settings in a
 * single call, and the last one bounds the memory that a very large prompt may use.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "text_to_midi/generator.h"

namespace velkor::midi {
namespace {

// Copies the words into strings of their own while the lowered text is still alive, so the result
// does not depend on that local.
std::vector<std::string> words_of(const std::string& prompt) {
  const std::string lowered = ascii_lowercase(prompt);
  std::vector<std::string> out;
  for (std::string_view w : split_prompt_words(lowered)) out.emplace_back(w);
  return out;
}

// Keeps the lowered text in a named local, so that it outlives the split words for the whole call.
float tempo_of(const std::string& prompt, std::optional<float> bpm) {
  const std::string lowered = ascii_lowercase(prompt);
  return choose_tempo_bpm(split_prompt_words(lowered), bpm);
}

TEST(PromptWords, Splitting) {
  struct Case {
    std::string prompt;
    std::vector<std::string> words;
  };
  // Some literals are cut in two because a hex escape takes in every hex digit that follows:
  // without the cut, the b after \x80 and the d after \xFF would become part of the escape.
  const Case cases[] = {
      {"", {}},
      {" ,;-- ", {}},
      {"slow, dreamy  piano", {"slow", "dreamy", "piano"}},
      {"120bpm", {"120bpm"}},
      {"4/4", {"4", "4"}},
      {"92.5 bpm", {"92", "5", "bpm"}},
      {"PIANO", {"piano"}},
      {"\xC3\x89PIANO", {"\xC3\x89piano"}},                     // É is not lower-cased
      {"caf\xC3\xA9\xE2\x80\x94jazz", {"caf\xC3\xA9", "jazz"}},  // em dash separates
      {"x\xC2\xB2y \xE2\x85\xA2", {"x\xC2\xB2y", "\xE2\x85\xA2"}},  // No and Nl are word characters
      {"\xD9\xA3\xD9\xA0 bpm", {"\xD9\xA3\xD9\xA0", "bpm"}},      // Arabic-Indic digits (Nd)
      {"a\xE3\x80\x80" "b", {"a", "b"}},                            // ideographic space
      {"piano\xFF" "drums", {"piano", "drums"}},                    // an ill-formed byte separates
  };
  for (const Case& c : cases) EXPECT_EQ(words_of(c.prompt), c.words) << c.prompt;
}

// An explicit tempo wins, then the first readable number directly before the word "bpm", then a
// mood word, then 120. Results are clamped to 20..400.
TEST(PromptTempo, Rules) {
  struct Case {
    std::string prompt;
    std::optional<float> bpm;
    float tempo;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // "92.5 bpm" splits into 92, 5 and bpm, so the number read is 5, raised to 20. "120bpm slow" has
  // no separate word bpm, so slow decides and gives 70. "1e bpm" is not read as 1, while 1e50 is
  // beyond the range of float and ends at 400. A nan before bpm is passed over, and the search
  // goes on to a later pair. In both rows with two mood words the first one decides.
  const Case cases[] = {
      {"", std::nullopt, 120},
      {"", 95.5f, 95.5f},
      {"fast", 10.0f, 20},
      {"fast", 1000.0f, 400},
      {"fast", nan, 140},  // a not-a-number tempo counts as absent
      {"Fast piano at 90 bpm", std::nullopt, 90},
      {"10 bpm", std::nullopt, 20},
      {"1000 bpm", std::nullopt, 400},
      {"120bpm", std::nullopt, 120},
      {"120bpm slow", std::nullopt, 70},
      {"92.5 bpm", std::nullopt, 20},
      {"bpm 100", std::nullopt, 120},
      {"x bpm 90 bpm", std::nullopt, 90},
      {"1e2 bpm", std::nullopt, 100},
      {"1e bpm calm", std::nullopt, 70},
      {"e5 bpm", std::nullopt, 120},
      {"1e50 bpm", std::nullopt, 400},
      {"inf bpm", std::nullopt, 400},
      {"INFINITY bpm", std::nullopt, 400},
      {"nan bpm", std::nullopt, 120},
      {"NaN bpm upbeat", std::nullopt, 140},
      {"nan bpm 75 bpm", std::nullopt, 75},
      {"\xD9\xA3\xD9\xA0 bpm", std::nullopt, 120},  // only ASCII digits read
      {"0150 bpm", std::nullopt, 150},
      {"moderate then fast", std::nullopt, 110},
      {"energetic", std::nullopt, 140},
      {"driving relaxing", std::nullopt, 140},
      {"ambient", std::nullopt, 70},
      {"medium", std::nullopt, 110},
      {"unknown words", std::nullopt, 120},
  };
  for (const Case& c : cases) {
    float t = tempo_of(c.prompt, c.bpm);
    EXPECT_EQ(t, c.tempo) << c.prompt;
  }
}

TEST(PromptKey, Parsing) {
  struct Case {
    std::optional<std::string> text;
    uint8_t root;
    bool minor;
  };
  // Roots lie in 60..71, and whatever cannot be parsed falls back to 60 with the major scale.
  // Accidentals wrap inside that octave: Cb is 71 rather than 59, and B# is 60 rather than 72. The
  // note letter and the scale word ignore case, but the flat sign must be a small b, so "DB major"
  // is rejected. Only one accidental is accepted.
  const Case cases[] = {
      {std::nullopt, 60, false},
      {"D", 60, false},
      {"H major", 60, false},
      {"D dorian", 60, false},
      {"DB major", 60, false},
      {"Db Major", 61, false},
      {"f# MINOR", 66, true},
      {"E\xE2\x99\xAD major", 63, false},
      {"Cb major", 71, false},
      {"B# major", 60, false},
      {"Bb minor", 70, true},
      {"A min", 69, true},
      {"g maj", 67, false},
      {"Fsharp minor", 66, true},
      {"Eflat major", 63, false},
      {"Cnatural minor", 60, true},
      {"C## major", 60, false},
      {"X minor", 60, false},          // a bad note keeps the major table too
      {"E\tminor\nextra", 64, true},    // tab and line feed are white space
      {"A\xE3\x80\x80minor", 69, true},  // so is the ideographic space
      {"\xC3\x89 major", 60, false},
  };
  for (const Case& c : cases) {
    KeyScale k = parse_key_scale(c.text);
    EXPECT_EQ(k.root_note, c.root) << c.text.value_or("<none>");
    // Compares addresses: the result must point at one of the two shared tables, not at a copy
    // with equal contents.
    EXPECT_EQ(k.scale_table, c.minor ? &kMinorScale : &kMajorScale) << c.text.value_or("<none>");
  }
}

TEST(PromptMetre, BeatsAndFactor) {
  struct Case {
    std::optional<std::string> text;
    uint8_t beats;
    double factor;
  };
  // The factor is 0.5 for a denominator of 8 and 2.0 for 2; with 16 and 1 it stays 1.0 while the
  // beats are kept. Beats must fit in 1..255, so 256/4 falls back to 4 beats and factor 1.0, as do
  // a zero on either side, a minus sign, and a missing or extra part. Spaces and plus signs are
  // accepted.
  const Case cases[] = {
      {std::nullopt, 4, 1.0}, {"6/8", 6, 0.5}, {"2/2", 2, 2.0},  {"7/16", 7, 1.0}, {"0/4", 4, 1.0},
      {"3/0", 4, 1.0},        {"3/4", 3, 1.0}, {" 5 / 4 ", 5, 1.0}, {"+3/+8", 3, 0.5}, {"256/4", 4, 1.0},
      {"3", 4, 1.0},          {"3/4/4", 4, 1.0}, {"-3/4", 4, 1.0}, {"12/1", 12, 1.0},
  };
  for (const Case& c : cases) {
    auto [beats, factor] = choose_metre(c.text);
    EXPECT_EQ(beats, c.beats) << c.text.value_or("<none>");
    EXPECT_EQ(factor, c.factor) << c.text.value_or("<none>");
  }
}

TEST(PromptInstrument, PartAndDensity) {
  struct Case {
    std::string prompt;
    PartKind part;
    uint8_t program;
    int8_t shift;
    float density;  // only for melodies
  };
  // Part and program are chosen separately, so "guitar bass" is a bass part on program 24.
  // Precedence, not word order, settles the part: arpeggio beats drums, drums beat piano, and lead
  // beats bass. Density works the same way, as dense beats an earlier sparse: 0.7 for busy words,
  // 0.25 for sparse ones, otherwise 0.45.
  const Case cases[] = {
      {"", PartKind::Melody, 0, 0, 0.45f},
      {"piano drums", PartKind::Drums, 0, 0, 0},
      {"drums piano", PartKind::Drums, 0, 0, 0},
      {"piano arpeggio drums", PartKind::Arpeggio, 0, 0, 0},
      {"Violin and drums", PartKind::Drums, 48, 0, 0},
      {"a calm bassline", PartKind::Bass, 32, -2, 0},
      {"bass", PartKind::Bass, 32, -2, 0},
      {"organ chords", PartKind::Chords, 16, 0, 0},
      {"acoustic harmony", PartKind::Chords, 24, -1, 0},
      {"distortion arp", PartKind::Arpeggio, 30, -1, 0},
      {"trumpet solo fast", PartKind::Melody, 56, 0, 0.7f},
      {"saxophone melody sparse", PartKind::Melody, 65, 0, 0.25f},
      {"sparse but dense flute", PartKind::Melody, 73, 0, 0.7f},
      {"minimal pad", PartKind::Melody, 80, 0, 0.25f},
      {"synth lead bass", PartKind::Melody, 80, 0, 0.45f},
      {"guitar bass", PartKind::Bass, 24, -1, 0},
      {"strings percussion", PartKind::Drums, 48, 0, 0},
      {"busy keyboard", PartKind::Melody, 0, 0, 0.7f},
      {"Fast piano at 90 bpm", PartKind::Melody, 0, 0, 0.7f},  // the tempo comes from the pair
      {"electric", PartKind::Melody, 30, -1, 0.45f},
      {"wind", PartKind::Melody, 73, 0, 0.45f},
      {"cello chord", PartKind::Chords, 48, 0, 0},
      {"brass trombone", PartKind::Melody, 56, 0, 0.45f},
      {"sax", PartKind::Melody, 65, 0, 0.45f},
      {"pianos", PartKind::Melody, 0, 0, 0.45f},  // words match exactly
  };
  for (const Case& c : cases) {
    PromptAnalysis a = analyze_prompt(c.prompt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(a.part, c.part) << c.prompt;
    // Program and shift are not compared for drums, nor density for parts other than melody, so
    // those columns have no effect in such rows.
    if (c.part != PartKind::Drums) {
      EXPECT_EQ(a.program, c.program) << c.prompt;
      EXPECT_EQ(a.octave_shift, c.shift) << c.prompt;
    }
    if (c.part == PartKind::Melody) {
      EXPECT_EQ(a.density, c.density) << c.prompt;
    }
  }
}

// No tempo is passed, so 70 has to come from the word calm, while key and metre come from their
// own arguments.
TEST(PromptAnalysisRecord, CalmBasslineAtSeventy) {
  PromptAnalysis a = analyze_prompt("a calm bassline", std::nullopt, std::string("A minor"), std::string("6/8"));
  EXPECT_EQ(a.tempo_bpm, 70.0f);
  EXPECT_EQ(a.root_note, 69);
  EXPECT_EQ(a.scale_table, &kMinorScale);
  EXPECT_EQ(a.beats_per_bar, 6);
  EXPECT_EQ(a.beat_factor, 0.5);
  EXPECT_EQ(a.part, PartKind::Bass);
  EXPECT_EQ(a.program, 32);
  EXPECT_EQ(a.octave_shift, -2);
}

// A prompt of many short words is analysed in memory of the order of the prompt
// itself, not of one string per word (which costs about 16 times as much here).
TEST(PromptWords, LargePromptAnalysisStaysNearItsSize) {
  // 16 MiB of "A " make 8388608 words. At 32 bytes for each string object that would take 256 MiB,
  // against the 32 MiB allowed below.
  constexpr size_t kSize = size_t{16} << 20;
  // The peak memory of a process never goes down, so it is measured in a child, where other tests
  // don't add to it between the two readings.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string prompt;
    prompt.reserve(kSize);
    while (prompt.size() + 2 <= kSize) prompt += "A ";
    // The only tempo stands at the very end, so a result of 90 shows that the whole prompt was
    // examined.
    prompt += "90 bpm";
    auto max_rss = [] {
      struct rusage ru {};
      ::getrusage(RUSAGE_SELF, &ru);
      // Linux reports ru_maxrss in kilobytes.
      return size_t(ru.ru_maxrss) * 1024;
    };
    const size_t before = max_rss();
    PromptAnalysis a = analyze_prompt(prompt, std::nullopt, std::nullopt, std::nullopt);
    const size_t grown = max_rss() - before;
    if (a.tempo_bpm != 90.0f) ::_exit(2);
    ::_exit(grown <= 2 * kSize ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: grew beyond twice the prompt's size, 2: wrong tempo";
}

}  // namespace
}  // namespace velkor::midi
