#!/usr/bin/env python3
"""Back and Forward after the logout, in headless Chromium.

Usage: check_back_after_logout.py CHROMIUM BASE_URL OUTPUT_FOLDER [secure]

The mailbox 1234 (password 1234) holds one text message, "Plain note". In a
fresh profile, and then again in the same (now used) one, the script opens
the start page at the address a person is given (main.asp), logs in, opens
the message, logs out, and presses the mouse's Back button up to 5 times and
then its Forward button as often, as a person does: no frame may show
anything of the mailbox at any step, whether the browser restored the
window from its back/forward cache or asked for the pages again. With
"secure" the host has the SSL login mode on, the window goes over TLS after
the login, and the fresh profile is checked alone (the window over TLS
comes by POST and never enters the back/forward cache). What the
back/forward cache did at each step goes to back_forward_cache_plain.txt
(or _secure.txt), the screenshots to OUTPUT_FOLDER. Exit code 0 when every
check holds.
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_webmail import (STEP_SECONDS, Visit, click, has, in_frame, settled_frames,  # noqa: E402
                           shows_login_form, wait_frames)

MAILBOX_SIGNS = ("Mailbox 1234", "Plain note", "Subject", "From", "unread")
STEPS = 5


def main():
    chromium, base, out = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3]
    secure = sys.argv[4:] == ["secure"]
    mode = "secure" if secure else "plain"
    visit = Visit(chromium, out, f"back-chromium-{mode}.log", "webmail-back-")
    step, screenshot, problems = visit.step, visit.screenshot, visit.problems

    def checks(tools):
        if secure:
            tools.call("Security.setIgnoreCertificateErrors", {"ignore": True})  # the test's own certificate
        # What the back/forward cache did, and when a frame last navigated.
        cache, moved = [], [0.0]
        log = open(os.path.join(out, f"back_forward_cache_{mode}.txt"), "w")
        plain_event = tools._event

        def event(message):
            method = message.get("method")
            params = message.get("params", {})
            if method == "Page.backForwardCacheNotUsed":
                cache.append("not used: " + ", ".join(r.get("reason", "") for r in params.get("notRestoredExplanations", [])))
            elif method == "Page.frameNavigated" and params.get("type") == "BackForwardCacheRestore":
                cache.append("restored " + params.get("frame", {}).get("url", ""))
            if method in ("Page.frameNavigated", "Page.frameStartedLoading", "Page.navigatedWithinDocument"):
                moved[0] = time.monotonic()
            plain_event(message)
        tools._event = event

        def quiet(since):
            """Waits for a navigation after `since`, if one comes, and then
            for the frames to rest: a page may send the window on when it
            loads."""
            deadline = time.monotonic() + STEP_SECONDS
            while moved[0] < since and time.monotonic() < since + 2:
                tools.pump(0.05)
            while time.monotonic() < deadline:
                seen = settled_frames(tools, "the pages")
                if time.monotonic() - moved[0] > 0.5:
                    return seen
                tools.pump(0.1)
            return settled_frames(tools, "the pages")

        pressed = [0.0]

        def press(button):
            # The mouse's own Back and Forward buttons, as a person uses them.
            pressed[0] = time.monotonic()
            for kind in ("mousePressed", "mouseReleased"):
                tools.call("Input.dispatchMouseEvent", {"type": kind, "x": 600, "y": 400, "button": button,
                                                        "buttons": 0, "clickCount": 1})

        def look(what, shot):
            seen = quiet(pressed[0])
            screenshot(shot)
            shown = [(f, [s for s in MAILBOX_SIGNS if s in f["text"]]) for f in seen]
            shown = [(f, signs) for f, signs in shown if signs]
            for frame, signs in shown:
                problems.append(f"{what}: {frame['path']} ({frame['url']}) shows {signs!r}")
            history = tools.call("Page.getNavigationHistory")
            log.write(f"{what}: {cache!r}, at {history['currentIndex']} of {len(history['entries'])},"
                      f" {'mailbox shown' if shown else 'nothing shown'}\n")
            log.flush()
            del cache[:]

        def link(path, text):
            click(tools, path, "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                               f" if (a[i].innerText.indexOf('{text}') >= 0) return a[i]; return null;")

        for profile in ("fresh",) if secure else ("fresh", "used"):
            step(f"{mode} login, {profile} profile: log in, open the message, log out")
            tools.call("Page.navigate", {"url": base + "/main.asp"})
            wait_frames(tools, "the login form", lambda f: shows_login_form(tools, f))
            tools.evaluate(in_frame("top/content", "d.login1.mailbox.value = '1234';"
                                    " d.login2.f_password.value = '1234'; return true;"))
            click(tools, "top/content", "return d.getElementsByName('Action')[0];")
            wait_frames(tools, "the message list", lambda f: has("top/content/dataarea", "Plain note")(f)
                        and has("top/header/topbar", "Mailbox 1234")(f)
                        and f["top"]["url"].startswith("https://" if secure else "http://"))
            link("top/content/dataarea", "Plain note")
            wait_frames(tools, "the open message", has("top/content", "Plain note"))
            link("top/navbar", "Log out")
            wait_frames(tools, "the start page", lambda f: shows_login_form(tools, f))
            quiet(0.0)
            for button in ("back", "forward"):
                for n in range(1, STEPS + 1):
                    history = tools.call("Page.getNavigationHistory")
                    last = len(history["entries"]) - 1
                    if history["currentIndex"] == (0 if button == "back" else last):
                        break  # nowhere further to go
                    step(f"{mode} login, {profile} profile: {button} {n}")
                    press(button)
                    look(f"{profile} profile, {button} {n}", f"{button}_after_logout_{mode}_{profile}_{n}.png")
    return visit.run(checks, "back after the logout checked")


if __name__ == "__main__":
    sys.exit(main())
