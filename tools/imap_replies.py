#!/usr/bin/env python3
"""Records an IMAP server's exact replies to every command the two sides send.

imap_replies.py PORT USER PASSWORD SAMPLE_DIR > replies.txt

Fills USER's INBOX with the sample messages of SAMPLE_DIR (*.eml, by name)
first, then runs one session and writes each line as `C: <line>` or
`S: <line>`. A long literal is cut after a few lines (`S: ...` says how much
was left out). Talks only to 127.0.0.1; every read has a deadline.
"""
import glob
import os
import socket
import sys
import time

DEADLINE = 20.0
LITERAL_LINES = 12


class Wire:
    def __init__(self, port, out):
        self.sock = socket.create_connection(("127.0.0.1", port), DEADLINE)
        self.sock.settimeout(DEADLINE)
        self.buf = b""
        self.out = out

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("server closed the connection")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("server closed the connection")
            self.buf += data
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def log(self, side, text):
        if self.out:
            self.out.write("%s: %s\n" % (side, text.decode("latin-1")))

    def send(self, text, shown=None):
        self.log("C", shown if shown is not None else text)
        self.sock.sendall(text + b"\r\n")

    def reply_line(self):
        """One server line, with any literals it carries, logged."""
        line = self.line()
        self.log("S", line)
        whole = line
        while line.endswith(b"}") and b"{" in line:
            n = int(line[line.rindex(b"{") + 1:-1].rstrip(b"+"))
            data = self.exact(n)
            lines = data.split(b"\r\n")
            for part in lines[:LITERAL_LINES]:
                self.log("S", part)
            if len(lines) > LITERAL_LINES:
                left = len(b"\r\n".join(lines[LITERAL_LINES:]))
                self.log("S", b"... (%d more bytes of the literal)" % left)
            line = self.line()
            self.log("S", line)
            whole += data + line
        return whole

    def until_tagged(self, tag):
        while True:
            line = self.reply_line()
            if line.startswith(tag + b" "):
                return line
            if line.startswith(b"+"):
                return line


def command(w, tag, text):
    w.send(tag + b" " + text)
    line = w.until_tagged(tag)
    if line.startswith(b"+"):
        # A continuation where the command expects none: cancel the exchange.
        w.send(b"*")
        line = w.until_tagged(tag)
    return line


def fill(port, user, password, folder):
    w = Wire(port, None)
    w.line()
    command(w, b"f1", b"LOGIN " + user + b" " + password)
    for i, path in enumerate(sorted(glob.glob(os.path.join(folder, "*.eml")))):
        with open(path, "rb") as f:
            data = f.read()
        tag = b"f%d" % (i + 2)
        w.send(tag + b" APPEND INBOX {%d}" % len(data))
        if not w.line().startswith(b"+"):
            raise RuntimeError("APPEND refused")
        w.sock.sendall(data + b"\r\n")
        w.until_tagged(tag)
    command(w, b"f9", b"LOGOUT")


def append_one(port, user, password):
    w = Wire(port, None)
    w.line()
    command(w, b"g1", b"LOGIN " + user + b" " + password)
    data = b"From: a@example.org\r\nSubject: new while idling\r\n\r\nHello.\r\n"
    w.send(b"g2 APPEND INBOX {%d}" % len(data))
    w.line()
    w.sock.sendall(data + b"\r\n")
    w.until_tagged(b"g2")
    command(w, b"g3", b"LOGOUT")


def session(port, user, password, out):
    w = Wire(port, out)
    w.reply_line()  # greeting
    n = [0]

    def tag():
        n[0] += 1
        return b"A%03d" % n[0]

    def run(text):
        return command(w, tag(), text)

    run(b"CAPABILITY")
    run(b"LOGIN " + user + b" wrong" + password)
    for mech in (b"X_BRISKO_HMAC_MD5", b"XUNKNOWN-MECHANISM", b"CRAM-MD5"):
        run(b"AUTHENTICATE " + mech)
    run(b"LOGIN " + user + b" " + password)
    run(b"X-BRISKO-LANGUAGE en")
    run(b'EXAMINE "INBOX"')
    run(b'SELECT "INBOX"')
    run(b"UID FETCH 1:* (FLAGS)")
    run(b"UID FETCH 1 (ENVELOPE)")
    run(b"UID FETCH 1 (BODYSTRUCTURE)")
    run(b"UID FETCH 3 (BODY.PEEK[1])")
    run(b"UID FETCH 1 (BODY.PEEK[2])")
    run(b"UID FETCH 1 (BODY.PEEK[0])")
    run(b"UID FETCH 99 (BODY.PEEK[1])")

    # IDLE: the continuation, a message that comes meanwhile, then DONE.
    t = tag()
    w.send(t + b" IDLE")
    w.reply_line()
    append_one(port, user, password)
    end = time.time() + 70
    w.sock.settimeout(1.0)
    while time.time() < end:
        try:
            if b"EXISTS" in w.reply_line():
                break
        except socket.timeout:
            continue
    w.sock.settimeout(DEADLINE)
    w.send(b"DONE")
    w.until_tagged(t)

    run(b"UID FETCH 6 (FLAGS)")
    run(b"UID STORE 6 +FLAGS (\\Read)")
    run(b"UID STORE 6 +FLAGS (\\Deleted)")
    run(b"EXPUNGE")
    run(b"NOOP")
    run(b"X_BRISKO_FETCH_ZYN_SYSTEM MIN_PSSWDLEN")
    run(b"X_BRISKO_CHANGEPSSWD")
    run(b"X_BRISKO_TELSET_REGISTER 1234")
    run(b"X_BRISKO_TELSET_POST_CMDS 1 0 0 PLAY")
    run(b"X_BRISKO_TELSET_UNREGISTER")
    run(b"LOGOUT")
    try:
        while True:
            w.reply_line()
    except (EOFError, OSError):
        pass


def main():
    port, user, password, folder = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode(), sys.argv[4]
    fill(port, user, password, folder)
    session(port, user, password, sys.stdout)


if __name__ == "__main__":
    main()
