#!/usr/bin/env python3
"""The minimal client of the web host's benchmark: python's imaplib.

Usage: imap_clients.py PORT PASSWORD ROUNDS REFRESHES USER [USER ...]

One thread per user, all started together. Each round of a thread: log in,
select INBOX and FETCH the envelopes, flags and UIDs of every message ("cold",
what a web session's login and first list do), then the same FETCH again
REFRESHES times on the open connection ("warm", a refreshed list). Prints one
line of JSON:
{"cold": [seconds...], "warm": [seconds...]}.
"""
import imaplib
import json
import sys
import threading
import time


def main():
    port, password, rounds, refreshes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    users = sys.argv[5:]
    cold, warm, lock = [], [], threading.Lock()
    start = threading.Barrier(len(users))

    def client(user):
        start.wait(60)
        for _ in range(rounds):
            t0 = time.perf_counter()
            imap = imaplib.IMAP4("127.0.0.1", port, timeout=60)
            imap.login(user, password)
            imap.select("INBOX")
            imap.fetch("1:*", "(UID FLAGS ENVELOPE)")
            t1 = time.perf_counter()
            again = []
            for _ in range(refreshes):
                t2 = time.perf_counter()
                imap.fetch("1:*", "(UID FLAGS ENVELOPE)")
                again.append(time.perf_counter() - t2)
            imap.logout()
            with lock:
                cold.append(t1 - t0)
                warm.extend(again)

    threads = [threading.Thread(target=client, args=(u,)) for u in users]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"cold": cold, "warm": warm}))


if __name__ == "__main__":
    main()
