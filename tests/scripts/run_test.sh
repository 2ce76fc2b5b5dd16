#!/usr/bin/env bash
# scripts/run prints only the program's output when the build succeeds, and the
# build's output when it fails. cmake is replaced by a stand-in that talks like one.
set -euo pipefail
root="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin"
cat > "$tmp/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
build=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    -B) build="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) shift ;;
  esac
done
echo "-- Configuring done"
echo "-- Build files have been written to: $build"
mkdir -p "$build/src/main"
touch "$build/CMakeCache.txt"
if [[ -n "${FAKE_BUILD_FAILS:-}" ]]; then echo "error: the stand-in build failed"; exit 1; fi
printf '#!/bin/sh\necho "program output: $*"\n' > "$build/src/main/velkor-generate"
chmod +x "$build/src/main/velkor-generate"
echo "[1/1] Linking CXX executable src/main/velkor-generate"
FAKE
chmod +x "$tmp/bin/cmake"
export PATH="$tmp/bin:$PATH" VELKOR_BUILD_DIR="$tmp/build" TMPDIR="$tmp"

fail() { echo "FAIL: $*" >&2; exit 1; }

for round in first second; do
  out="$("$root/scripts/run" --flag 2>"$tmp/err")" || fail "$round run failed: $(cat "$tmp/err")"
  [[ "$out" == "program output: --flag" ]] || fail "$round run printed: $out"
  [[ ! -s "$tmp/err" ]] || fail "$round run printed on standard error: $(cat "$tmp/err")"
done

if FAKE_BUILD_FAILS=1 "$root/scripts/run" >"$tmp/out" 2>"$tmp/err"; then fail "a failed build ran the program"; fi
grep -q "error: the stand-in build failed" "$tmp/err" || fail "the failed build's output is missing: $(cat "$tmp/err")"
[[ ! -s "$tmp/out" ]] || fail "a failed build printed on standard output: $(cat "$tmp/out")"
ls "$tmp"/velkor-run-build.* >/dev/null 2>&1 && fail "a build log was left behind"
echo "ok"
