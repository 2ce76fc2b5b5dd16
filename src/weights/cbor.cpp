/*
 * Decodes CBOR items from a byte span through one cursor, pos_, that moves forward only. Each
 * typed read first steps over tags, then takes the initial byte, whose top three bits give the
 * major type and low five bits the additional information, and lets read_argument decode the value
 * or length. Lengths and counts are compared with the remaining bytes before they are used.
 * Callers usually peek to choose a read, or call skip to pass over a whole item, nested or not. A
 * failed call may leave the cursor in the middle of an item.
 */
#include "weights/cbor.h"

#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace velkor::weights::cbor {

namespace {
constexpr uint8_t kMajorUnsigned = 0, kMajorNegative = 1, kMajorBytes = 2, kMajorText = 3, kMajorArray = 4,
                  kMajorMap = 5, kMajorTag = 6;
// Additional information 31 means indefinite length on strings, arrays and maps; with major type 7
// it forms the break byte 0xFF.
constexpr uint8_t kIndefinite = 31;
constexpr size_t kMaxTags = 64;  // tags in front of one item

const char* kind_name(uint8_t major) {
  switch (major) {
    case kMajorUnsigned: return "unsigned integer";
    case kMajorNegative: return "negative integer";
    case kMajorBytes: return "byte string";
    case kMajorText: return "text string";
    case kMajorArray: return "array";
    case kMajorMap: return "map";
    case kMajorTag: return "tag";
    default: return "simple value or float";
  }
}
}  // namespace

Result<uint8_t> Reader::next_byte() {
  if (pos_ >= in_.size()) return fail("unexpected end of input at offset {}", pos_);
  return static_cast<uint8_t>(in_[pos_++]);
}

// Values below 24 sit in the initial byte itself; 24 to 27 announce 1, 2, 4 or 8 big-endian bytes.
// The bytes 19 01 00 (hex) have info 25, so two bytes follow and give 256. Info 28 to 31 fails, so
// callers that accept indefinite lengths must test for 31 first.
Result<uint64_t> Reader::read_argument(uint8_t info) {
  if (info < 24) return uint64_t{info};
  size_t width;
  switch (info) {
    case 24: width = 1; break;
    case 25: width = 2; break;
    case 26: width = 4; break;
    case 27: width = 8; break;
    // The initial byte is already consumed, hence pos_ - 1 to point at it.
    default: return fail("invalid additional information {} at offset {}", info, pos_ - 1);
  }
  if (remaining() < width) return fail("unexpected end of input at offset {}", pos_);
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
  return v;
}

// On success pos_ is inside the input and rests on a byte that is not a tag, which lets peek index
// it without its own check.
Status Reader::skip_tags() {
  for (size_t n = 0;; ++n) {
    if (pos_ >= in_.size()) return fail("unexpected end of input at offset {}", pos_);
    uint8_t ib = static_cast<uint8_t>(in_[pos_]);
    if ((ib >> 5) != kMajorTag) return ok();
    // Checked only once another tag is seen, so 64 tags pass and the 65th fails.
    if (n == kMaxTags) return fail("too many tags at offset {}", pos_);
    ++pos_;
    VELKOR_CHECK(read_argument(ib & 31));
  }
}

// Consumes the tags but not the item, so position() may move while repeated calls give the same
// kind.
Result<Kind> Reader::peek() {
  VELKOR_CHECK(skip_tags());
  uint8_t ib = static_cast<uint8_t>(in_[pos_]);
  switch (ib >> 5) {
    case kMajorUnsigned: return Kind::Unsigned;
    case kMajorNegative: return Kind::Negative;
    case kMajorBytes: return Kind::Bytes;
    case kMajorText: return Kind::Text;
    case kMajorArray: return Kind::Array;
    case kMajorMap: return Kind::Map;
    default: break;
  }
  uint8_t info = ib & 31;
  // Major type 7 is all that is left here, split by info: 31 is a break, 25 to 27 are half, single
  // and double floats.
  if (info == kIndefinite) return Kind::Break;
  if (info >= 25 && info <= 27) return Kind::Float;
  return Kind::Simple;
}

Result<uint64_t> Reader::read_unsigned() {
  VELKOR_CHECK(skip_tags());
  size_t at = pos_;
  VELKOR_TRY(ib, next_byte());
  if ((ib >> 5) != kMajorUnsigned)
    return fail("invalid type: {} at offset {}, expected unsigned integer", kind_name(ib >> 5), at);
  return read_argument(ib & 31);
}

Result<std::string> Reader::read_text() {
  VELKOR_CHECK(skip_tags());
  size_t at = pos_;
  VELKOR_TRY(ib, next_byte());
  if ((ib >> 5) != kMajorText) return fail("invalid type: {} at offset {}, expected text string", kind_name(ib >> 5), at);
  std::string out;
  if ((ib & 31) == kIndefinite) {
    // Chunks of definite-length text strings up to a break.
    for (;;) {
      size_t chunk_at = pos_;
      VELKOR_TRY(cb, next_byte());
      if (cb == 0xFF) {
        // Validated after joining, so a character split across two chunks is accepted.
        if (!unicode::is_valid_utf8(out)) return fail("invalid UTF-8 in text string at offset {}", at);
        return out;
      }
      // Chunks must be definite text strings; a nested indefinite string or a tag is refused.
      if ((cb >> 5) != kMajorText || (cb & 31) == kIndefinite)
        return fail("invalid chunk in indefinite-length text string at offset {}", chunk_at);
      VELKOR_TRY(n, read_argument(cb & 31));
      // Compared as 64-bit values before the cast, so a huge length can neither wrap nor move pos_
      // past the end.
      if (n > remaining()) return fail("text string of {} bytes at offset {} runs past the end", n, chunk_at);
      out.append(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(n));
      pos_ += static_cast<size_t>(n);
    }
  }
  VELKOR_TRY(n, read_argument(ib & 31));
  if (n > remaining()) return fail("text string of {} bytes at offset {} runs past the end", n, at);
  out.assign(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(n));
  if (!unicode::is_valid_utf8(out)) return fail("invalid UTF-8 in text string at offset {}", at);
  pos_ += static_cast<size_t>(n);
  return out;
}

Result<std::optional<uint64_t>> Reader::read_container_header(uint8_t major) {
  VELKOR_CHECK(skip_tags());
  size_t at = pos_;
  VELKOR_TRY(ib, next_byte());
  if ((ib >> 5) != major)
    return fail("invalid type: {} at offset {}, expected {}", kind_name(ib >> 5), at, kind_name(major));
  if ((ib & 31) == kIndefinite) return std::optional<uint64_t>{};
  VELKOR_TRY(n, read_argument(ib & 31));
  // Every element takes at least one byte (a map entry two): a count that cannot
  // fit in what remains is refused before anyone reserves room for it.
  uint64_t min_bytes = major == kMajorMap ? 2 : 1;
  // Dividing avoids the overflow that doubling n could cause. With 5 bytes left a map may claim 2
  // entries, since 5 / 2 is 2; a claim of 3 fails.
  if (n > remaining() / min_bytes)
    return fail("{} of {} elements at offset {} runs past the end", kind_name(major), n, at);
  return std::optional<uint64_t>{n};
}

Result<std::optional<uint64_t>> Reader::read_array_header() { return read_container_header(kMajorArray); }
Result<std::optional<uint64_t>> Reader::read_map_header() { return read_container_header(kMajorMap); }

// Looks without consuming and without skipping tags; read_break then takes the byte.
Result<bool> Reader::at_break() {
  if (pos_ >= in_.size()) return fail("unexpected end of input at offset {}", pos_);
  return static_cast<uint8_t>(in_[pos_]) == 0xFF;
}

Status Reader::read_break() {
  VELKOR_TRY(b, next_byte());
  if (b != 0xFF) return fail("expected break at offset {}", pos_ - 1);
  return ok();
}

Status Reader::skip() {
  // Iterative: a stack of the open containers with how many items each still holds
  // (an indefinite one ends at a break, which in a map may only follow a value).
  struct Open {
    uint64_t left;
    bool indefinite;
    bool map;
    uint64_t seen;
  };
  std::vector<Open> pending;
  // A definite frame holding one item stands for the item to skip; the loop ends when that frame
  // is used up and popped.
  pending.push_back({1, false, false, 0});
  while (!pending.empty()) {
    Open& top = pending.back();
    if (top.indefinite) {
      VELKOR_TRY(brk, at_break());
      if (brk) {
        // Keys and values are counted alike, so an odd count means the last key has no value.
        if (top.map && top.seen % 2 != 0) return fail("break after a map key at offset {}", pos_);
        ++pos_;
        pending.pop_back();
        continue;
      }
      ++top.seen;
    } else {
      if (top.left == 0) {
        pending.pop_back();
        continue;
      }
      // Counted before the item is decoded, because a push_back below may reallocate the vector
      // and leave top dangling.
      --top.left;
    }
    VELKOR_CHECK(skip_tags());
    size_t at = pos_;
    VELKOR_TRY(ib, next_byte());
    uint8_t major = ib >> 5, info = ib & 31;
    switch (major) {
      case kMajorUnsigned:
      case kMajorNegative: {
        if (info == kIndefinite) return fail("invalid indefinite integer at offset {}", at);
        VELKOR_CHECK(read_argument(info));
        break;
      }
      case kMajorBytes:
      case kMajorText: {
        if (info == kIndefinite) {
          for (;;) {
            size_t chunk_at = pos_;
            VELKOR_TRY(cb, next_byte());
            // Leaves the chunk loop only, not the switch.
            if (cb == 0xFF) break;
            if ((cb >> 5) != major || (cb & 31) == kIndefinite)
              return fail("invalid chunk in indefinite-length string at offset {}", chunk_at);
            VELKOR_TRY(n, read_argument(cb & 31));
            if (n > remaining()) return fail("string of {} bytes at offset {} runs past the end", n, chunk_at);
            pos_ += static_cast<size_t>(n);
          }
        } else {
          VELKOR_TRY(n, read_argument(info));
          if (n > remaining()) return fail("string of {} bytes at offset {} runs past the end", n, at);
          pos_ += static_cast<size_t>(n);
        }
        break;
      }
      case kMajorArray:
      case kMajorMap: {
        // pending also holds the starting frame, so 64 nested containers fit and the 65th is
        // refused.
        if (pending.size() > kMaxDepth) return fail("nesting deeper than {} at offset {}", kMaxDepth, at);
        if (info == kIndefinite) {
          pending.push_back({0, true, major == kMajorMap, 0});
        } else {
          VELKOR_TRY(n, read_argument(info));
          uint64_t per = major == kMajorMap ? 2 : 1;
          if (n > remaining() / per) return fail("{} of {} elements at offset {} runs past the end", kind_name(major), n, at);
          // A definite map becomes a plain run of items, 3 entries giving 6. The check above
          // bounds n * per by the remaining bytes, so it cannot overflow.
          pending.push_back({n * per, false, false, 0});
        }
        break;
      }
      default: {  // simple values and floats
        // Breaks that close an indefinite container are handled at the top of the loop; one that
        // gets here is at the top level, in a definite container or behind a tag.
        if (info == kIndefinite) return fail("unexpected break at offset {}", at);
        if (info == 24) {
          VELKOR_CHECK(next_byte());
        } else if (info >= 25 && info <= 27) {
          // The argument bytes are the float itself, 2, 4 or 8 of them, read and dropped.
          VELKOR_CHECK(read_argument(info));
        } else if (info > 27) {
          return fail("invalid additional information {} at offset {}", info, at);
        }
        break;
      }
    }
  }
  return ok();
}

}  // namespace velkor::weights::cbor
