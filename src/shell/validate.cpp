/*
 * Normalises a request and rejects values outside the accepted ranges. validate_request takes the
 * request by value, changes its own copy and returns it, so later code should use the result and
 * not the argument. Optional texts are trimmed before they are checked, and a blank one counts as
 * absent. check_host_request covers temperature, which validate_request does not look at.
 */
#include "shell/validate.h"

#include <cmath>
#include <string>

#include "shell/text.h"

namespace velkor::shell {

namespace {

// -0.0 passes; negative subnormals do not.
bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }

// Digits with one optional leading '+', value 0..255.
std::optional<uint8_t> parse_u8(std::string_view s) {
  // The limit of 255 is what makes the narrowing cast below lossless.
  auto v = parse_unsigned_decimal(s, 255);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

// An optional text trimmed; empty becomes absent.
void trim_optional(std::optional<std::string>& text) {
  if (!text) return;
  trim_white_space_in_place(*text);
  if (text->empty()) text.reset();
}

Status check_key_scale(const std::string& key) {
  // Splitting drops empty pieces, so several spaces between note and mode are fine and note[0]
  // exists. "F# Minor" gives the letter F, the accidental "#" and the mode "minor"; "Bbb major"
  // fails on the accidental "bb".
  std::vector<std::string_view> pieces = split_white_space(key);
  if (pieces.size() != 2)
    return fail("key-scale must be formatted as \"<note> <major|minor>\", e.g. \"C major\"");
  std::string_view note = pieces[0];
  char letter = note[0];
  if (!((letter >= 'A' && letter <= 'G') || (letter >= 'a' && letter <= 'g')))
    return fail("key-scale root must be a note letter A-G, got '{}'", note);
  std::string_view accidental = note.substr(1);
  if (!(accidental.empty() || accidental == "#" || accidental == "b"))
    return fail("key-scale root may only have a '#' or 'b' accidental, got '{}'", note);
  // Only this copy is lowered. The request keeps the user's spelling, and the error below quotes
  // it.
  std::string mode(pieces[1]);
  for (char& c : mode)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (mode != "major" && mode != "minor")
    return fail("key-scale mode must be 'major' or 'minor', got '{}'", pieces[1]);
  return ok();
}

Status check_time_signature(const std::string& ts) {
  // Splits at the first slash, so "4/4/4" leaves "4/4" as denominator, which is not a number.
  // Spaces beside the slash are refused too.
  size_t slash = ts.find('/');
  if (slash == std::string::npos) return fail("time-signature must be formatted as \"N/D\", e.g. \"4/4\"");
  auto num = parse_u8(std::string_view(ts).substr(0, slash));
  if (!num) return fail("time-signature numerator must be a whole number");
  auto den = parse_u8(std::string_view(ts).substr(slash + 1));
  if (!den) return fail("time-signature denominator must be a whole number");
  if (*num == 0 || *den == 0) return fail("time-signature numerator and denominator must be greater than zero");
  return ok();
}

}  // namespace

Result<GenerateRequest> validate_request(GenerateRequest r) {
  trim_white_space_in_place(r.prompt);
  // An empty prompt is accepted only with decode_only, which in turn needs frames_json further
  // down.
  if (r.prompt.empty() && !r.decode_only) return fail("prompt argument cannot be empty");
  trim_optional(r.tags);
  if (!finite_non_negative(r.cfg_scale)) return fail("cfg-scale must be a finite non-negative number");
  if (r.length == 0) return fail("length must be greater than zero");
  if (r.output_path.empty()) return fail("output path cannot be empty");
  // Looks at the flag, not at the path text, so a user who explicitly asks for "output.wav" keeps
  // it even with a MIDI model.
  if ((r.model == ModelKind::TextToMidi || r.model == ModelKind::MidiLlm) && !r.output_path_explicit)
    r.output_path = "output.mid";
  if (!(std::isfinite(r.midi_length_seconds) && r.midi_length_seconds > 0.0f))
    return fail("midi-length must be a positive finite number");
  if (r.midi_max_tokens == 0) return fail("midi-max-tokens must be greater than zero");
  if (!(std::isfinite(r.midi_top_p) && r.midi_top_p >= 0.0f && r.midi_top_p <= 1.0f))
    return fail("midi-top-p must be between 0 and 1");
  if (r.decode_only && !r.frames_json) return fail("--decode-only requires --frames-json");
  // Together with the check above, this leaves decode_only and frames_json either both set or both
  // unset.
  if (r.frames_json && !r.decode_only) return fail("--frames-json can only be used with --decode-only");
  if (r.decode_threads && *r.decode_threads == 0) return fail("--decode-threads must be greater than zero");
  // An absent bpm passes; NaN and infinity fail isfinite before the range is tested.
  if (r.bpm && !(std::isfinite(*r.bpm) && *r.bpm >= 20.0f && *r.bpm <= 400.0f))
    return fail("bpm must be a finite number between 20 and 400");
  // Trimming comes first so that a blank key becomes absent and skips the format check.
  trim_optional(r.key_scale);
  if (r.key_scale) VELKOR_CHECK(check_key_scale(*r.key_scale));
  trim_optional(r.time_signature);
  if (r.time_signature) VELKOR_CHECK(check_time_signature(*r.time_signature));
  return r;
}

Status check_host_request(const GenerateRequest& r) {
  if (!finite_non_negative(r.temperature)) return fail("temperature must be a finite non-negative number");
  return ok();
}

std::optional<std::pair<uint8_t, uint8_t>> parse_time_signature(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Trims each side, so "6 / 8" gives (6, 8) here. Whatever check_time_signature accepts also
  // parses here.
  auto num = parse_u8(trim_white_space(text.substr(0, slash)));
  auto den = parse_u8(trim_white_space(text.substr(slash + 1)));
  if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
  return std::make_pair(*num, *den);
}

}  // namespace velkor::shell
