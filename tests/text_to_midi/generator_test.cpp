/*
 * Checks the generator from its timing grid up to the finished MIDI file. Most part tests go
 * through notes_for, which turns a prompt into an analysis, the analysis and a length into a grid,
 * and these with a seeded random stream into sorted notes. Times and durations are in hundredths
 * of a second, and a note value packs program * 128 + key. The melody test replays committed
 * random words to pin the order of draws, so a changed draw breaks it even if the music still
 * sounds plausible. The last tests write real files, read them back through mido and check errors
 * and the empty piece.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "chacha12_known_answers.h"
#include "midi_test_util.h"
#include "text_to_midi/generator.h"
#include "text_to_midi/text_to_midi.h"

namespace velkor::midi {
namespace {

std::vector<NoteTriple> notes_for(const std::string& prompt, float seconds, uint64_t seed = 0,
                                  std::optional<std::string> key = std::nullopt,
                                  std::optional<std::string> ts = std::nullopt,
                                  std::optional<float> bpm = std::nullopt) {
  // The order of the optional arguments differs here: analyze_prompt takes the tempo first, while
  // notes_for takes it last.
  PromptAnalysis a = analyze_prompt(prompt, bpm, key, ts);
  LengthGrid g = compute_length_grid(a.tempo_bpm, a.beat_factor, seconds);
  MidiRng rng = MidiRng::from_seed(seed);
  auto notes = generate_part_notes(a, g, rng);
  // Sorting by time lets the tests address notes by index, such as notes[3] for the start of the
  // second chord.
  sort_note_triples(notes);
  return notes;
}

TEST(LengthGrid, Examples) {
  // At 120 bpm a beat lasts 0.5 s, or 50 units; 10 s are 1000 units, which hold 20 beats.
  LengthGrid g = compute_length_grid(120.0f, 1.0, 10.0f);
  EXPECT_EQ(g.beat_length, 50.0);
  EXPECT_EQ(g.beat_step, 50u);
  EXPECT_EQ(g.total_length, 1000u);
  EXPECT_EQ(g.beat_count, 20u);
  // 6000 / 100 = 60 units for a quarter note, halved by the beat factor.
  EXPECT_EQ(compute_length_grid(100.0f, 0.5, 1.0f).beat_length, 30.0);
  // 0.4 s is 40 units, less than one beat of 50, and a started beat does not count.
  EXPECT_EQ(compute_length_grid(120.0f, 1.0, 0.4f).beat_count, 0u);
  EXPECT_EQ(compute_length_grid(120.0f, 1.0, 0.0f).total_length, 0u);
  EXPECT_EQ(compute_length_grid(120.0f, 1.0, -3.0f).total_length, 0u);
  // NaN must end up as zero length, like zero and negative input, instead of reaching an integer
  // conversion.
  EXPECT_EQ(compute_length_grid(120.0f, 1.0, std::numeric_limits<float>::quiet_NaN()).total_length, 0u);
  EXPECT_EQ(compute_length_grid(120.0f, 1.0, 100.0f).total_length, 9999u);
  // This length fits no integer type, so the cap has to apply before the conversion.
  EXPECT_EQ(compute_length_grid(120.0f, 1.0, 1e30f).total_length, 9999u);
  EXPECT_EQ(compute_length_grid(120.0f, 1.0, 0.125f).total_length, 13u);  // 12.5 rounds away from zero
  LengthGrid slow = compute_length_grid(70.0f, 1.0, 10.0f);                // 85.714... units a beat
  EXPECT_EQ(slow.beat_step, 86u);
  // 1000 / 86 = 11.6, of which 11 beats are whole.
  EXPECT_EQ(slow.beat_count, 11u);
}

TEST(Parts, DrumsAt120In44) {
  auto notes = notes_for("drums", 10.0f);
  ASSERT_EQ(notes.size(), 20u);
  // In General MIDI percussion these are bass drum, closed hi-hat, snare and closed hi-hat, one
  // per beat of the bar.
  const uint32_t keys[4] = {36, 42, 38, 42};
  for (size_t b = 0; b < notes.size(); ++b) {
    EXPECT_EQ(notes[b].time, b * 50);
    EXPECT_EQ(notes[b].duration, 12u);
    // 16384 is 128 * 128, a program field of 128. That is one past the last real program, so drum
    // notes cannot be mistaken for an instrument.
    EXPECT_EQ(notes[b].note, 16384 + keys[b % 4]);
  }
}

TEST(Parts, ChordsAt120In44) {
  auto notes = notes_for("piano chords", 10.0f);
  // Ten seconds hold five 4/4 bars of 200 units, with three notes in each.
  ASSERT_EQ(notes.size(), 15u);
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].time, (i / 3) * 200);
    EXPECT_EQ(notes[i].duration, 200u);
    // The piano is program 0, so the packed value equals the key itself.
    EXPECT_EQ(notes[i].note, (std::array<uint32_t, 3>{60, 64, 67})[i % 3]);
  }
  // In A minor on strings: root, minor third, fifth, program 48.
  auto minor = notes_for("strings chords", 10.0f, 0, std::string("A minor"));
  ASSERT_GE(minor.size(), 3u);
  EXPECT_EQ(minor[0].note, 48 * 128 + 69u);
  EXPECT_EQ(minor[1].note, 48 * 128 + 72u);
  EXPECT_EQ(minor[2].note, 48 * 128 + 76u);
}

TEST(Parts, ArpeggioWrapsToTheRoot) {
  auto notes = notes_for("arpeggio", 10.0f);
  ASSERT_EQ(notes.size(), 20u);
  // The fourth beat returns to the root, and the next bar starts on the root again, so key 60
  // sounds on two beats running.
  const uint32_t keys[4] = {60, 64, 67, 60};
  for (size_t b = 0; b < notes.size(); ++b) {
    EXPECT_EQ(notes[b].time, b * 50);
    // Each note lasts two beats while a new one starts every beat, so neighbours overlap.
    EXPECT_EQ(notes[b].duration, 100u);
    EXPECT_EQ(notes[b].note, keys[b % 4]);
  }
}

TEST(Parts, ShortPieceStillGetsOneTriad) {
  EXPECT_TRUE(notes_for("melody", 0.4f).empty());
  EXPECT_TRUE(notes_for("drums", 0.4f).empty());
  EXPECT_TRUE(notes_for("arp", 0.4f).empty());
  EXPECT_TRUE(notes_for("bass", 0.4f).empty());
  // 40 units hold no whole beat, which leaves the beat-driven parts empty. Chords are laid out by
  // bar, so one triad still starts at 0 and keeps its full bar of 200 units, longer than the piece
  // itself.
  auto chords = notes_for("chords", 0.4f);
  ASSERT_EQ(chords.size(), 3u);
  for (const auto& n : chords) {
    EXPECT_EQ(n.time, 0u);
    EXPECT_EQ(n.duration, 200u);
  }
  auto waltz = notes_for("chords", 0.4f, 0, std::nullopt, std::string("3/4"));
  ASSERT_EQ(waltz.size(), 3u);
  EXPECT_EQ(waltz[0].duration, 150u);
  // With a total length of zero not even the first triad is made.
  EXPECT_TRUE(notes_for("chords", 0.0f).empty());
  EXPECT_TRUE(notes_for("chords", -1.0f).empty());
}

TEST(Parts, ChordDurationCappedAt999) {
  // 20 bpm in 4/4: a beat of 300 units, a bar of 1200.
  auto notes = notes_for("chords", 60.0f, 0, std::nullopt, std::nullopt, 20.0f);
  ASSERT_FALSE(notes.empty());
  // Only the duration is capped; the next bar still starts at 1200, which leaves a gap between the
  // chords.
  EXPECT_EQ(notes[0].duration, 999u);
  EXPECT_EQ(notes[3].time, 1200u);
}

TEST(Parts, LongPieceCappedAt9999) {
  auto drums = notes_for("drums", 500.0f, 0, std::nullopt, std::nullopt, 400.0f);
  // 400 bpm: beat step 15, 9999 / 15 = 666 whole beats.
  ASSERT_EQ(drums.size(), 666u);
  // The last beat starts at 9975, still inside the capped length of 9999.
  EXPECT_EQ(drums.back().time, 665u * 15);
  for (const auto& n : drums) EXPECT_LT(n.time, 9999u);
  // A 1/4 bar is a single beat, so there is one triad on each of the 666 beats.
  auto chords = notes_for("chords", 200.0f, 0, std::nullopt, std::string("1/4"), 400.0f);
  EXPECT_EQ(chords.size(), 3u * 666);
}

TEST(Parts, BassStartsEachBarOnTheLowRoot) {
  auto notes = notes_for("bass", 10.0f, 5);
  ASSERT_FALSE(notes.empty());
  size_t bar_starts = 0;
  for (const auto& n : notes) {
    // The shift by 7 recovers the program and the mask with 127 the key, undoing program * 128 +
    // key.
    EXPECT_EQ(n.note >> 7, 32u);
    uint32_t key = n.note & 127;
    // A bar is 200 units, so a multiple of 200 is a first beat: fixed low root, two beats long. On
    // other beats a note may be missing, and a present one lasts a single beat.
    if (n.time % 200 == 0) {
      ++bar_starts;
      EXPECT_EQ(key, 36u);
      EXPECT_EQ(n.duration, 100u);
    } else {
      EXPECT_EQ(n.duration, 50u);
      // The offset from the low root must itself be a scale step, so the line does not leap up an
      // octave.
      EXPECT_TRUE(std::find(kMajorScale.begin(), kMajorScale.end(), int8_t(key - 36)) != kMajorScale.end());
    }
  }
  // One note for each of the five bars, so a first beat is never a rest.
  EXPECT_EQ(bar_starts, 5u);
}

TEST(Parts, PitchesClampToTheMidiRange) {
  // "bass" two octaves down from C: 36; the melody sits one octave up at most, 127 at the top.
  auto low = notes_for("bass chords", 2.0f);
  for (const auto& n : low) EXPECT_LE(n.note & 127, 127u);
  PromptAnalysis a = analyze_prompt("chords", std::nullopt, std::nullopt, std::nullopt);
  a.root_note = 71;
  a.octave_shift = 6;  // base 143: every chord note clamps to 127
  LengthGrid g = compute_length_grid(120.0f, 1.0, 2.0f);
  MidiRng rng = MidiRng::from_seed(0);
  // Without the clamp 143 would spill into the program field: 143 = 1 * 128 + 15, a different
  // instrument on key 15.
  for (const auto& n : generate_part_notes(a, g, rng)) EXPECT_EQ(n.note, 127u);
  a.octave_shift = -7;  // base -13: every chord note clamps to 0
  // The highest chord note is -13 + 7 = -6, still below zero, so the whole triad lands on 0.
  for (const auto& n : generate_part_notes(a, g, rng)) EXPECT_EQ(n.note, 0u);
}

// The melody's draws, replayed from the committed stream of seed 0.
TEST(Parts, MelodyDrawsInOrder) {
  const auto& w = kSeedAnswers[0].words;
  ASSERT_EQ(kSeedAnswers[0].seed, 0u);
  size_t used = 0;
  auto next = [&] { return w.at(used++); };
  std::vector<NoteTriple> expected;
  for (uint32_t b = 0; b < 20; ++b) {
    // The upper 24 bits divided by 2^24 give a float in [0, 1) without rounding.
    float u = float(next() >> 8) * (1.0f / 16777216.0f);
    // A rest uses up just this one word. Drawing the other values before this test would shift all
    // later notes.
    if (u > 0.45f) continue;
    // This may take one word or two, so the number of words per note is not fixed.
    uint32_t degree = next_below_from(7, next);
    bool up = (next() >> 31) != 0;
    // The draw is 0, 1 or 2, which below becomes a length of 50, 100 or 150 units.
    uint32_t len = next_below_from(3, next);
    uint32_t key = uint32_t((up ? 12 : 0) + 60 + kMajorScale[degree]);
    expected.push_back({b * 50, std::min<uint32_t>((len + 1) * 50, 999), 65 * 128 + key});
  }
  auto notes = notes_for("sax", 10.0f, 0);
  EXPECT_EQ(notes, expected);
  EXPECT_FALSE(notes.empty());
  // The generator is exactly `used` words further on.
  PromptAnalysis a = analyze_prompt("sax", std::nullopt, std::nullopt, std::nullopt);
  MidiRng rng = MidiRng::from_seed(0);
  generate_part_notes(a, compute_length_grid(120.0f, 1.0, 10.0f), rng);
  // Equal notes alone would not reveal a surplus draw after the last beat. The next word shows
  // that exactly as many were taken.
  EXPECT_EQ(rng.next_u32(), w.at(used));
}

TEST(Parts, SeedsChangeOnlyTheDrawingParts) {
  // These parts draw nothing from the stream, so different seeds must give identical notes.
  for (const char* prompt : {"drums", "chords", "arpeggio"})
    EXPECT_EQ(notes_for(prompt, 10.0f, 1), notes_for(prompt, 10.0f, 2)) << prompt;
  for (const char* prompt : {"piano", "bass"}) {
    EXPECT_EQ(notes_for(prompt, 10.0f, 1), notes_for(prompt, 10.0f, 1)) << prompt;
    EXPECT_NE(notes_for(prompt, 10.0f, 1), notes_for(prompt, 10.0f, 2)) << prompt;
  }
}

TEST(Parts, SortIsStableByTime) {
  std::vector<NoteTriple> notes = {{5, 1, 1}, {0, 1, 2}, {5, 1, 3}, {0, 1, 4}};
  sort_note_triples(notes);
  // Only the time is compared; notes with equal times keep the order in which they were generated.
  EXPECT_EQ(notes, (std::vector<NoteTriple>{{0, 1, 2}, {0, 1, 4}, {5, 1, 1}, {5, 1, 3}}));
}

TEST(GenerateTextToMidi, FilesReadByMidoAndReproducible) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  struct Case {
    std::string prompt;
    std::optional<float> bpm;
    std::optional<std::string> key;
    std::optional<std::string> ts;
    float seconds;
    uint32_t tempo;
    nlohmann::json time_signatures;
  };
  // The expected tempo is 60000000 / bpm: 400 bpm gives 150000 and 20 bpm gives 3000000, which
  // still fits the 24-bit tempo field. The time signature does not alter it, as the 6/8 case
  // shows.
  const Case cases[] = {
      {"slow sad piano ballad", std::nullopt, std::nullopt, std::nullopt, 10.0f, 857143, nlohmann::json::array()},
      {"fast drums", std::nullopt, std::nullopt, std::string("6/8"), 8.0f, 428571,
       nlohmann::json::parse("[[6, 8, 24, 8]]")},
      {"organ chords", 90.0f, std::string("D minor"), std::string("3/4"), 12.0f, 666667,
       nlohmann::json::parse("[[3, 4, 24, 8]]")},
      {"a calm bassline", std::nullopt, std::nullopt, std::nullopt, 30.0f, 857143, nlohmann::json::array()},
      {"synth arp at 400 bpm", std::nullopt, std::nullopt, std::string("2/2"), 5.0f, 150000,
       nlohmann::json::parse("[[2, 2, 24, 8]]")},
      {"dense lead", 20.0f, std::nullopt, std::nullopt, 120.0f, 3000000, nlohmann::json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto a = dir / "a.mid";
    auto b = dir / "b.mid";
    ASSERT_TRUE(generate_text_to_midi(a.string(), c.prompt, c.bpm, c.key, c.seconds, c.ts, 77).has_value());
    ASSERT_TRUE(generate_text_to_midi(b.string(), c.prompt, c.bpm, c.key, c.seconds, c.ts, 77).has_value());
    // Two files from the same arguments must match exactly, so nothing such as the path or the
    // time of writing may enter the output.
    EXPECT_EQ(test::read_bytes(a), test::read_bytes(b));
    auto s = test::mido_summary(a);
    test::expect_well_formed(s);
    EXPECT_EQ(s["tempos"][0], c.tempo);
    EXPECT_EQ(s["time_signatures"], c.time_signatures);
    EXPECT_FALSE(s["notes"].empty());
  }
  // Another seed, another melody.
  auto c = dir / "c.mid";
  auto d = dir / "d.mid";
  ASSERT_TRUE(generate_text_to_midi(c.string(), "piano", std::nullopt, std::nullopt, 10.0f, std::nullopt, 1).has_value());
  ASSERT_TRUE(generate_text_to_midi(d.string(), "piano", std::nullopt, std::nullopt, 10.0f, std::nullopt, 2).has_value());
  EXPECT_NE(test::read_bytes(c), test::read_bytes(d));
}

TEST(GenerateTextToMidi, WriterErrorIsWrapped) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  std::string path = (dir / "no" / "such" / "dir.mid").string();
  Status s = generate_text_to_midi(path, "piano", std::nullopt, std::nullopt, 1.0f, std::nullopt, 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to write generated MIDI file");
  // Has to stop the test here, since the next line dereferences the cause.
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "failed to create MIDI output file " + path);
}

TEST(GenerateTextToMidi, ZeroLengthIsAnEmptyValidFile) {
  velkor::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  auto p = dir / "z.mid";
  ASSERT_TRUE(generate_text_to_midi(p.string(), "chords", std::nullopt, std::nullopt, 0.0f,
                                    std::string("4/4"), 3).has_value());
  // The 33 bytes are the 14-byte file header, the 8-byte track header, 7 bytes of tempo event and
  // 4 bytes of end of track. The time signature event adds the other 8.
  EXPECT_EQ(test::read_bytes(p).size(), 33u + 8u);
  auto s = test::mido_summary(p);
  test::expect_well_formed(s);
  EXPECT_TRUE(s["notes"].empty());
  // Without notes no program change is written either.
  EXPECT_TRUE(s["programs"].empty());
}

}  // namespace
}  // namespace velkor::midi
