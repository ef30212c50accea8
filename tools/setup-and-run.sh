#!/usr/bin/env bash
# Installs what the project needs (Debian 12, as root), builds it, runs the
# converter's demonstration and then starts the web mail with a sample
# mailbox (tools/run-web.sh), which prints the address to open.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y $(grep -v '^#' tools/packages.txt)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc 2>/dev/null || echo 2)"
./build/examples/voice_roundtrip
exec ./tools/run-web.sh build
