// libFuzzer target: the CBOR decoder skipping any item, then reading typed values.
#include <cstddef>
#include <cstdint>
#include <span>

#include "weights/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::weights::cbor;
  // A view of the fuzzer's buffer, without a copy; both readers below start from its first byte.
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  Reader skipper(in);
  while (!skipper.at_end()) {
    size_t before = skipper.position();
    if (!skipper.skip()) break;
    // A skip that succeeds without advancing would repeat for ever, so it is reported as a crash.
    if (skipper.position() <= before) __builtin_trap();  // progress on every item
  }
  Reader typed(in);
  // This pass has no progress check, so the cap of 64 is what bounds it. A failed read just ends
  // it, as malformed input is expected.
  for (int i = 0; i < 64 && !typed.at_end(); ++i) {
    auto k = typed.peek();
    if (!k) break;
    bool ok = true;
    switch (*k) {
      case Kind::Unsigned: ok = typed.read_unsigned().has_value(); break;
      case Kind::Text: ok = typed.read_text().has_value(); break;
      case Kind::Array: ok = typed.read_array_header().has_value(); break;
      case Kind::Map: ok = typed.read_map_header().has_value(); break;
      default: ok = typed.skip().has_value(); break;
    }
    if (!ok) break;
  }
  return 0;
}
