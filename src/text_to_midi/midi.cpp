/*
 * Turns notes into the bytes of a one-track Standard MIDI File and puts them on disk. Encoding
 * derives the tempo, builds on and off events in ticks, sorts them, then writes tempo, optional
 * time signature, program changes and notes into a track buffer. The channel map is the state
 * these steps share: building the timeline fills it, so the instrument list and the program
 * changes must come afterwards.
 */
#include "text_to_midi/midi.h"


#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>

#include "common/output_file.h"
#include "shell/text.h"

namespace velkor::midi {

namespace {

constexpr uint16_t kTicksPerQuarter = 480;
constexpr uint8_t kDrumInstrument = 128;
constexpr uint8_t kDrumChannel = 9;
constexpr uint8_t kVelocityOn = 84;

// Round half away from zero, then convert with saturation (not-a-number gives 0).
uint64_t round_to_u64(double v) {
  if (!(v > 0.0)) return 0;
  double r = std::round(v);
  // The bound is 2^64, tested before the cast because converting an out-of-range double to an
  // integer is undefined.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(r);
}

uint32_t round_to_u32(float v) {
  if (!(v > 0.0f)) return 0;
  float r = std::round(v);
  if (r >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return uint32_t(r);
}

void put_u32_be(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Variable-length quantity: seven bits per byte, highest group first, top bit set on all but the
// last byte. 480 is 3 * 128 + 96, so it becomes 0x83 0x60.
void put_vlq(std::vector<uint8_t>& out, uint32_t v) {
  // Keeping 28 bits limits the loop to four groups, which is what tmp can hold.
  v &= 0x0FFFFFFFu;
  uint8_t tmp[4];
  int n = 0;
  do {
    tmp[n++] = uint8_t(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(uint8_t(tmp[--n] | 0x80));
  out.push_back(tmp[0]);
}

// The track chunk's event stream, with running status across channel messages.
class TrackEncoder {
 public:
  explicit TrackEncoder(size_t reserve) { bytes_.reserve(reserve); }

  void meta(uint32_t delta, uint8_t type, std::initializer_list<uint8_t> data) {
    put_vlq(bytes_, delta);
    bytes_.push_back(0xFF);
    bytes_.push_back(type);
    // The length goes out as a single byte, so data has to stay below 128 bytes.
    bytes_.push_back(uint8_t(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    running_ = 0;  // a meta event cancels running status
  }

  void channel(uint32_t delta, uint8_t status, uint8_t a) {
    put_vlq(bytes_, delta);
    status_byte(status);
    bytes_.push_back(a);
  }

  void channel(uint32_t delta, uint8_t status, uint8_t a, uint8_t b) {
    put_vlq(bytes_, delta);
    status_byte(status);
    bytes_.push_back(a);
    bytes_.push_back(b);
  }

  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  // Omits the status byte when it equals the previous one. Zero can stand for "none" because
  // channel statuses have their top bit set. Two note-ons in a row on channel 0 share one 0x90; a
  // note-off between them brings 0x80 and then 0x90 again.
  void status_byte(uint8_t status) {
    if (status != running_) bytes_.push_back(status);
    running_ = status;
  }

  std::vector<uint8_t> bytes_;
  uint8_t running_ = 0;
};

}  // namespace

// 120 bpm gives 500000. The clamp keeps the result within 150000..3000000, so it is a non-zero
// divisor for build_timeline and fits the three bytes of the tempo event.
uint32_t midi_tempo_micros(float bpm) {
  // A not-a-number tempo would give tempo 0 and saturate every tick; take the default.
  if (std::isnan(bpm)) bpm = 120.0f;
  float clamped = std::min(400.0f, std::max(20.0f, bpm));
  return round_to_u32(60000000.0f / clamped);
}

// The first call for an instrument fixes its channel and later calls return the same one. Drums
// leave the counter alone. With the counter at 9, a melodic instrument gets 10 and the counter
// moves to 11.
uint8_t ChannelMap::channel_for(uint8_t instrument) {
  if (channel_of_[instrument] >= 0) return uint8_t(channel_of_[instrument]);
  uint8_t channel;
  if (instrument == kDrumInstrument) {
    channel = kDrumChannel;
  } else {
    channel = counter_;
    // Only the low four bits reach the file: skip every value that would land on the
    // percussion channel, not just 9 itself.
    if ((channel & 15) == kDrumChannel) channel = uint8_t(channel + 1);
    // Stays at 255 instead of wrapping round to 0.
    counter_ = channel == 255 ? 255 : uint8_t(channel + 1);
  }
  channel_of_[instrument] = channel;
  return channel;
}

std::vector<uint8_t> ChannelMap::instruments() const {
  std::vector<uint8_t> out;
  for (int i = 0; i < 256; ++i)
    if (channel_of_[i] >= 0) out.push_back(uint8_t(i));
  return out;
}

std::vector<TimelineEvent> build_timeline(std::span<const NoteTriple> notes, uint32_t tempo_micros,
                                          ChannelMap& channels) {
  // Ticks per 10 ms unit: 480 ticks times 10000 microseconds, divided by the microseconds per
  // quarter. At 120 bpm this is 9.6, so a note at 100 lasting 50 runs from tick 960 to 1440.
  const double k = 4800000.0 / double(tempo_micros);
  std::vector<TimelineEvent> events;
  events.reserve(notes.size() * 2);
  for (const NoteTriple& n : notes) {
    // The low seven bits are the key and the rest the instrument: 16420 is 128 * 128 + 36, drum
    // key 36.
    uint8_t instrument = uint8_t(n.note >> 7);
    uint8_t channel = channels.channel_for(instrument);
    uint8_t key = uint8_t(n.note & 127);
    // Saturating, so an end past 2^32 units never lands before its own start.
    uint32_t end = n.time + n.duration < n.time ? std::numeric_limits<uint32_t>::max()
                                                : n.time + n.duration;
    // Both ends are rounded from absolute times, not from the duration, so rounding errors do not
    // add up along the piece.
    uint64_t on = round_to_u64(double(n.time) * k);
    uint64_t off = round_to_u64(double(end) * k);
    events.push_back({on, channel, key, kVelocityOn, false, false});
    events.push_back({off, channel, key, 0, true, off == on});
  }
  return events;
}

// Sorting plain events with offs first would put the note-off of a zero-length note ahead of its
// own note-on and leave the note sounding. Such a pair is therefore sorted as one unit that counts
// as a note-on.
void sort_timeline_events(std::vector<TimelineEvent>& events) {
  // Units: a note-off of a zero-length note travels with the note-on just before it.
  struct Unit {
    uint64_t tick;
    bool on;
    uint32_t first;
    uint32_t count;
  };
  std::vector<Unit> units;
  units.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const TimelineEvent& e = events[i];
    if (e.note_off && e.same_tick_as_on && !units.empty()) {
      const Unit& u = units.back();
      const TimelineEvent& prev = events[u.first + u.count - 1];
      // Relies on build_timeline's order, where a note's off directly follows its on. The count
      // test lets a unit take in one note-off at most.
      if (u.on && u.count == 1 && prev.tick == e.tick && prev.channel == e.channel &&
          prev.key == e.key) {
        units.back().count = 2;
        continue;
      }
    }
    units.push_back({e.tick, !e.note_off, uint32_t(i), 1});
  }
  // Offs come first at a shared tick so that a repeated key ends before it starts again; stability
  // keeps note order among the remaining ties.
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
    if (a.tick != b.tick) return a.tick < b.tick;
    return !a.on && b.on;
  });
  std::vector<TimelineEvent> sorted;
  sorted.reserve(events.size());
  // Units hold indices into the old order, so events must stay unchanged until this copy is done.
  for (const Unit& u : units)
    for (uint32_t j = 0; j < u.count; ++j) sorted.push_back(events[u.first + j]);
  events = std::move(sorted);
}

void sort_instrument_numbers(std::vector<uint8_t>& instruments) {
  std::sort(instruments.begin(), instruments.end());
}

Result<std::vector<uint8_t>> encode_midi_file(std::span<const NoteTriple> notes, float bpm,
                                              std::optional<TimeSignature> time_signature) {
  const uint32_t tempo = midi_tempo_micros(bpm);
  ChannelMap channels;
  std::vector<TimelineEvent> events = build_timeline(notes, tempo, channels);
  sort_timeline_events(events);
  std::vector<uint8_t> instruments = channels.instruments();
  sort_instrument_numbers(instruments);

  std::vector<uint8_t> out;
  out.reserve(22 + 32 + instruments.size() * 3 + events.size() * 4);
  const uint8_t header[14] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1,
                              uint8_t(kTicksPerQuarter >> 8), uint8_t(kTicksPerQuarter & 0xFF)};
  out.insert(out.end(), header, header + 14);

  // The track is built in its own buffer because the chunk's length has to be written ahead of its
  // data.
  TrackEncoder track(32 + instruments.size() * 3 + events.size() * 4);
  track.meta(0, 0x51, {uint8_t(tempo >> 16), uint8_t(tempo >> 8), uint8_t(tempo)});
  if (time_signature) {
    auto [numerator, denominator] = *time_signature;
    // The format stores the denominator as a power of two, so 8 becomes 3. Zero is handled apart,
    // since countr_zero would return 8 for it.
    uint8_t exponent = denominator == 0 ? 0 : uint8_t(std::countr_zero(denominator));
    track.meta(0, 0x58, {numerator, exponent, 24, 8});
  }
  for (uint8_t instrument : instruments) {
    // 128 does not fit the seven-bit program number, and channel 9 is percussion without a program
    // change.
    if (instrument == kDrumInstrument) continue;
    track.channel(0, uint8_t(0xC0 | (channels.channel_for(instrument) & 15)), instrument);
  }
  uint64_t previous = 0;
  for (const TimelineEvent& e : events) {
    // Events are sorted, so ticks do not go backwards; the comparison keeps the unsigned
    // subtraction from wrapping.
    uint64_t delta = e.tick > previous ? e.tick - previous : 0;
    previous = e.tick;
    uint8_t status = uint8_t((e.note_off ? 0x80 : 0x90) | (e.channel & 15));
    track.channel(uint32_t(delta & 0x0FFFFFFFu), status, uint8_t(e.key & 127), e.velocity);
  }
  track.meta(0, 0x2F, {});

  const std::vector<uint8_t>& body = track.bytes();
  // Checked before the cast below, which would otherwise cut the length to 32 bits.
  if (body.size() > std::numeric_limits<uint32_t>::max())
    return fail("MIDI track chunk of {} bytes is too long", body.size());
  out.insert(out.end(), {'M', 'T', 'r', 'k'});
  put_u32_be(out, uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

// Paths are shown as text: bytes that are not UTF-8 appear as U+FFFD.
std::string write_message(const std::string& path) {
  return fmt::format("failed to write MIDI file {}", shell::utf8_lossy(path));
}

Error write_error(const std::string& path, Error cause) { return Error(write_message(path), std::move(cause)); }

Error create_error(const std::string& path, Error cause) {
  return Error(fmt::format("failed to create MIDI output file {}", shell::utf8_lossy(path)), std::move(cause));
}

}  // namespace

Status write_midi_file(const std::string& path, std::span<const NoteTriple> notes, float bpm,
                       std::optional<TimeSignature> time_signature) {
  if (path.empty()) return fail(create_error(path, io_error_from_errno(ENOENT)));
  // A C string ends at its first NUL, so such a path would name a different file.
  if (path.find('\0') != std::string::npos) return fail(create_error(path, io_error_from_errno(EINVAL)));
  // Encoded before anything is created, so a bad input leaves the old file alone.
  VELKOR_TRY(bytes, encode_midi_file(notes, bpm, time_signature).context(write_message(path)));
  auto file = OutputFile::create(path);
  if (!file) return fail(create_error(path, std::move(file).error()));
  Status status = file->write(bytes.data(), bytes.size());
  // Commits only after the full write succeeded; a failure of either step is reported as a write
  // error.
  if (status) status = file->commit();
  if (!status) return fail(write_error(path, std::move(status).error()));
  return ok();
}

}  // namespace velkor::midi
