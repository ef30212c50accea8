#!/usr/bin/env python3
"""Web sessions from an outside client: python's http.client.

Usage: web_sessions.py PORT PASSWORD LISTS MARK USER [USER ...]

One thread per user, all started together, each on a connection of its own
kept open as a browser keeps it: the start page and its frames, the login
form, the message list LISTS times, then the logout; every session is logged
in before the first lists, and listed before the first logs out. Prints one line of
JSON once every session has logged out:
{"in": N, "lists": whole lists (with MARK and the page's end), "out": N,
 "failure": the first failure or ""}.
"""
import http.client
import json
import re
import sys
import threading
import urllib.parse


def main():
    port, password, lists, mark = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    users = sys.argv[5:]
    counts, failures, lock = {"in": 0, "lists": 0, "out": 0}, [], threading.Lock()
    start, together = threading.Barrier(len(users)), threading.Barrier(len(users))
    origin = "http://127.0.0.1:%d" % port

    def session(user):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        cookie = ""

        def get(method, path, body=None):
            nonlocal cookie
            headers = {"Referer": origin + "/lvwm/main.asp"}
            if cookie:
                headers["Cookie"] = cookie
            if body is not None:
                headers["Content-Type"] = "application/x-www-form-urlencoded"
                headers["Origin"] = origin
            for attempt in (1, 2):
                try:
                    conn.request(method, path, body=body, headers=headers)
                    answer = conn.getresponse()
                    page = answer.read().decode("latin-1")
                    break
                except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                    # Closed while it was idle: a browser sends it again on a new one.
                    conn.close()
                    if attempt == 2:
                        raise
            for line in answer.headers.get_all("Set-Cookie") or []:
                m = re.match(r"(WMSID=[^;]+)", line)
                if m:
                    cookie = m.group(1)
            return answer.status, page

        start.wait(120)
        try:
            get("GET", "/lvwm/main.asp?locale=en")
            for frame in ("navbar", "header"):
                get("GET", "/lvwm/%s.asp" % frame)
            _, content = get("GET", "/lvwm/content.asp")
            m = re.search(r'NAME="f_sessionid" VALUE="([^"]+)"', content)
            if not m:
                raise RuntimeError("no login form")
            form = urllib.parse.urlencode(
                {"f_password": password, "f_playerchoice": "", "f_sessionid": m.group(1), "f_mailbox": user})
            _, page = get("POST", "/lvwm/login.asp", form)
            if "dataarea.asp" not in page:
                raise RuntimeError("login refused: " + page[:200])
            together.wait(300)
            whole = 0
            for _ in range(lists):
                status, page = get("GET", "/lvwm/dataarea.asp")
                whole += status == 200 and mark in page and "</HTML>" in page
            together.wait(300)
            status, page = get("GET", "/lvwm/logout.asp")
            out = status == 200 and 'ID="errorText"' not in page
            with lock:
                counts["in"] += 1
                counts["lists"] += whole
                counts["out"] += out
        except Exception as e:  # noqa: BLE001 - reported, the others go on
            together.abort()
            with lock:
                failures.append("%s: %s" % (user, e))
        finally:
            conn.close()

    threads = [threading.Thread(target=session, args=(u,)) for u in users]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts["failure"] = failures[0] if failures else ""
    print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    main()
