#!/usr/bin/env bash
# Starts the web mail on this machine to try it: a Dovecot of its own with
# the sample mailbox 1234 (password 1234: short voice and fax messages, a
# text message, a three-minute voice message and a four-page fax, made at
# build time) and the web host on 127.0.0.1, and prints the address
# to open. Ctrl-C ends both. Its registry store, runtime folder and
# certificate live in build/webdemo/.
#   run-web.sh [BUILD] [--secure-login | --plain-login]
# --secure-login: the login form sends the password over TLS, on the ports
# 80 and 443; --plain-login: back to plain HTTP, on 8080 and 8443. The store
# keeps the choice (SSLEnabled, which CLVWMRegUpdate also sets) for the next
# start. WEB_PORT and WEB_TLS_PORT choose other ports; IMAP_PORT the
# Dovecot's (10143 unless set); WEB_STATE another folder for the store,
# runtime folder and certificate.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$1
  shift
fi
state=${WEB_STATE:-$build/webdemo}
mkdir -p "$state"
ports=()
[[ -n ${WEB_PORT:-} ]] && ports+=(--port "$WEB_PORT")
[[ -n ${WEB_TLS_PORT:-} ]] && ports+=(--tls-port "$WEB_TLS_PORT")
[[ -n ${IMAP_PORT:-} ]] && ports+=(--imap-port "$IMAP_PORT")
exec "$build/platform/webhost/vqwebdemo" --state "$state" "${ports[@]}" "$@"
