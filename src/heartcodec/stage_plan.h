// The stage-plan file: the whole result of the flow stage, handed to the scalar
// stage. Binary, little-endian, no padding:
//
//   "VHCPLAN1", target_samples u64, target_samples again u64, window_count u64,
//   then per window: dims[0..3] u64, value_count u64, value_count f32 values
//   (row-major in the order of dims).
//
// Its path travels in VELKOR_HEARTCODEC_STAGE_PLAN_JSON (a binary file, whatever
// the variable's name says).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::heartcodec {

inline constexpr const char* kStagePlanEnv = "VELKOR_HEARTCODEC_STAGE_PLAN_JSON";
inline constexpr std::string_view kStagePlanMagic = "VHCPLAN1";
inline constexpr uint64_t kStagePlanHeaderBytes = 32;
inline constexpr uint64_t kStagePlanRecordHeaderBytes = 32;

// The path in VELKOR_HEARTCODEC_STAGE_PLAN_JSON, taken as bytes. Absent:
// "missing VELKOR_HEARTCODEC_STAGE_PLAN_JSON for staged HeartCodec decode".
Result<std::string> stage_plan_path_from_env();

// bytes[4i .. 4i + 4) = little-endian bytes of values[i] (bytes.size() must be
// 4 · values.size()), on the worker pool; the same bytes as a sequential loop.
void write_le_values(std::span<const float> values, std::span<uint8_t> bytes);
// The reverse: values[i] from bytes[4i .. 4i + 4).
void copy_le_values(std::span<const uint8_t> bytes, std::span<float> values);

struct StagePlanWindow {
  std::array<uint64_t, 3> dims{};
  std::vector<float> values;  // dims[0] · dims[1] · dims[2] of them
};

struct StagePlan {
  uint64_t target_samples = 0;
  std::vector<StagePlanWindow> windows;
};

// Writes the plan to `path` (created or truncated, mode 0666 before the umask),
// each window read back from its device as f32. Errors: "failed to create {path}"
// (cause: the I/O error); a failed write of the body is the I/O error itself;
// "failed to flush {path}" (cause: the I/O error). A window that is not a rank-3
// float tensor is refused.
Status write_stage_plan(const std::string& path, uint64_t target_samples,
                        std::span<const tensor::Tensor> windows);

// The exact bytes write_stage_plan writes for host windows (tests, tools).
std::string stage_plan_bytes(uint64_t target_samples, std::span<const StagePlanWindow> windows);

// Reads a plan, bounded by what the file holds: no count is trusted before it is
// checked against the bytes that remain, products of dimensions are checked for
// overflow and each value count must equal its product. Errors: "failed to open
// {path}" and "failed to read {path}" (cause: the I/O error) for the file and the
// magic, "invalid HeartCodec stage plan format in {path}" for another magic; a
// file that ends early is the I/O error itself; inconsistent records name the
// window. Bytes after the last record are not read.
Result<StagePlan> read_stage_plan(const std::string& path);

}  // namespace velkor::heartcodec
