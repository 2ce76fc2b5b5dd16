/*
 * Converts token frames, with their lyrics and tags, to an indented JSON object and back. Writing
 * fills a record, lays out its text by hand and passes the whole to replace_file; parsing
 * dispatches each field by its index in kFields. The field names stand both in that table and in
 * serialize_frames_json, so they have to change together.
 */
#include "heartmula/frames_json.h"

#include <array>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/output_file.h"

namespace velkor::heartmula {

namespace {

constexpr std::string_view kStructName = "struct HeartmulaJsonOutput";

constexpr std::array<json::RecordField, 7> kFields = {{{"model"},  {"runtime"},     {"tags"},          {"lyrics"},
                                                       {"frames"}, {"frame_count"}, {"sample_rate_hz"}}};
// These values are indexes into kFields, so both lists must keep the same order; swapping tags and
// lyrics in one of them would store each text in the other's member.
enum Field : size_t { kModel, kRuntime, kTags, kLyrics, kFrames, kFrameCount, kSampleRate };

// Frames keep the lengths found in the input, and an empty inner array gives an empty frame. The
// inner loop must run until next_element reports the end before the outer array can continue.
Result<std::vector<Frame>> read_frames(json::Reader& r) {
  VELKOR_CHECK(r.begin_array("a sequence"));
  std::vector<Frame> frames;
  while (true) {
    VELKOR_TRY(more, r.next_element());
    if (!more) break;
    VELKOR_CHECK(r.begin_array("a sequence"));
    Frame frame;
    while (true) {
      VELKOR_TRY(more_codes, r.next_element());
      if (!more_codes) break;
      VELKOR_TRY(code, r.read_i64());
      frame.push_back(code);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

Status read_field(json::Reader& r, size_t f, HeartmulaJsonOutput& out) {
  switch (f) {
    case kModel: { VELKOR_TRY(v, r.read_string()); out.model = std::move(v); break; }
    case kRuntime: { VELKOR_TRY(v, r.read_string()); out.runtime = std::move(v); break; }
    case kTags: { VELKOR_TRY(v, r.read_string()); out.tags = std::move(v); break; }
    case kLyrics: { VELKOR_TRY(v, r.read_string()); out.lyrics = std::move(v); break; }
    case kFrames: { VELKOR_TRY(v, read_frames(r)); out.frames = std::move(v); break; }
    case kFrameCount: { VELKOR_TRY(v, r.read_u64()); out.frame_count = v; break; }
    case kSampleRate: { VELKOR_TRY(v, r.read_u32()); out.sample_rate_hz = v; break; }
    default: break;
  }
  return ok();
}

Result<HeartmulaJsonOutput> read_record(json::Reader& r) {
  HeartmulaJsonOutput out;
  // The callback fills the record field by field; on an error the function returns before handing
  // it out, so no half-filled record reaches the caller.
  VELKOR_CHECK(json::read_record(r, kStructName, kFields, [&](size_t f) { return read_field(r, f, out); }));
  return out;
}

void indent(std::string& out, int levels) { out.append(static_cast<size_t>(levels) * 2, ' '); }

void append_key(std::string& out, std::string_view key) {
  indent(out, 1);
  json::append_string(out, key);
  out += ": ";
}

}  // namespace

HeartmulaJsonOutput frames_json_record(std::string_view lyrics, std::string_view tags,
                                       std::span<const Frame> frames) {
  HeartmulaJsonOutput record;
  record.model = "heartmula";
  record.runtime = "burn-token-generator";
  record.tags = std::string(tags);
  record.lyrics = std::string(lyrics);
  record.frames.assign(frames.begin(), frames.end());
  // Derived from the frames themselves, so the stored count agrees with the array in every record
  // built here.
  record.frame_count = frames.size();
  record.sample_rate_hz = 48000;
  return record;
}

std::string serialize_frames_json(const HeartmulaJsonOutput& rec) {
  std::string out;
  size_t codes = 0;
  for (const Frame& f : rec.frames) codes += f.size();
  // An estimate that only saves reallocations. A code line spends 8 of its 14 bytes on six spaces,
  // a comma and a newline, leaving 6 for digits; the brackets and indents of a frame take 13 of
  // 16. Escaped text may need more, and the string then grows.
  out.reserve(256 + rec.tags.size() + rec.lyrics.size() + rec.frames.size() * 16 + codes * 14);
  out += "{\n";
  append_key(out, "model");
  json::append_string(out, rec.model);
  out += ",\n";
  append_key(out, "runtime");
  json::append_string(out, rec.runtime);
  out += ",\n";
  append_key(out, "tags");
  json::append_string(out, rec.tags);
  out += ",\n";
  append_key(out, "lyrics");
  json::append_string(out, rec.lyrics);
  out += ",\n";
  append_key(out, "frames");
  // Empty lists, here and for single frames, are written as [] on the same line instead of
  // brackets on two lines.
  if (rec.frames.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < rec.frames.size(); ++i) {
      const Frame& frame = rec.frames[i];
      indent(out, 2);
      if (frame.empty()) {
        out += "[]";
      } else {
        out += "[\n";
        for (size_t j = 0; j < frame.size(); ++j) {
          indent(out, 3);
          json::append_i64(out, frame[j]);
          // JSON allows no comma after the last element, so it is added only when another code
          // follows.
          if (j + 1 < frame.size()) out += ',';
          out += '\n';
        }
        indent(out, 2);
        out += ']';
      }
      if (i + 1 < rec.frames.size()) out += ',';
      out += '\n';
    }
    indent(out, 1);
    out += ']';
  }
  out += ",\n";
  append_key(out, "frame_count");
  json::append_u64(out, rec.frame_count);
  out += ",\n";
  append_key(out, "sample_rate_hz");
  json::append_u64(out, rec.sample_rate_hz);
  // The text ends at the brace without a final newline, which matters wherever the output is
  // compared byte for byte.
  out += "\n}";
  return out;
}

Status write_frames_json(const std::string& path, std::string_view lyrics, std::string_view tags,
                         std::span<const Frame> frames) {
  // The complete text exists in memory before the file is touched.
  std::string bytes = serialize_frames_json(frames_json_record(lyrics, tags, frames));
  if (auto s = velkor::replace_file(path, bytes); !s) return std::move(s).error().context(fmt::format("failed to write {}", path));
  return ok();
}

Result<HeartmulaJsonOutput> parse_frames_json(std::string_view bytes) {
  // The callback is the local read_record, which calls json::read_record with the field table
  // above.
  return json::read_document(bytes, read_record);
}

}  // namespace velkor::heartmula
