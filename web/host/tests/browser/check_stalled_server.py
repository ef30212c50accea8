#!/usr/bin/env python3
"""The web mail in headless Chromium against a server that stops answering.

Usage: check_stalled_server.py CHROMIUM BASE_URL OUTPUT_FOLDER CASE SESSION_TIMEOUT MARKS

The mailbox 1234 (password 1234) lists "Deep one". The caller's server (a
scripted one, or Dovecot behind a relay) stalls when the script writes
MARKS/stall (the caller answers with MARKS/stall.done) and answers again
after MARKS/release (release.done).

CASE "refresh": the new-mail frame checks once (its connection then idles
on the server), and the person presses Refresh while the server stalls; a
frame must tell the system's failure text within one session time-out + 1 s,
and after the server answers again the next click lists the mailbox.

CASE "busy": the mailbox is opened in French (the caller's language table);
while the server stalls, the session's pages fill its lane, and the person's
Refresh gets the host's 503 page, in French; once the server answers again,
that page comes back by itself with the list.

Screenshots go to OUTPUT_FOLDER. Exit code 0 when every check holds.
"""
import os
import select
import socket
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_webmail import HEADER_AFTER_LIST, Failure, STEP_SECONDS, Visit, click, frames, in_frame, wait_frames  # noqa: E402

FAILURE_TEXTS = ("The message list could not be shown.", "The check for new messages failed.")
BUSY_FR = "(fr) This web session has as many pages waiting as it may."


def main():
    chromium, base, out, case = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3], sys.argv[4]
    session_timeout, marks = float(sys.argv[5]), sys.argv[6]
    visit = Visit(chromium, out, f"stalled-{case}-chromium.log", "webmail-stalled-")
    step, screenshot, problems = visit.step, visit.screenshot, visit.problems
    others = []  # connections of the session's pages from outside the browser

    def checks(tools):
        def ask(name):
            """Asks the caller to change the server; waits for its answer."""
            open(os.path.join(marks, name), "w").close()
            deadline = time.monotonic() + STEP_SECONDS
            while not os.path.exists(os.path.join(marks, name + ".done")):
                if time.monotonic() > deadline:
                    raise Failure(f"the caller did not answer {name}")
                tools.pump(0.05)

        def all_text(by_path):
            return " ".join(f["text"] for f in by_path.values())

        def login_form(f):
            return "top/content" in f and "login2" in (tools.evaluate(
                in_frame("top/content", "return d.forms.length > 1 ? d.forms[1].name : '';")) or "")

        def listed(f):
            return "top/content/dataarea" in f and "Deep one" in f["top/content/dataarea"]["text"] \
                and "top/header/topbar" in f and "Mailbox 1234" in f["top/header/topbar"]["text"]

        def message_list_link():
            click(tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                       " if (a[i].href.indexOf('DisplayMsgList') >= 0) return a[i]; return null;")

        locale = "fr" if case == "busy" else "en"
        step("log in")
        tools.call("Page.navigate", {"url": base + "/main.asp?locale=" + locale})
        wait_frames(tools, "the login form", login_form)
        tools.evaluate(in_frame("top/content", "d.login1.mailbox.value = '1234';"
                                " d.login2.f_password.value = '1234'; return true;"))
        click(tools, "top/content", "return d.getElementsByName('Action')[0];")
        # The list draws the header again once it has loaded: the login has
        # ended when that header has come too.
        wait_frames(tools, "the message list and the header it draws again",
                    lambda f: listed(f) and tools.evaluate(HEADER_AFTER_LIST))

        if case == "refresh":
            step("the new-mail frame checks, as it does every ten minutes")
            # Its check leaves the connection idling until the next command;
            # it sends the count its own form holds.
            wait_frames(tools, "the new-mail frame's form", lambda f: tools.evaluate(
                in_frame("top/header/newmessageframe", "return !!d.newmail;")))
            tools.evaluate(in_frame("top/header/newmessageframe",
                                    "w.location.href = 'check_for_new_mail.asp?numMessages='"
                                    " + d.newmail.numMessages.value; return true;"))
            wait_frames(tools, "the new-mail frame's check",
                        lambda f: "check_for_new_mail.asp" in f.get("top/header/newmessageframe", {}).get("url", ""))
            step("Refresh while the server stalls tells the failure in time")
            ask("stall")
            before = len(tools.dialogs)
            began = time.monotonic()
            click(tools, "top/header/topbar", "return d.getElementsByName('Refresh')[0];")
            limit = session_timeout + 1
            told = None
            while time.monotonic() - began < limit + STEP_SECONDS:
                if len(tools.dialogs) > before:
                    told = tools.dialogs[before]
                    break
                try:
                    seen = all_text({f["path"]: f for f in frames(tools)})
                except Failure:
                    seen = ""
                hits = [t for t in FAILURE_TEXTS if t in seen]
                if hits:
                    told = hits[0]
                    break
                tools.pump(0.1)
            took = time.monotonic() - began
            print(f"told {told!r} after {took:.1f} s", flush=True)
            screenshot("refresh_stalled_told.png")
            if told not in FAILURE_TEXTS:
                problems.append(f"after {took:.1f} s the stalled Refresh told {told!r}")
            elif took > limit:
                problems.append(f"the stalled Refresh was told after {took:.1f} s, more than {limit:.0f} s")
            ask("release")
            step("the next click lists the mailbox")
            wait_frames(tools, "the frames after the alert", lambda f: "top/navbar" in f)
            message_list_link()
            wait_frames(tools, "the list after the server answers again", listed)
            screenshot("refresh_stalled_next_click.png")
        else:
            step("the session's lane fills while the server stalls")
            ask("stall")
            # A browser keeps 6 connections to a host: the session's other
            # pages come from outside it, with its cookie and agent. One
            # runs and waits on the server, 8 wait their turn, the rest are
            # told at once.
            cookies = tools.call("Network.getCookies", {"urls": [base + "/"]})["cookies"]
            cookie = "; ".join(f"{c['name']}={c['value']}" for c in cookies)
            agent = tools.evaluate("navigator.userAgent")
            host = base.split("/")[2]
            request = (f"GET {urllib.parse.urlsplit(base).path}/refresh.asp HTTP/1.1\r\nHost: {host}\r\n"
                       f"User-Agent: {agent}\r\nSec-Fetch-Site: same-origin\r\nCookie: {cookie}\r\n\r\n")
            address, port = host.rsplit(":", 1)
            for _ in range(12):
                s = socket.create_connection((address, int(port)), timeout=STEP_SECONDS)
                s.sendall(request.encode())
                others.append(s)
            deadline = time.monotonic() + STEP_SECONDS
            while True:
                readable = select.select(others, [], [], 0.1)[0]
                if len(readable) >= 3:
                    break
                if time.monotonic() > deadline:
                    raise Failure("the session's lane did not fill")
            heads = [s.recv(4096, socket.MSG_PEEK) for s in readable]
            if any(not h.startswith(b"HTTP/1.1 503") or b"HTTP-EQUIV=\"refresh\"" not in h for h in heads):
                problems.append(f"a page beyond the session's lane was answered {heads[0][:400]!r}")
            step("the person's Refresh gets the busy page in the session's language")
            click(tools, "top/header/topbar", "return d.getElementsByName('Refresh')[0];")
            busy = wait_frames(tools, "the busy page", lambda f: BUSY_FR in all_text(f))
            screenshot("busy_page_fr.png")
            page = [p for p, f in busy.items() if BUSY_FR in f["text"]][0]
            print(f"the busy page is in {page}", flush=True)
            step("once the server answers, the page comes back by itself")
            ask("release")
            # The session's other pages are read as a browser reads them.
            for s in others:
                s.settimeout(session_timeout + STEP_SECONDS)
                got = b""
                try:
                    while b"\r\n\r\n" not in got:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                except OSError:
                    pass
                s.close()
            others.clear()
            deadline = time.monotonic() + session_timeout + 3 * STEP_SECONDS
            back = None
            while time.monotonic() < deadline and back is None:
                try:
                    probe = {f["path"]: f for f in frames(tools)}
                except Failure:
                    probe = {}
                if probe and all(f["ready"] == "complete" for f in probe.values()) and listed(probe) \
                        and BUSY_FR not in all_text(probe):
                    back = probe
                tools.pump(0.2)
            screenshot("busy_page_back.png")
            if back is None:
                problems.append("the busy page did not come back by itself")
        step("log out")
        click(tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                   " if (a[i].innerText.indexOf('Log out') >= 0) return a[i]; return null;")
        wait_frames(tools, "the start page", login_form)
    try:
        return visit.run(checks, f"stalled server ({case}) checked")
    finally:
        for s in others:
            s.close()


if __name__ == "__main__":
    sys.exit(main())
