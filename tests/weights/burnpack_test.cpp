/*
 * Tests the burnpack reader: where it places tensors, which files it refuses and with what
 * message, and whether reads and mappings return the right bytes. Most inputs are built in memory
 * with the fixture encoder and passed to burnpack::list, so single fields can be made wrong. Tests
 * that need a real file write it to a temporary directory, list it, and then read or map the
 * listed snapshots, in some cases after truncating the file. One test uses a file made by Python,
 * so that reader and fixture writer cannot merely agree on the same mistake.
 */
#include "weights/burnpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "fixture_writer.h"
#include "test_util.h"

namespace velkor::weights {
namespace {

using fixtures::assemble_burnpack;
using fixtures::burnpack_metadata;
using fixtures::CborWriter;
using fixtures::RawDescriptor;
using testing::memory;
using testing::TempDir;

std::vector<std::byte> bytes_of(std::initializer_list<uint8_t> b) {
  std::vector<std::byte> out;
  for (uint8_t x : b) out.push_back(std::byte{x});
  return out;
}

// Since 7 is odd, the values repeat only after 256 bytes (1, 8, 15, ...), so data read from a
// slightly wrong offset differs from what is expected.
std::vector<std::byte> counting_bytes(size_t n) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::byte(static_cast<uint8_t>(i * 7 + 1));
  return out;
}

// Metadata of exactly `target` bytes: one F32 [2] tensor plus an ignored "notes" key
// whose text is sized to fit.
std::vector<std::byte> metadata_of_length(size_t target) {
  // Searches for the padding instead of computing it, because the length prefix of the text grows
  // too: going from 23 to 24 characters adds two bytes. A target that falls in such a step cannot
  // be reached and ends in the failure below.
  for (size_t pad = 0; pad < 2 * target + 64; ++pad) {
    CborWriter w;
    // The descriptor has three keys and no "param_id", so the cases built on it also show that the
    // reader lists a tensor without one.
    w.map(2).text("tensors").map(1).text("w").map(3);
    w.text("dtype").text("F32").text("shape").array(1).unsigned_int(2);
    w.text("data_offsets").array(2).unsigned_int(0).unsigned_int(8);
    w.text("notes").text(std::string(pad, 'n'));
    if (w.data().size() == target) return w.data();
  }
  ADD_FAILURE() << "cannot build metadata of " << target << " bytes";
  return {};
}

// start and end are relative to the data section and are written as given. data_bytes is
// independent of them, so a file can declare more data than it holds.
std::vector<std::byte> one_tensor(const std::string& dtype, std::vector<uint64_t> shape, uint64_t start, uint64_t end,
                                  size_t data_bytes, uint16_t version = 1) {
  auto md = burnpack_metadata({{"t", dtype, std::move(shape), start, end}});
  return assemble_burnpack(md, counting_bytes(data_bytes), version);
}

// One tensor "t" whose dtype is a map {variant: storage} (a scheme map for QFloat).
std::vector<std::byte> dtype_map_tensor(const std::string& variant, const std::string& storage,
                                        std::vector<uint64_t> shape, uint64_t end) {
  CborWriter w;
  w.map(1).text("tensors").map(1).text("t").map(3).text("dtype").map(1).text(variant);
  // For QFloat the storage argument is not used: the variant maps to a nested map with a single
  // "value" key instead of a storage name.
  if (variant == "QFloat") {
    w.map(1).text("value").text("Q8S");
  } else {
    w.text(storage);
  }
  w.text("shape").array(shape.size());
  for (uint64_t d : shape) w.unsigned_int(d);
  w.text("data_offsets").array(2).unsigned_int(0).unsigned_int(end);
  return w.data();
}

// One row of the table test below. file is a function, so the bytes are built when the row runs
// and under its trace name.
struct Case {
  const char* name;
  std::function<std::vector<std::byte>()> file;
  // Empty: the file lists. Otherwise the whole message, or its start when `prefix`.
  std::string error;
  // Set where only the start of the message is pinned, which leaves the decoder's own detail free
  // to change.
  bool prefix = false;
  std::function<void(const std::vector<TensorSnapshot>&)> check = nullptr;
};

TEST(Burnpack, LayoutRulesAndLimits) {
  // Offsets in the results and messages count from the start of the file, while the descriptors
  // count from the data section. For these small files the data starts at 256, so a declared start
  // of 8 and end of 4 are reported as 264 and 260.
  const std::vector<Case> cases = {
      {"L=246 puts the data at 256",
       [] { return assemble_burnpack(metadata_of_length(246), counting_bytes(8)); }, "", false,
       [](auto& s) {
         ASSERT_EQ(s.size(), 1u);
         // The 10-byte header plus 246 bytes of metadata end exactly at 256, so no padding is
         // needed.
         EXPECT_EQ(s[0].begin, 256u);
         EXPECT_EQ(s[0].end, 264u);
       }},
      {"L=247 puts the data at 512",
       [] { return assemble_burnpack(metadata_of_length(247), counting_bytes(8)); }, "", false,
       [](auto& s) {
         ASSERT_EQ(s.size(), 1u);
         // One more byte of metadata ends at 257, which pushes the data to the next multiple of
         // 256.
         EXPECT_EQ(s[0].begin, 512u);
       }},
      {"L=0 has no CBOR item", [] { return assemble_burnpack({}, {}); }, "Metadata deserialization error: ", true},
      {"version 0 reads like 1", [] { return one_tensor("F32", {2}, 0, 8, 8, 0); }, ""},
      {"version 1", [] { return one_tensor("F32", {2}, 0, 8, 8, 1); }, ""},
      {"version 2", [] { return one_tensor("F32", {2}, 0, 8, 8, 2); }, "Unsupported version"},
      {"wrong magic",
       [] { return assemble_burnpack(burnpack_metadata({}), {}, 1, 0x4255524F); }, "Invalid magic number"},
      {"header shorter than 10 bytes", [] { return bytes_of({0x4E, 0x52, 0x55, 0x42, 1, 0}); }, "I/O error: ", true},
      {"metadata shorter than L",
       [] {
         auto f = one_tensor("F32", {2}, 0, 8, 8);
         // Leaves the 10-byte header and 10 bytes of metadata, while the header still declares the
         // full length.
         f.resize(20);
         return f;
       },
       "I/O error: ", true},
      {"metadata above 100 MiB",
       [] {
         auto f = bytes_of({0x4E, 0x52, 0x55, 0x42, 1, 0});
         // One byte above 100 * 1024 * 1024. Nothing follows the header, so the expected
         // validation error also shows that the limit is checked before the metadata is read;
         // otherwise this would be an I/O error.
         uint32_t l = 104857601;
         for (int i = 0; i < 4; ++i) f.push_back(std::byte((l >> (8 * i)) & 0xFF));
         return f;
       },
       "Validation error: Metadata size 104857601 exceeds maximum allowed size of 104857600 bytes (potential DoS "
       "attack)"},
      {"F16 [2, 3] declaring 24 bytes", [] { return one_tensor("F16", {2, 3}, 0, 24, 24); },
       "Validation error: tensor 't' declares 24 bytes but its shape [2, 3] and dtype F16 need 12"},
      {"scalar F32 needs 4 bytes", [] { return one_tensor("F32", {}, 0, 4, 4); }, "", false,
       [](auto& s) { EXPECT_TRUE(s[0].shape.empty()); }},
      {"scalar F32 with 8 bytes", [] { return one_tensor("F32", {}, 0, 8, 8); },
       "Validation error: tensor 't' declares 8 bytes but its shape [] and dtype F32 need 4"},
      {"[0, 3072] needs no bytes", [] { return one_tensor("F32", {0, 3072}, 16, 16, 16); }, "", false,
       [](auto& s) { EXPECT_EQ(s[0].begin, s[0].end); }},
      {"end before start", [] { return one_tensor("F32", {1}, 8, 4, 8); },
       "Validation error: Tensor 't' has corrupted offset data: end 260 < start 264"},
      {"offset overflow", [] { return one_tensor("F32", {1}, UINT64_MAX - 10, UINT64_MAX - 6, 8); },
       "Validation error: Tensor 't' has corrupted offset data: overflow"},
      {"tensor above 10 GiB", [] { return one_tensor("U8", {10737418241}, 0, 10737418241, 8); },
       "Validation error: Tensor 't' size 10737418241 exceeds maximum allowed size of 10737418240 bytes (potential "
       "DoS attack)"},
      {"byte length overflow", [] { return one_tensor("F32", {1ull << 62, 2}, 0, 8, 8); },
       "Validation error: tensor 't' byte length calculation overflows u64 for shape [4611686018427387904, 2] and "
       "dtype F32"},
      {"one byte short of the last tensor's end",
       [] {
         auto f = one_tensor("F32", {2}, 0, 8, 8);
         // The tensor ends at 256 + 8 = 264, and the file now has 263 bytes.
         f.pop_back();
         return f;
       },
       "Validation error: File truncated: expected at least 264 bytes, got 263 bytes"},
      {"shared and overlapping ranges",
       [] {
         // "a" and "b" have the same range and "c" starts inside it. The format permits both, and
         // shared weights depend on it.
         auto md = burnpack_metadata({{"a", "F32", {2}, 0, 8}, {"b", "F32", {2}, 0, 8}, {"c", "U8", {6}, 2, 8}});
         return assemble_burnpack(md, counting_bytes(8));
       },
       "", false, [](auto& s) { EXPECT_EQ(s[0].begin, s[1].begin); }},
      {"extra metadata key",
       [] { return assemble_burnpack(burnpack_metadata({{"t", "F32", {1}, 0, 4}}, {"notes"}), counting_bytes(4)); },
       ""},
      {"unknown dtype", [] { return one_tensor("F128", {1}, 0, 16, 16); }, "Metadata deserialization error: ", true},
      {"missing tensors key",
       [] {
         CborWriter w;
         // A valid map whose only key is a different one, so the error comes from the absent field
         // and not from decoding.
         w.map(1).text("metadata").map(0);
         return assemble_burnpack(w.data(), {});
       },
       "Metadata deserialization error: missing field `tensors`"},
      {"tensors key twice",
       [] {
         CborWriter w;
         // Both values are empty maps, so nothing but the repeated key can be refused.
         w.map(2).text("tensors").map(0).text("tensors").map(0);
         return assemble_burnpack(w.data(), {});
       },
       "Metadata deserialization error: duplicate field `tensors`"},
      {"metadata not a map",
       [] {
         CborWriter w;
         w.array(0);
         return assemble_burnpack(w.data(), {});
       },
       "Metadata deserialization error: ", true},
      {"shape holding a negative number",
       [] {
         CborWriter w;
         w.map(1).text("tensors").map(1).text("t").map(3).text("dtype").text("F32");
         // CBOR stores a negative number as -1 - n, so the argument 0 here means -1.
         w.text("shape").array(1).negative_int(0).text("data_offsets").array(2).unsigned_int(0).unsigned_int(4);
         return assemble_burnpack(w.data(), counting_bytes(4));
       },
       "Metadata deserialization error: ", true},
      {"data_offsets of three numbers",
       [] {
         CborWriter w;
         w.map(1).text("tensors").map(1).text("t").map(3).text("dtype").text("F32");
         w.text("shape").array(1).unsigned_int(1).text("data_offsets").array(3).unsigned_int(0).unsigned_int(4).unsigned_int(4);
         return assemble_burnpack(w.data(), counting_bytes(4));
       },
       "Metadata deserialization error: ", true},
      {"array claiming more elements than bytes remain",
       [] {
         CborWriter w;
         w.map(1).text("tensors").map(1).text("t").map(3).text("dtype").text("F32");
         // Writes only the array head, claiming 2^40 - 1 elements with none behind it. The reader
         // must report an error and not try to reserve room for the claimed count.
         w.text("shape").head(4, 0xFFFFFFFFFFull);
         return assemble_burnpack(w.data(), {});
       },
       "Metadata deserialization error: ", true},
      {"deeply nested skipped value",
       [] {
         CborWriter w;
         w.map(2).text("tensors").map(0).text("notes");
         // Each array holds the next, 100000 levels deep, under a key the reader skips. Skipping
         // must end in an error and not use up the stack.
         for (int i = 0; i < 100000; ++i) w.array(1);
         w.unsigned_int(0);
         return assemble_burnpack(w.data(), {});
       },
       "Metadata deserialization error: ", true},
      {"tensor path not UTF-8",
       [] { return assemble_burnpack(burnpack_metadata({{"w\xff", "F32", {1}, 0, 4}}), counting_bytes(4)); },
       "Metadata deserialization error: invalid UTF-8", true},
      {"Bool stored as U32 takes 4 bytes an element",
       [] { return assemble_burnpack(dtype_map_tensor("Bool", "U32", {2}, 8), counting_bytes(8)); }, "", false,
       [](auto& s) {
         EXPECT_EQ(s[0].dtype, ElementType::Bool);
         // The storage type sets the width: 2 elements of 4 bytes match the 8 declared. The next
         // case declares the same 8 bytes with native storage, where only 2 are needed.
         EXPECT_EQ(s[0].element_bytes, 4u);
       }},
      {"Bool stored natively takes 1 byte an element",
       [] { return assemble_burnpack(dtype_map_tensor("Bool", "Native", {2}, 8), counting_bytes(8)); },
       "Validation error: tensor 't' declares 8 bytes but its shape [2] and dtype Bool need 2"},
      {"QFloat bytes are not tied to the shape",
       [] { return assemble_burnpack(dtype_map_tensor("QFloat", "", {64, 64}, 5), counting_bytes(5)); }, "", false,
       [](auto& s) { EXPECT_EQ(s[0].byte_length(), 5u); }},
      {"Flex32 takes 4 bytes an element", [] { return one_tensor("Flex32", {3}, 0, 12, 12); }, ""},
      {"dtype an empty map",
       [] {
         CborWriter w;
         // The dtype may be a map from variant to storage, so an empty one is valid CBOR but names
         // no type.
         w.map(1).text("tensors").map(1).text("t").map(3).text("dtype").map(0);
         w.text("shape").array(1).unsigned_int(1).text("data_offsets").array(2).unsigned_int(0).unsigned_int(4);
         return assemble_burnpack(w.data(), counting_bytes(4));
       },
       "Metadata deserialization error: empty dtype map in tensor 't'"},
      {"skipped indefinite map ending after a key",
       [] {
         CborWriter w;
         // 0xBF opens a map without a count and 0xFF closes it. The break comes where the value of
         // "k" should be, and this must be noticed even though the map is skipped.
         w.map(2).text("tensors").map(0).text("notes").raw({0xBF}).text("k").raw({0xFF});
         return assemble_burnpack(w.data(), {});
       },
       "Metadata deserialization error: break after a map key", true},
      {"indefinite map never closed",
       [] {
         CborWriter w;
         // The outer map has no 0xFF, so the input ends while another key or a break is still due.
         w.raw({0xBF}).text("tensors").map(0);
         return assemble_burnpack(w.data(), {});
       },
       "Metadata deserialization error: ", true},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure message, since all cases share the assertions below.
    SCOPED_TRACE(c.name);
    auto result = burnpack::list(memory(c.file()));
    if (c.error.empty()) {
      // An ASSERT leaves the whole test, so the cases after a failing one do not run.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      if (c.check) c.check(*result);
    } else {
      ASSERT_FALSE(result.has_value());
      // rfind with position 0 can match only at index 0, so the comparison means "starts with".
      if (c.prefix)
        EXPECT_EQ(result.error().message().rfind(c.error, 0), 0u) << result.error().message();
      else
        EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(Burnpack, TagsFloatsAndIndefiniteLengthsDecode) {
  // Each item opened with 0xBF, 0x9F or 0x7F has no count and needs its own 0xFF, innermost first.
  // Removing or moving one changes which container the following keys belong to.
  CborWriter w;
  w.raw({0xBF}).text("notes").raw({0xF9, 0x3C, 0x00});              // indefinite map; half-float value skipped
  w.text("tensors").tag(55799).raw({0xBF}).text("t").raw({0xBF});  // tagged, indefinite maps
  w.text("dtype").raw({0x7F}).text("F").text("32").raw({0xFF});      // chunked text "F32"
  w.text("shape").raw({0x9F}).unsigned_int(2).raw({0xFF});           // indefinite array
  // A tag prefixes the next item and is not an item itself, so the array still has two elements.
  w.text("data_offsets").array(2).tag(2).unsigned_int(0).unsigned_int(8);
  w.text("junk").raw({0xFB, 0, 0, 0, 0, 0, 0, 0, 0});               // a double, skipped
  w.raw({0xFF});                                                     // end of descriptor
  w.raw({0xFF});                                                     // end of tensors
  w.text("metadata").map(1).text("k").raw({0xF5});                   // true
  w.raw({0xFF});
  auto result = burnpack::list(memory(assemble_burnpack(w.data(), counting_bytes(8))));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].dtype, ElementType::F32);
  // The shape and dtype come from the indefinite array and the chunked text, so both must have
  // been put back together correctly.
  EXPECT_EQ((*result)[0].shape, std::vector<uint64_t>{2});
}

TEST(Burnpack, TensorCountLimit) {
  // The two counts lie on either side of the limit: the first must still list and the second must
  // be refused.
  for (size_t n : {size_t{100000}, size_t{100001}}) {
    std::vector<RawDescriptor> d;
    d.reserve(n);
    // A shape of [0] needs no bytes, so the files have no data section to fill and only the count
    // matters.
    for (size_t i = 0; i < n; ++i) d.push_back({fmt::format("t{}", i), "F32", {0}, 0, 0});
    auto result = burnpack::list(memory(assemble_burnpack(burnpack_metadata(d), {})));
    if (n == 100000) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->size(), n);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "Validation error: File contains 100001 tensors, exceeding maximum of 100000 (potential DoS attack)");
    }
  }
  // Descriptors past the limit are still decoded: a malformed one among them is a
  // deserialization error, as it would be with every descriptor held.
  CborWriter w;
  // The count is two above the limit and the last descriptor, i = 100001, has the bad dtype. A
  // reader that stopped at the limit would report the count instead of the dtype.
  w.map(1).text("tensors").map(100002);
  for (size_t i = 0; i < 100002; ++i) {
    w.text(fmt::format("t{}", i)).map(3).text("dtype").text(i == 100001 ? "F128" : "F32");
    w.text("shape").array(1).unsigned_int(0).text("data_offsets").array(2).unsigned_int(0).unsigned_int(0);
  }
  auto late = burnpack::list(memory(assemble_burnpack(w.data(), {})));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "Metadata deserialization error: unknown dtype `F128`");
}

// A source that claims a size it does not hold.
class SizedSource : public ByteSource {
 public:
  SizedSource(std::vector<std::byte> bytes, uint64_t size) : inner_(std::move(bytes)), size_(size) {}
  // Returns the claimed size, while read goes to the bytes really held. The difference allows
  // tests of huge or shrunken files without creating them.
  uint64_t size() const override { return size_; }
  Result<TensorBytes> read(uint64_t o, uint64_t l) const override { return inner_.read(o, l); }
  const std::string& name() const override { return inner_.name(); }

 private:
  MemorySource inner_;
  uint64_t size_;
};

TEST(Burnpack, FileSizeLimitAndInconsistentSource) {
  // One byte above 100 * 1024^3. The content itself is valid, so only the claimed size can cause
  // the error.
  auto big = std::make_shared<SizedSource>(one_tensor("F32", {2}, 0, 8, 8), 107374182401ull);
  auto r = burnpack::list(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Validation error: File size 107374182401 bytes exceeds maximum allowed size of 107374182400 bytes");

  // Lists (the size says the data is there) but the read comes up short.
  auto f = one_tensor("F32", {2}, 0, 8, 8);
  // Cuts the 264-byte file to 260 while the source goes on claiming 264. The tensor at 256-264
  // passes the listing, but its read finds 4 of the 8 bytes.
  f.resize(f.size() - 4);
  auto lying = std::make_shared<SizedSource>(f, f.size() + 4);
  auto listed = burnpack::list(lying);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  auto data = burnpack::read_tensor((*listed)[0]);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(),
            "Tensor bytes size mismatch: deferred source has inconsistent length (expected 8, got 4)");
}

TEST(Burnpack, ListsByPathAndReadsOnDemand) {
  TempDir dir;
  using fixtures::Fill;
  // The order here differs from the sorted order checked below, so a reader that merely kept the
  // file order would fail.
  std::vector<fixtures::FixtureTensor> tensors = {
      {"b.weight", ElementType::F32, {2, 3}, Fill::random(1)},
      {"a", ElementType::BF16, {4}, Fill::random(2)},
      {"B", ElementType::F16, {3}, Fill::constant(0.5)},
      {"a.z", ElementType::I64, {2}, Fill::constant(-3)},
  };
  ASSERT_TRUE(fixtures::write_burnpack(dir.path("m.bpk"), tensors).has_value());
  // The extension is added when the name has none.
  auto listed = burnpack::open_and_list(dir.path("m"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<std::string> paths;
  for (auto& s : *listed) paths.push_back(s.path);
  // The order is by byte value, so upper case comes before lower case and "a" before "a.z".
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a.z", "b.weight"}));
  for (auto& s : *listed) {
    SCOPED_TRACE(s.path);
    // Looks the tensor up by path, because listing order and input order differ.
    const auto& t = *std::find_if(tensors.begin(), tensors.end(), [&](auto& x) { return x.path == s.path; });
    // Running the same fill again gives the same bytes, even for random fills, because the seed is
    // part of the Fill.
    auto expected = fixtures::fill_bytes(t.dtype, *checked_element_count(t.shape), t.fill);
    // Both ways of getting the data must give the same content; only the mapped flag may differ.
    for (bool view : {false, true}) {
      auto data = view ? burnpack::map_tensor(s) : burnpack::read_tensor(s);
      ASSERT_TRUE(data.has_value()) << data.error().message();
      EXPECT_EQ(data->bytes.mapped, view);  // the writer aligns every range
      EXPECT_EQ(data->shape, t.shape);
      EXPECT_EQ(data->dtype, t.dtype);
      ASSERT_EQ(data->bytes.size, expected->size());
      EXPECT_EQ(std::memcmp(data->bytes.data, expected->data(), expected->size()), 0);
    }
  }
}

TEST(Burnpack, OpenFailureNamesThePath) {
  // The path has an extension, so no second name is tried and the message carries exactly this
  // one.
  auto r = burnpack::open_and_list("/nonexistent-dir/m.bpk");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "I/O error: cannot open '/nonexistent-dir/m.bpk': No such file or directory (os error 2)");
}

TEST(Burnpack, UnalignedRangeIsCopiedNotMapped) {
  TempDir dir;
  // The data section starts at a multiple of 256, so a range at offset 1 is not aligned for a
  // 4-byte float and one at offset 4 is.
  auto md = burnpack_metadata({{"odd", "F32", {1}, 1, 5}, {"even", "F32", {1}, 4, 8}});
  auto file = assemble_burnpack(md, counting_bytes(8));
  ASSERT_TRUE(fixtures::write_file(dir.path("u.bpk"), file).has_value());
  auto listed = burnpack::open_and_list(dir.path("u.bpk"));
  ASSERT_TRUE(listed.has_value());
  for (auto& s : *listed) {
    auto d = burnpack::map_tensor(s);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->bytes.mapped, s.path == "even") << s.path;
    // begin counts from the start of the file, so it indexes the assembled buffer directly. The
    // copied tensor must hold the same bytes as the file.
    EXPECT_EQ(std::memcmp(d->bytes.data, file.data() + s.begin, 4), 0);
  }
}

TEST(Burnpack, FileThatShrinksAfterListingIsAnErrorNotZeros) {
  TempDir dir;
  using fixtures::Fill;
  ASSERT_TRUE(fixtures::write_burnpack(dir.path("s.bpk"), {{"w", ElementType::F32, {4096}, Fill::constant(1)}}).has_value());
  auto listed = burnpack::open_and_list(dir.path("s.bpk"));
  ASSERT_TRUE(listed.has_value());
  // Keeps 100 of the 4096 * 4 = 16384 data bytes. The snapshot was taken before, so it still
  // describes the full range.
  ASSERT_EQ(::truncate(dir.path("s.bpk").c_str(), static_cast<off_t>((*listed)[0].begin + 100)), 0);
  auto read = burnpack::read_tensor((*listed)[0]);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "Tensor bytes size mismatch: deferred source has inconsistent length (expected 16384, got 100)");
  // Asking for a view of the shrunk range fails the same way: no mapping of pages past the end.
  auto mapped = burnpack::map_tensor((*listed)[0]);
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error().message(),
            "Tensor bytes size mismatch: deferred source has inconsistent length (expected 16384, got 100)");
}

TEST(Burnpack, SharedRangeFixtureStaysSmall) {
  TempDir dir;
  using fixtures::Fill;
  std::vector<fixtures::FixtureTensor> tensors;
  // All 28 tensors name the group "z" and so point at a single range of 8192 * 3072 * 4 bytes, 96
  // MiB, instead of 28 of them.
  for (int i = 0; i < 28; ++i)
    tensors.push_back({fmt::format("layers.{}.w1.weight", i), ElementType::F32, {8192, 3072}, Fill::zeros(), "z"});
  // A group with one member is laid out like a tensor without a group. Its 12288 bytes of ones are
  // the only tensor data really written.
  tensors.push_back({"norm.scale", ElementType::F32, {3072}, Fill::constant(1), "ones"});
  tensors.push_back({"embed.weight", ElementType::F32, {131072, 3072}, Fill::zeros()});
  const std::string path = dir.path("big.bpk");
  ASSERT_TRUE(fixtures::write_burnpack(path, tensors).has_value());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Compared with the embedding alone, 1.5 GiB; the shared range and the ones come on top.
  EXPECT_GT(static_cast<uint64_t>(st.st_size), 131072ull * 3072 * 4);  // the full declared size...
  // st_blocks counts units of 512 bytes that are really allocated, whatever the block size of the
  // file system. The 16 MiB bound leaves ample room for the metadata and the ones.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16u << 20);      // ...nearly all of it holes
  auto listed = burnpack::open_and_list(path);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // 28 layers plus two: sharing a range does not merge the entries.
  ASSERT_EQ(listed->size(), 30u);
  const auto& norm = *std::find_if(listed->begin(), listed->end(), [](auto& s) { return s.path == "norm.scale"; });
  auto data = burnpack::read_tensor(norm);
  ASSERT_TRUE(data.has_value());
  const float* f = reinterpret_cast<const float*>(data->bytes.data);
  EXPECT_EQ(std::count(f, f + 3072, 1.0f), 3072);
  auto layer = burnpack::map_tensor((*listed)[0]);
  ASSERT_TRUE(layer.has_value());
  const float* z = reinterpret_cast<const float*>(layer->bytes.data);
  // Holes read back as zero bytes, and four zero bytes are 0.0f.
  EXPECT_EQ(std::count(z, z + 8192 * 3072, 0.0f), 8192 * 3072);
}

// An independent encoder: Python's cbor2 writes the metadata, NumPy the data.
TEST(Burnpack, ReadsFileWrittenByCbor2) {
  // Without these packages the test is skipped, not failed, so the suite runs on machines that
  // lack them.
  if (!testing::python_has("cbor2") || !testing::python_has("numpy")) GTEST_SKIP() << "cbor2/numpy not installed";
  TempDir dir;
  const std::string script = std::string(VELKOR_WEIGHTS_TEST_DIR) + "/write_burnpack_cbor2.py";
  // The script gets two paths, the burnpack file to write and a directory for the expected
  // results.
  ASSERT_EQ(testing::run_python(script, dir.path("py.bpk") + " " + dir.path("expected")), 0);
  auto listed = burnpack::open_and_list(dir.path("py.bpk"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // expected: one line per tensor "path dtype d0,d1 start end", then its raw bytes file.
  std::ifstream exp(dir.path("expected") + "/listing.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(exp, line);) lines.push_back(line);
  // Must stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(lines.size(), listed->size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& s = (*listed)[i];
    SCOPED_TRACE(s.path);
    // Compares whole lines at the same index, so the order of the listing is checked along with
    // dtype, shape and offsets.
    EXPECT_EQ(lines[i], fmt::format("{} {} {} {} {}", s.path, element_type_name(s.dtype), format_shape(s.shape),
                                    s.begin, s.end));
    std::ifstream raw(dir.path("expected") + "/" + s.path + ".bin", std::ios::binary);
    std::vector<char> want((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    auto data = burnpack::read_tensor(s);
    ASSERT_TRUE(data.has_value());
    // The size has to match before memcmp, which would otherwise read past the shorter buffer.
    ASSERT_EQ(data->bytes.size, want.size());
    EXPECT_EQ(std::memcmp(data->bytes.data, want.data(), want.size()), 0);
  }
}

}  // namespace
}  // namespace velkor::weights

namespace velkor::weights {
namespace {

// A mapped view whose file is truncated under it: the access ends the process with
// a clear message and status 1, not a crash and not zeros.
TEST(BurnpackDeathTest, TruncatedUnderAMappingEndsWithAMessage) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, so it
  // repeats the setup lines before reaching the block below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  using fixtures::Fill;
  const std::string path = dir.path("m.bpk");
  // 8192 floats take 32768 bytes, so the last byte lies several 4 KiB pages into the mapping.
  ASSERT_TRUE(fixtures::write_burnpack(path, {{"w", ElementType::F32, {8192}, Fill::constant(1)}}).has_value());
  // The block runs in the child. Each step that can go wrong exits with its own status, 3 to 5,
  // and 6 means the read went through, so status 1 can only come from the handling of the lost
  // file. Touching a mapped page beyond the end of a file raises SIGBUS, and volatile keeps the
  // compiler from dropping the read that does so.
  EXPECT_EXIT(
      {
        auto listed = burnpack::open_and_list(path);
        if (!listed) std::_Exit(3);
        auto view = burnpack::map_tensor((*listed)[0]);
        if (!view || !view->bytes.mapped) std::_Exit(4);
        if (::truncate(path.c_str(), 0) != 0) std::_Exit(5);
        volatile const std::byte* p = view->bytes.data;
        volatile std::byte sink = p[view->bytes.size - 1];
        (void)sink;
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(1), "Error: weight file changed on disk while mapped");
}

}  // namespace
}  // namespace velkor::weights
