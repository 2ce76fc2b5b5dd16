/*
 * Turns a prompt and its musical settings into a MIDI file, and offers the same as a command-line
 * run. The prompt is analysed first because the tempo and beat factor found there size the grid
 * that the notes are drawn on. The random generator is built from the seed within each call, so
 * its state does not carry over from one call to the next.
 */
#include "text_to_midi/text_to_midi.h"

#include <cstdio>

#include "shell/text.h"
#include "shell/validate.h"
#include "text_to_midi/generator.h"

namespace velkor::midi {

Status generate_text_to_midi(const std::string& output_path, const std::string& prompt,
                             std::optional<float> bpm, const std::optional<std::string>& key_scale,
                             float midi_length_seconds,
                             const std::optional<std::string>& time_signature, uint64_t midi_seed) {
  PromptAnalysis analysis = analyze_prompt(prompt, bpm, key_scale, time_signature);
  LengthGrid grid = compute_length_grid(analysis.tempo_bpm, analysis.beat_factor, midi_length_seconds);
  MidiRng rng = MidiRng::from_seed(midi_seed);
  std::vector<NoteTriple> notes = generate_part_notes(analysis, grid, rng);
  sort_note_triples(notes);
  std::optional<TimeSignature> ts;
  // Only a time signature given by the caller is handed to the writer; without one, ts stays empty
  // whatever the analysis holds.
  if (time_signature) ts = shell::parse_time_signature(*time_signature);
  Status written = write_midi_file(output_path, notes, analysis.tempo_bpm, ts);
  if (!written) return fail(std::move(written).error().context("failed to write generated MIDI file"));
  return ok();
}

Status run_text_to_midi_cli(const shell::GenerateRequest& request) {
  // Returns before the generator runs, so inspecting writes no MIDI file.
  if (request.inspect_only) {
    std::fputs(kTextToMidiInspectLine, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return ok();
  }
  VELKOR_CHECK(generate_text_to_midi(request.output_path, request.prompt, request.bpm,
                                     request.key_scale, request.midi_length_seconds,
                                     request.time_signature, request.midi_seed));
  std::string line = fmt::format("wrote {}\n", shell::utf8_lossy(request.output_path));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return ok();
}

}  // namespace velkor::midi
