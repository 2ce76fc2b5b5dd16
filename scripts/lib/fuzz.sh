# Shared steps of the fuzz smoke runs (sourced by scripts/test.d/*.sh): build libFuzzer
# targets with clang under address and undefined-behaviour sanitizers, then run each
# for a short while. A crash, sanitizer report or leak fails the run.

fuzz_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
fuzz_seconds="${VELKOR_FUZZ_SECONDS:-20}"
fuzz_cxx="${VELKOR_FUZZ_CXX:-clang++}"

# fuzz_flags PKG...: compile flags (and the pkg-config cflags of PKG...) into the array fuzz_cflags.
fuzz_flags() {
  fuzz_cflags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off
               -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
               -I"$fuzz_root/src" $(pkg-config --cflags "$@"))
}

# fuzz_objects BUILD_DIR HEADER_DIR... -- SOURCE...: compiles the sources in parallel into
# BUILD_DIR (only what is older than its source, this script or a header of HEADER_DIR...)
# and leaves the object paths in the array fuzz_objs.
fuzz_objects() {
  local build="$1"; shift
  local header_dirs=()
  while [[ "$1" != "--" ]]; do header_dirs+=("$1"); shift; done
  shift
  fuzz_objs=()
  local pids=() src obj
  for src in "$@"; do
    obj="$build/$(basename "$(dirname "$src")")_$(basename "${src%.cpp}").o"
    if [[ ! -e "$obj" || "$src" -nt "$obj" || "$0" -nt "$obj" || "${BASH_SOURCE[0]}" -nt "$obj" ]] || \
       find "${header_dirs[@]}" -name '*.h' -newer "$obj" | grep -q .; then
      "$fuzz_cxx" "${fuzz_cflags[@]}" -c "$src" -o "$obj" &
      pids+=($!)
    fi
    fuzz_objs+=("$obj")
  done
  # A bare `wait` would hide a failed compile behind an older object file.
  local pid
  for pid in "${pids[@]}"; do
    wait "$pid" || { echo "fuzz build failed" >&2; return 1; }
  done
}

# fuzz_run NAME EXE CORPUS_DIR MAX_LEN: runs one target for fuzz_seconds; 0 when it stayed clean.
fuzz_run() {
  local name="$1" exe="$2" corpus="$3" max_len="$4"
  local log
  log="$(dirname "$exe")/$name.log"
  echo "$name: ${fuzz_seconds}s" >&2
  if ! (cd "$(dirname "$exe")" && VELKOR_ROOT="$fuzz_root" "$exe" -max_total_time="$fuzz_seconds" -timeout=10 \
          -rss_limit_mb=4096 -max_len="$max_len" -print_final_stats=0 "$corpus" >"$log" 2>&1); then
    echo "$name failed; see $log" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
}
