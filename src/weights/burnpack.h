// Burnpack weight files (.bpk): header, CBOR metadata, data section.
//
// Layout: magic "NRUB" (0x4255524E little-endian), u16 version (0 or 1), u32
// metadata length L (at most 100 MiB), L bytes of CBOR metadata, padding up to the
// data section at (L + 265) & ~255, then the tensors' bytes. Open checks every
// descriptor against the file before returning; no tensor data is read until asked.
//
// Errors read like the format's own kinds: "Invalid magic number", "Unsupported
// version", "Metadata deserialization error: ...", "I/O error: ...", "Tensor bytes
// size mismatch: ...", "Validation error: ...".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "weights/byte_source.h"
#include "weights/snapshot.h"

namespace velkor::weights::burnpack {

inline constexpr uint32_t kMagic = 0x4255524E;
inline constexpr uint16_t kMaxVersion = 1;
inline constexpr uint64_t kHeaderSize = 10;
inline constexpr uint64_t kMaxMetadataSize = 104857600;     // 100 MiB
inline constexpr uint64_t kMaxFileSize = 107374182400;      // 100 GiB
inline constexpr uint64_t kMaxTensorCount = 100000;
inline constexpr uint64_t kMaxTensorSize = 10737418240;     // 10 GiB

// Offset of the data section for a metadata length L.
inline constexpr uint64_t data_offset(uint64_t metadata_length) {
  return (metadata_length + 265) & ~uint64_t{255};
}

// A path whose last component has no extension gets ".bpk".
std::string with_default_extension(const std::string& path);

// Opens the file and lists its tensors, ordered by path (byte order).
Result<std::vector<TensorSnapshot>> open_and_list(const std::string& path);

// The same over any byte source (an open file, memory).
Result<std::vector<TensorSnapshot>> list(std::shared_ptr<const ByteSource> source);

// Reads one tensor's bytes into owned memory. A source that yields another count
// than the range: "Tensor bytes size mismatch: deferred source has inconsistent
// length (expected {}, got {})".
Result<TensorData> read_tensor(const TensorSnapshot& snapshot);

// A zero-copy view of the tensor's bytes where its type and alignment allow (the
// absolute start a multiple of the element size), else the same as `read_tensor`.
Result<TensorData> map_tensor(const TensorSnapshot& snapshot);

}  // namespace velkor::weights::burnpack
