#!/usr/bin/env bash
# Fuzz smoke run of the weight readers.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/fuzz.sh"
root="$fuzz_root"
build="${VELKOR_BUILD_DIR:-$root/build}/fuzz-weights"
mkdir -p "$build"

fuzz_flags libpcre2-8
libs=($(pkg-config --libs libpcre2-8) -lfmt -pthread)
fuzz_objects "$build" "$root/src/weights" "$root/src/common" -- \
  "$root"/src/weights/{byte_source,burnpack,cbor,convert,element_type,record,remap,safetensors,snapshot}.cpp \
  "$root"/src/common/{error,pcre2,utf8,worker_pool}.cpp

status=0
for target in burnpack safetensors cbor; do
  exe="$build/fuzz_$target"
  "$fuzz_cxx" "${fuzz_cflags[@]}" -fsanitize=fuzzer "$root/fuzz/fuzz_$target.cpp" "${fuzz_objs[@]}" "${libs[@]}" -o "$exe"
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  cp -n "$root/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
  fuzz_run "fuzz_$target" "$exe" "$corpus" 65536 || status=1
done
exit $status
