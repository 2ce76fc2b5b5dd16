// libFuzzer target: any bytes as a safetensors file; tensors are viewed and applied
// to a walk that asks for every listed path (shapes as listed, f32 wanted).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "weights/record.h"
#include "weights/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::weights;
  std::vector<std::byte> bytes(size);
  if (size) std::memcpy(bytes.data(), data, size);
  auto ck = safetensors::parse(std::make_shared<MemorySource>(std::move(bytes)));
  if (!ck) return 0;
  RecordWalk walk;
  for (const auto& t : ck->tensors) {
    auto v = t.view();
    if (v && v->bytes.size != t.end - t.begin) __builtin_trap();
    walk.param("Linear", t.path, {t.shape, kF32Only}, nullptr);
  }
  auto store = WeightStore::from_snapshots(ck->tensors);
  if (!store) return 0;
  store->set_adapters({pytorch_adapter()});
  (void)apply_report(*store, walk);
  return 0;
}
