// The HeartMuLa run flows: host mode in one process; on the command line a parent
// that runs this program again as the generator child and then decodes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "heartmula/assets.h"
#include "heartmula/model.h"
#include "shell/ipc.h"
#include "shell/request.h"
#include "tensor/device.h"

namespace velkor::heartmula {

// The HeartCodec decode of a frames file into a WAV file.
using DecodeFramesFn = std::function<Status(const std::string& codec_dir, const std::string& frames_json,
                                            const std::string& output_wav, const tensor::Device& device,
                                            uint64_t ode_steps, uint64_t decoder_seed)>;

// What the flows reach outside this module.
struct HeartmulaServices {
  SnapshotResolver resolve_snapshot;
  DecodeFramesFn decode_frames_to_wav;
  HeartmulaConfig model_config = heartmula_config();  // tests only change it
};

// length in milliseconds / 80, at least 1.
uint64_t max_frames_for_length(uint64_t length_ms);

// Waits for the device's queued work, then the device's follow-up request.
Status sync_device(const tensor::Device& device);

// Host mode: generate, write a private temporary frames file, decode, remove it.
Result<shell::GenerateResponse> run_heartmula_pipeline(const shell::GenerateRequest& request,
                                                       const tensor::Device& device, shell::BackendKind backend,
                                                       const shell::IpcBufferHandle& buffer,
                                                       const HeartmulaServices& services);

// Command-line parent, first half: runs the generator child and requires it to
// succeed. The caller then decodes `frames_path_for(output_path)`.
Status spawn_heartmula_generator(const shell::GenerateRequest& request);

// The generator child's entry: the silent check with `inspect_only`, otherwise
// device set-up and `generate_heartmula_frames`.
Status run_heartmula_generator(const shell::GenerateRequest& request, const HeartmulaServices& services);

// The child's work: checks, model, tokens, frames, the frames file beside the output.
Status generate_heartmula_frames(const tensor::Device& device, const shell::GenerateRequest& request,
                                 const HeartmulaServices& services);

// The temporary frames file of host mode: "velkor_ipc_frames_{ns}.json" in the
// temporary directory, created exclusively and private (0600, no link followed),
// removed when this goes out of scope.
class TempFramesFile {
 public:
  static Result<TempFramesFile> create(std::string_view bytes);
  TempFramesFile(TempFramesFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFramesFile& operator=(TempFramesFile&&) = delete;
  ~TempFramesFile();
  const std::string& path() const { return path_; }

 private:
  explicit TempFramesFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace velkor::heartmula
