#!/usr/bin/env bash
# The offline demo: builds veltrano-cli and the demo program, then lets the demo make sample
# pictures and a workbook, serve them from 127.0.0.1 and run veltrano-cli on it. Everything it
# writes goes to build/demo; no network, no display, nothing left running.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${PRESET:-default}"
BUILD_DIR="build/${PRESET}"

cmake --preset "${PRESET}" >/dev/null
cmake --build --preset "${PRESET}" --target veltrano-cli veltrano-demo
"${BUILD_DIR}/tests/processing/demo/veltrano-demo" "${BUILD_DIR}/bin/veltrano-cli" build/demo
