#!/usr/bin/env bash
# Installs what the project needs (Debian 12, as root), builds it, runs the
# converter's demonstration, shows the desktop player on a sample voice
# message, and then starts the web mail with a sample mailbox
# (tools/run-web.sh), which prints the address to open.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y $(grep -v '^#' tools/packages.txt)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc 2>/dev/null || echo 2)"
./build/examples/voice_roundtrip
# ---- The desktop player ------------------------------------------------------
# Its window on the sample voice message made at build time, played through
# ALSA where there is a sound card. Without a sound card the window plays it
# into a WAV file; without a display the player says so and plays it headless
# into that file.
sample=build/examples/sample-message.vbk
played=build/sample-message-played
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1 && grep -q '^ *[0-9]' /proc/asound/cards 2>/dev/null; then
  VQ_AUDIO=alsa ./build/desktop/app/vqdcva -play "$sample"
else
  rm -f "$played.pcm"
  VQ_AUDIO=file VQ_AUDIO_OUT="$played.pcm" ./build/desktop/app/vqdcva -play -close "$sample"
  sox -t raw -r 8000 -e signed-integer -b 16 -c 1 "$played.pcm" "$played.wav"
  rm -f "$played.pcm"
  echo "The player played the sample message into $played.wav"
fi

# ---- The web mail ------------------------------------------------------------
exec ./tools/run-web.sh build
