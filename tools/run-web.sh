#!/usr/bin/env bash
# Starts the web mail on this machine to try it: a Dovecot of its own with
# the sample mailbox 1234 (password 1234: short voice and fax messages, a
# text message, a three-minute voice message and a four-page fax, made at
# build time) and the web host on 127.0.0.1, and prints the address
# to open. Ctrl-C ends both. Its registry store, runtime folder and
# certificate live in build/webdemo/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
state="$build/webdemo"
mkdir -p "$state"
exec "$build/platform/webhost/vqwebdemo" --state "$state" --port "${WEB_PORT:-8080}" --tls-port "${WEB_TLS_PORT:-8443}"
