#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/output_file.h"
#include "text_to_midi/midi_llm/midi_llm_model.h"
#include "tokenizer/tokenizer.h"

namespace velkor::midi {

namespace {

bool is_permission_error(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// Writes `contents` to `path` through a temporary file in the same directory that
// is renamed into place, so that no reader ever sees a partial rank file and a
// symbolic link at `path` is replaced rather than written through. Returns
// false (no error) when the directory cannot be written.
Result<bool> write_atomically(const std::string& path, const std::string& contents) {
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      if (is_permission_error(ec.value())) return false;
      return fail(io_error_from_errno(ec.value()).context(fmt::format("failed to create directory {}", dir.string())));
    }
  }
  // In place it could be left half-written for a later run to take as current;
  // a link (into a blob other snapshots share) is replaced, not written through.
  int err = 0;
  auto file = OutputFile::create(path, {.allow_in_place = false, .follow_symlinks = false}, &err);
  if (!file) {
    if (is_permission_error(err)) return false;
    return fail(std::move(file).error().context(fmt::format("failed to create {}", path)));
  }
  for (size_t done = 0; done < contents.size(); done += 8192) {
    const size_t chunk = std::min<size_t>(8192, contents.size() - done);
    if (auto w = file->write(contents.data() + done, chunk); !w) {
      // The line being written when the write failed.
      size_t id = size_t(std::count(contents.begin(), contents.begin() + long(done), '\n'));
      return fail(std::move(w).error().context(fmt::format("failed to write token {}", id)));
    }
  }
  if (auto c = file->commit(); !c) return fail(std::move(c).error().context("failed to flush tokenizer.model"));
  return true;
}

// Modification time; file systems without creation times are the norm here, so
// creation times are not consulted.
std::optional<std::pair<int64_t, int64_t>> file_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#if defined(__APPLE__)
  return std::make_pair(int64_t(st.st_mtimespec.tv_sec), int64_t(st.st_mtimespec.tv_nsec));
#else
  return std::make_pair(int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
#endif
}

}  // namespace

std::string rank_file_path(const std::string& tokenizer_json_path) {
  size_t slash = tokenizer_json_path.rfind('/');
  if (slash == std::string::npos) return "tokenizer.model";
  return tokenizer_json_path.substr(0, slash + 1) + "tokenizer.model";
}

Result<std::string> rank_file_contents(const std::string& tokenizer_json_path) {
  auto tok = tokenizer::load_tokenizer_file(tokenizer_json_path);
  if (!tok) return fail("failed to load Hugging Face tokenizer via tokenizers: {}", tok.error().message());
  const size_t vocab = tok->vocab_size();
  if (vocab < llama::LLAMA_BASE_VOCAB_SIZE)
    return fail("tokenizer vocab size {} is smaller than expected Llama base vocab size {}", vocab,
                llama::LLAMA_BASE_VOCAB_SIZE);
  std::string out;
  out.reserve(size_t(llama::LLAMA_BASE_VOCAB_SIZE) * 12);
  for (uint32_t id = 0; id < llama::LLAMA_BASE_VOCAB_SIZE; ++id) {
    auto bytes = tok->id_bytes(id);
    if (!bytes) return fail("failed to decode tokenizer id {}: {}", id, bytes.error().message());
    out += llama::base64_encode(*bytes);
    out += ' ';
    out += std::to_string(id);
    out += '\n';
  }
  return out;
}

Result<RankFile> refresh_rank_file(const std::string& tokenizer_json_path) {
  RankFile rf{rank_file_path(tokenizer_json_path), std::nullopt};
  auto rank_time = file_time(rf.path);
  auto json_time = file_time(tokenizer_json_path);
  if (rank_time && json_time && *json_time <= *rank_time) return rf;  // current
  VELKOR_TRY(contents, rank_file_contents(tokenizer_json_path));
  VELKOR_TRY(written, write_atomically(rf.path, contents));
  if (!written) rf.contents = std::move(contents);  // read-only directory: keep it in memory
  return rf;
}

}  // namespace velkor::midi
