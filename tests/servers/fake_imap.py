#!/usr/bin/env python3
"""A scripted IMAP server for tests, on 127.0.0.1 only.

It accepts one connection and plays a script of steps (JSON, see
test_servers.h): send bytes (optionally cut into pieces with pauses), expect a
client line matching a regular expression (named groups become variables
that later sends use as ${name}), check an X_BRISKO_HMAC_MD5 response or
the password values of an X_BRISKO_CHANGEPSSWD independently, pause, drop
the connection, or answer whatever else comes with OK (LOGOUT with BYE).
Hostile sends (drip, repeat, send_large) end the script quietly when the
client hangs up or stops reading. Every wait is bounded. The outcome and every
line received go to the result file: first "OK" or "FAIL <why>", then one
"R <line>" per line received.
"""
import argparse
import base64
import hashlib
import hmac
import importlib.util
import json
import os
import re
import socket
import string
import struct
import sys
import time


class Failure(Exception):
    pass


class ClientGone(Exception):
    """The client closed or stopped reading during a hostile send."""


def password_value(password):
    """The 8-byte password value, computed by the DES of the password
    library's own test vectors (not by the library under test)."""
    global _vectors
    if _vectors is None:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "credentials",
                            "kzss_e95", "tests", "make_vectors.py")
        spec = importlib.util.spec_from_file_location("make_vectors", path)
        _vectors = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(_vectors)
    return _vectors.value(password)


_vectors = None


class Conn:
    def __init__(self, sock, timeout):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.buf = b""
        self.received = []
        self.reset = False

    def readline(self):
        while b"\r\n" not in self.buf:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise Failure("timed out waiting for a client line")
            if not chunk:
                raise Failure("client closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        text = line.decode("latin-1")
        self.received.append(text)
        return text

    def send(self, data, pieces, gap):
        raw = data.encode("latin-1")
        if not pieces:
            self.sock.sendall(raw)
            return
        at = 0
        for size in pieces:
            self.sock.sendall(raw[at:at + size])
            at += size
            time.sleep(gap)
        if at < len(raw):
            self.sock.sendall(raw[at:])

    def hostile(self, raw):
        try:
            self.sock.sendall(raw)
        except (socket.timeout, OSError):
            raise ClientGone()

    def wait_eof(self, timeout):
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                self.buf += chunk
                while b"\r\n" in self.buf:
                    line, self.buf = self.buf.split(b"\r\n", 1)
                    self.received.append(line.decode("latin-1"))
        except (socket.timeout, OSError):
            return


def answer_ok(conn, line):
    """Answers a command line OK (LOGOUT with BYE); False once the client
    is gone or logged out."""
    parts = line.split(" ", 2)
    if len(parts) < 2:
        return True
    tag, command = parts[0], parts[1].upper()
    # The client may go at any moment: an answer it no longer reads is no
    # failure.
    try:
        if command == "LOGOUT":
            conn.send("* BYE logging out\r\n%s OK LOGOUT done\r\n" % tag, None, 0)
            return False
        conn.send("%s OK %s done\r\n" % (tag, command), None, 0)
    except (BrokenPipeError, ConnectionResetError):
        return False
    return True


def play(conn, steps, timeout):
    env = {}
    for step in steps:
        op = step["op"]
        if op == "send":
            data = string.Template(step["data"]).safe_substitute(env)
            conn.send(data, step.get("pieces"), step.get("gap", 0.05))
        elif op == "expect":
            line = conn.readline()
            m = re.fullmatch(step["re"], line)
            if not m:
                raise Failure("expected /%s/, got %r" % (step["re"], line))
            env.update({k: v for k, v in m.groupdict().items() if v is not None})
        elif op == "expect_auth":
            line = conn.readline()
            try:
                answer = base64.b64decode(line, validate=True).decode("latin-1")
            except Exception:
                raise Failure("authentication line is not base64: %r" % line)
            key = bytes.fromhex(step["key"])
            digest = hmac.new(key, step["challenge"].encode("latin-1"), hashlib.md5)
            want = "%s %s" % (step["user"], digest.hexdigest().upper())
            if answer != want:
                raise Failure("wrong authentication response %r" % answer)
        elif op == "expect_change_password":
            line = conn.readline()
            try:
                answer = base64.b64decode(line, validate=True).decode("latin-1")
            except Exception:
                raise Failure("password change line is not base64: %r" % line)
            want = "%s %s" % (password_value(step["old"].encode("latin-1")).hex().upper(),
                              password_value(step["new"].encode("latin-1")).hex().upper())
            if answer != want:
                raise Failure("wrong password change keys %r, want %r" % (answer, want))
        elif op == "drip":
            raw = string.Template(step["data"]).safe_substitute(env).encode("latin-1")
            for i in range(len(raw)):
                conn.hostile(raw[i:i + 1])
                time.sleep(step["gap"])
        elif op == "repeat":
            raw = string.Template(step["data"]).safe_substitute(env).encode("latin-1")
            end = time.monotonic() + step["seconds"]
            while time.monotonic() < end:
                conn.hostile(raw)
                time.sleep(step["gap"])
        elif op == "send_large":
            conn.hostile(string.Template(step["prefix"]).safe_substitute(env).encode("latin-1"))
            block = step["fill"].encode("latin-1") * 65536
            left = step["size"]
            while left > 0:
                n = min(left, len(block))
                conn.hostile(block[:n])
                left -= n
            conn.hostile(string.Template(step["suffix"]).safe_substitute(env).encode("latin-1"))
        elif op == "delay":
            time.sleep(step["seconds"])
        elif op == "drop":
            return
        elif op == "reset":
            # Close with a reset (no orderly end), as a crashed or hostile
            # server does.
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.sock.close()
            conn.reset = True
            return
        elif op == "serve_rest":
            while True:
                try:
                    line = conn.readline()
                except Failure:
                    return
                if not answer_ok(conn, line):
                    return
        elif op == "serve_until":
            while True:
                line = conn.readline()
                m = re.fullmatch(step["re"], line)
                if m:
                    env.update({k: v for k, v in m.groupdict().items() if v is not None})
                    break
                if not answer_ok(conn, line):
                    raise Failure("the client left before /%s/" % step["re"])
        elif op == "expect_eof":
            conn.wait_eof(step.get("seconds", timeout))
        else:
            raise Failure("unknown step %r" % op)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--result", required=True)
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    with open(args.script) as f:
        steps = json.load(f)["steps"]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(1)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.rename(tmp, args.port_file)
    outcome = "OK"
    conn = None
    try:
        server.settimeout(args.timeout)
        try:
            sock, _ = server.accept()
        except socket.timeout:
            raise Failure("no client connected")
        conn = Conn(sock, args.timeout)
        play(conn, steps, args.timeout)
    except ClientGone:
        pass
    except Failure as e:
        outcome = "FAIL " + str(e)
    except OSError as e:
        outcome = "FAIL socket error: %s" % e
    finally:
        if conn and not conn.reset:
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.sock.close()
        server.close()
    with open(args.result + ".tmp", "w", encoding="latin-1") as f:
        f.write(outcome.replace("\n", " ") + "\n")
        for line in (conn.received if conn else []):
            f.write("R " + line.replace("\r", "\\r").replace("\n", "\\n") + "\n")
    os.rename(args.result + ".tmp", args.result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
