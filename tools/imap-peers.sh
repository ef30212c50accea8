#!/usr/bin/env bash
# Other standard IMAP servers for the checks that must hold against any of
# them, not only the suite's Dovecot. Their Debian packages conflict with
# dovecot-imapd, so they are downloaded (never installed), unpacked into a
# folder of the build tree and run from there on loopback ports of their own.
# Nothing of the system's is changed: no service, no /etc, no package state.
#
#   imap-peers.sh fetch DIR                download (cached in DIR/debs), unpack
#   imap-peers.sh start DIR [cyrus|courier] start (both when none is named);
#                                          prints NAME_PORT=port lines
#   imap-peers.sh stop DIR [cyrus|courier]  stop what start started
#
# The servers' folders and mail lie in $IMAP_PEERS_STATE (DIR/state unless
# set), so that each test program can run servers of its own. start never
# downloads. $IMAP_PEERS_ADDRESS (a loopback address, 127.0.0.1 unless set)
# and $IMAP_PEERS_PORT (a free one unless set) say where the server listens;
# $IMAP_PEERS_USERS ("user:password ...") replaces the users below.
# Exit status 3 means "not available here" (no package mirror,
# not unpacked, not root): callers skip and say so.
# Runs as root (as CI does). Users: 1234/1234 (empty mailbox) and 5678/5678
# (filled by the caller with APPEND).
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 fetch|start|stop DIR" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root=$dir/root
state=${IMAP_PEERS_STATE:-$dir/state}
which=${3:-cyrus courier}
address=${IMAP_PEERS_ADDRESS:-127.0.0.1}
users=${IMAP_PEERS_USERS:-1234:1234 5678:5678}

# Top-level packages and the libraries they need that a machine with the
# suite's packages lacks; a library already installed is not fetched. What
# is run from the unpacked tree (sasl2-bin's saslpasswd2 too) is always
# fetched: an installed package puts its programs elsewhere.
servers="cyrus-imapd cyrus-common courier-imap courier-base courier-authlib
  courier-authlib-userdb courier-authdaemon libcourier-unicode4 gamin sasl2-bin"
libs="libclamav12 libical3 libicu72 libjansson4 libpq5 libxapian30 libzephyr4
  libwrap0 libgamin0 libidn12 libgdbm6 libltdl7 libpcre3
  libsasl2-modules libsasl2-modules-db"

unavailable() { echo "imap-peers: $*" >&2; exit 3; }

fetch() {
  [ "$(id -u)" = 0 ] || unavailable "not root: the peers are not run"
  mkdir -p "$dir/debs"
  local want=$servers p
  for p in $libs; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || want="$want $p"
  done
  local missing=""
  for p in $want; do
    ls "$dir/debs/${p}_"*.deb >/dev/null 2>&1 || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    # _apt cannot write into the build tree; download unsandboxed there.
    # shellcheck disable=SC2086
    (cd "$dir/debs" && timeout 120 apt-get -q -o APT::Sandbox::User=root download $missing) ||
      unavailable "the packages could not be fetched:$missing"
  fi
  if [ ! -e "$root/.unpacked" ] || [ -n "$missing" ]; then
    rm -rf "$root"
    mkdir -p "$root"
    for p in "$dir"/debs/*.deb; do dpkg -x "$p" "$root"; done
    touch "$root/.unpacked"
  fi
}

free_port() {
  if [ -n "${IMAP_PEERS_PORT:-}" ]; then echo "$IMAP_PEERS_PORT"; return; fi
  python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$address"
}

wait_port() { # port seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if python3 -c 'import socket,sys; socket.create_connection((sys.argv[2],int(sys.argv[1])),1)' "$1" "$address" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

libpath() {
  echo "$root/usr/lib/x86_64-linux-gnu:$root/usr/lib:$root/usr/lib/courier-authlib"
}

start_cyrus() {
  local c=$state/cyrus port
  port=$(free_port)
  rm -rf "$c"
  mkdir -p "$c/conf/db" "$c/spool" "$c/run/socket" "$c/run/lock" "$c/run/proc" "$c/sasl"
  cat >"$c/imapd.conf" <<EOF
configdirectory: $c/conf
defaultpartition: default
partition-default: $c/spool
cyrus_user: nobody
admins: cyrusadmin
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $c/sasl/sasldb2
sasl_mech_list: PLAIN LOGIN CRAM-MD5
allowplaintext: yes
autocreate_quota: 0
unixhierarchysep: yes
lmtpsocket: $c/run/socket/lmtp
idlesocket: $c/run/socket/idle
notifysocket: $c/run/socket/notify
mboxname_lockpath: $c/run/lock
proc_path: $c/run/proc
syslog_prefix: vq-cyrus
# Tests need neither the pause after a failed login nor a minute-long poll for
# new mail while idling.
failedloginpause: 0
imapidlepoll: 1
servername: localhost
EOF
  cat >"$c/cyrus.conf" <<EOF
START {
  recover cmd="$root/usr/lib/cyrus/bin/ctl_cyrusdb -C $c/imapd.conf -r"
}
SERVICES {
  imap cmd="$root/usr/lib/cyrus/bin/imapd -C $c/imapd.conf" listen="$address:$port" prefork=0 maxchild=20
}
EVENTS {
}
EOF
  local u
  for u in $users; do
    echo "${u#*:}" | LD_LIBRARY_PATH=$(libpath) "$root/usr/sbin/saslpasswd2" -p -c -f "$c/sasl/sasldb2" -u localhost "${u%%:*}"
  done
  # Cyrus refuses to serve as root: its files belong to the user it becomes.
  chown -R nobody:nogroup "$c"
  LD_LIBRARY_PATH=$(libpath) setsid "$root/usr/lib/cyrus/bin/master" -C "$c/imapd.conf" \
    -M "$c/cyrus.conf" -p "$c/master.pid" -D >"$c/master.log" 2>&1 </dev/null &
  echo $! >"$c/pid"
  wait_port "$port" 20 || { cat "$c/master.log" >&2; echo "imap-peers: Cyrus did not start" >&2; exit 1; }
  echo "CYRUS_PORT=$port"
}

# Courier reads its configuration, its authentication socket and its modules
# at paths it was built with (/etc/courier, /run/courier, /usr/lib/...): it
# runs in a mount namespace of its own where the unpacked /usr lies over the
# system's, a folder of ours over /etc, and /run is private. Like Cyrus, it
# looks for new mail every second while idling, not every minute.
start_courier() {
  local c=$state/courier port u
  port=$(free_port)
  rm -rf "$c"
  mkdir -p "$c/etc/courier" "$c/run/authdaemon" "$c/mail"
  cp "$root/etc/courier/imapd" "$root/etc/courier/imapd-ssl" "$c/etc/courier/"
  cat >"$c/etc/courier/authdaemonrc" <<END
authmodulelist="authuserdb"
daemons=2
authdaemonvar=/run/courier/authdaemon
DEBUG_LOGIN=0
DEFAULTOPTIONS=""
LOGGEROPTS=""
END
  : >"$c/etc/courier/userdb"
  local name
  for u in $users; do
    name=${u%%:*}
    mkdir -p "$c/mail/$name/Maildir/cur" "$c/mail/$name/Maildir/new" "$c/mail/$name/Maildir/tmp"
    printf '%s\tuid=65534|gid=65534|home=%s|mail=%s|systempw=%s\n' "$name" "$c/mail/$name" \
      "$c/mail/$name/Maildir" "$(openssl passwd -6 "${u#*:}")" >>"$c/etc/courier/userdb"
  done
  chmod 600 "$c/etc/courier/userdb"
  chown -R nobody:nogroup "$c/mail"
  cat >"$c/run.sh" <<END
set -e
mount -t overlay overlay -o lowerdir=$root/usr:/usr /usr
mount -t overlay overlay -o lowerdir=$c/etc:/etc /etc
mount --bind $c/etc/courier /etc/courier
mount -t tmpfs tmpfs /run
mkdir /run/courier
mount --bind $c/run /run/courier
makeuserdb
/usr/lib/courier/courier-authlib/authdaemond &
i=0
while [ ! -S /run/courier/authdaemon/socket ] && [ \$i -lt 200 ]; do sleep 0.05; i=\$((i+1)); done
exec /usr/bin/env -i /bin/sh -c 'set -a; . /etc/courier/imapd; . /etc/courier/imapd-ssl;
  IMAP_STARTTLS=NO; IMAP_IDLE_TIMEOUT=1; exec /usr/sbin/couriertcpd -address=$address -maxprocs=20 -maxperip=20 \
  -nodnslookup -noidentlookup $port /usr/lib/courier/courier/imaplogin /usr/bin/imapd Maildir'
END
  setsid unshare -m --propagation private sh "$c/run.sh" >"$c/courier.log" 2>&1 </dev/null &
  echo $! >"$c/pid"
  wait_port "$port" 20 || { cat "$c/courier.log" >&2; echo "imap-peers: Courier did not start" >&2; exit 1; }
  echo "COURIER_PORT=$port"
}

stop_one() { # state folder
  [ -e "$1/pid" ] || return 0
  local pid
  pid=$(cat "$1/pid")
  # Each server leads a session of its own: stop it whole.
  kill -TERM -- "-$pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 50; i++)); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  rm -f "$1/pid"
}

case $cmd in
  fetch) fetch ;;
  start)
    [ "$(id -u)" = 0 ] || unavailable "not root: the peers are not run"
    [ -e "$root/.unpacked" ] || unavailable "not unpacked in $dir (tools/imap-peers.sh fetch $dir)"
    mkdir -p "$state"
    for s in $which; do "start_$s"; done
    ;;
  stop) for s in $which; do stop_one "$state/$s"; done ;;
  *) echo "usage: $0 fetch|start|stop DIR [cyrus|courier]" >&2; exit 2 ;;
esac
