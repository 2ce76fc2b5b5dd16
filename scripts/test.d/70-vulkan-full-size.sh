#!/usr/bin/env bash
# MIDI-LLM and HeartMuLa at full size on the Vulkan device (the software driver in
# CI): the default backend writes the CPU run's file, HeartMuLa the CPU run's
# frames. Slow there and a few GB: one run at a time, under the machine's
# big-memory lock.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELKOR_BUILD_DIR:-$root/build}"
cd "$build"
VELKOR_GPU_FULL_SIZE_TESTS=1 flock /tmp/velkor-bigmem.lock \
  ctest -R '^midi_llm\.MidiLlmCli\.DefaultVulkanBackendWritesTheCpuFile$' --output-on-failure --timeout 1800
# HeartMuLa's generator child at full size: about 2 minutes and 8.5 GB there.
VELKOR_GPU_FULL_SIZE_TESTS=1 flock /tmp/velkor-bigmem.lock \
  ctest -R '^HeartmulaFlows\.FullSizeOnVulkanWritesTheCpuFrames$' --output-on-failure --timeout 1800
