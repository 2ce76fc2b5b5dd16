// libFuzzer target: any bytes as a burnpack file; every listed tensor is read and viewed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "weights/burnpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::byte> bytes(size);
  if (size) std::memcpy(bytes.data(), data, size);
  auto source = std::make_shared<velkor::weights::MemorySource>(std::move(bytes));
  auto listed = velkor::weights::burnpack::list(source);
  if (!listed) return 0;
  for (const auto& s : *listed) {
    auto r = velkor::weights::burnpack::read_tensor(s);
    auto v = velkor::weights::burnpack::map_tensor(s);
    if (r && v && r->bytes.size != v->bytes.size) __builtin_trap();
    if (r && r->bytes.size != s.end - s.begin) __builtin_trap();
  }
  return 0;
}
