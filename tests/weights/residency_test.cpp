// Residency advice on weight memory: file views may be prefetched and released
// (their bytes come back from the file), while owned memory is never touched,
// since dropping its pages would lose what it holds.
#include "weights/residency.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "weights/byte_source.h"
#include "weights/tensor_convert.h"

namespace velkor::weights {
namespace {

constexpr size_t kFloats = size_t(16) << 20;  // 64 MiB

std::vector<float> pattern() {
  std::vector<float> v(kFloats);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i % 9973) * 0.5f + 1.0f;
  return v;
}

// File-backed resident bytes of this process (Linux), or -1.
long long rss_file_bytes() {
  long long kb = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "RssFile: %lld kB", &kb) == 1) break;
    std::fclose(f);
  }
  return kb < 0 ? -1 : kb * 1024;
}

tensor::Tensor as_tensor(const TensorBytes& b) {
  auto t = tensor::Tensor::from_external(tensor::DType::F32, tensor::Shape{int64_t(kFloats)}, b.data, b.size,
                                         b.keepalive);
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(WeightResidency, MappedViewsAreAdvisedOwnedMemoryNever) {
  velkor::testing::TempDir dir;
  const std::vector<float> expect = pattern();
  const std::string path = dir.path("weights.bin");
  {
    std::ofstream out(path, std::ios::binary);
    // One page of header first, so the view starts inside the file.
    std::vector<char> head(4096 + 64, 'h');
    out.write(head.data(), std::streamsize(head.size()));
    out.write(reinterpret_cast<const char*>(expect.data()), std::streamsize(expect.size() * sizeof(float)));
  }
  auto source = FileSource::open(path);
  ASSERT_TRUE(source.has_value());
  const uint64_t bytes = kFloats * sizeof(float);
  auto view = (*source)->view(4096 + 64, bytes);
  auto owned = (*source)->read_exact(4096 + 64, bytes);
  ASSERT_TRUE(view.has_value() && owned.has_value());
  ASSERT_TRUE(view->mapped);
  const tensor::Tensor mapped = as_tensor(*view);
  const tensor::Tensor copy = as_tensor(*owned);
  MemorySource memory(std::vector<std::byte>(4096 * 4, std::byte{7}));
  auto in_memory = memory.view(0, 4096 * 4);
  ASSERT_TRUE(in_memory.has_value());

  struct Row {
    Residency advice;
    const char* name;
  };
  for (const Row& row : {Row{Residency::Prefetch, "prefetch"}, Row{Residency::Release, "release"}}) {
    SCOPED_TRACE(row.name);
    const tensor::Tensor* both[] = {&mapped, &copy, nullptr};
    const long long before = rss_file_bytes();
    EXPECT_EQ(advise_residency(both, row.advice), bytes);  // the view only
    const long long after = rss_file_bytes();
    if (before >= 0) {
      const long long grown = row.advice == Residency::Prefetch ? after - before : before - after;
      EXPECT_GE(grown, (long long)(bytes / 2));
    }
    EXPECT_FALSE(advise_mapped_range(in_memory->data, in_memory->size, row.advice));
    EXPECT_FALSE(advise_mapped_range(owned->data, owned->size, row.advice));
    // Whatever was advised, every tensor still reads its bytes.
    EXPECT_EQ(std::memcmp(mapped.raw(), expect.data(), bytes), 0);
    EXPECT_EQ(std::memcmp(copy.raw(), expect.data(), bytes), 0);
    EXPECT_EQ(std::to_integer<int>(in_memory->data[4096 * 3]), 7);
  }
  // A range running past the end of its view is not advised.
  EXPECT_FALSE(advise_mapped_range(view->data + 64, view->size, Residency::Release));
}

}  // namespace
}  // namespace velkor::weights
