#!/usr/bin/env python3
"""Back and Forward after the logout, in headless Chromium.

Usage: check_back_after_logout.py CHROMIUM BASE_URL OUTPUT_FOLDER

The mailbox 1234 (password 1234) holds one text message, "Plain note". In a
fresh profile, and then again in the same (now used) one, the script logs
in, opens the message, logs out, and goes 1 to 5 entries back in the
window's history as the Back button does (and Forward again to where it
was): no frame may show anything of the mailbox, whether the browser
restored the pages from its back/forward cache or asked for them again.
Screenshots go to OUTPUT_FOLDER. Exit code 0 when every check holds.
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_webmail import (Visit, click, has, in_frame, settled_frames, shows_login_form,  # noqa: E402
                           wait_frames)

MAILBOX_SIGNS = ("Mailbox 1234", "Plain note", "Subject", "From", "unread")


def main():
    chromium, base, out = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3]
    visit = Visit(chromium, out, "back-chromium.log", "webmail-back-")
    step, screenshot, problems = visit.step, visit.screenshot, visit.problems

    def checks(tools):
        # What the back/forward cache did with each history step.
        cache = []
        plain_event = tools._event

        def event(message):
            method = message.get("method")
            params = message.get("params", {})
            if method == "Page.backForwardCacheNotUsed":
                cache.append("not used: " + ", ".join(r.get("reason", "") for r in params.get("notRestoredExplanations", [])))
            elif method == "Page.frameNavigated" and params.get("type") == "BackForwardCacheRestore":
                cache.append("restored " + params.get("frame", {}).get("url", ""))
            plain_event(message)
        tools._event = event

        def settled():
            return settled_frames(tools, "the pages")

        def login_form(f):
            return shows_login_form(tools, f)

        def look(what, shot):
            seen = settled()
            screenshot(shot)
            for frame in seen:
                shown = [s for s in MAILBOX_SIGNS if s in frame["text"]]
                if shown:
                    problems.append(f"{what}: {frame['path']} ({frame['url']}) shows {shown!r}")

        def go_to(index):
            history = tools.call("Page.getNavigationHistory")
            tools.call("Page.navigateToHistoryEntry", {"entryId": history["entries"][index]["id"]})

        for profile in ("fresh", "used"):
            step(f"{profile} profile: log in, open the message, log out")
            tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
            wait_frames(tools, "the login form", login_form)
            tools.evaluate(in_frame("top/content", "d.login1.mailbox.value = '1234';"
                                    " d.login2.f_password.value = '1234'; return true;"))
            click(tools, "top/content", "return d.getElementsByName('Action')[0];")
            wait_frames(tools, "the message list", has("top/content/dataarea", "Plain note"))
            click(tools, "top/content/dataarea", "var a = d.getElementsByTagName('a');"
                  " for (var i = 0; i < a.length; i++) if (a[i].innerText.indexOf('Plain note') >= 0)"
                  " return a[i]; return null;")
            wait_frames(tools, "the open message", has("top/content", "Plain note"))
            click(tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                       " if (a[i].innerText.indexOf('Log out') >= 0) return a[i]; return null;")
            wait_frames(tools, "the start page", login_form)
            settled()
            end = tools.call("Page.getNavigationHistory")["currentIndex"]
            for back in range(1, 6):
                if end - back < 0:
                    break
                step(f"{profile} profile: {back} back and forward again")
                del cache[:]
                go_to(end - back)
                look(f"{profile}, {back} back", f"back_after_logout_{profile}_{back}.png")
                with open(os.path.join(out, "back_forward_cache.txt"), "a") as log:
                    log.write(f"{profile}, {back} back: {cache!r} history {tools.call('Page.getNavigationHistory')}\n")
                history = tools.call("Page.getNavigationHistory")
                if history["currentIndex"] != end - back:
                    problems.append(f"{profile}, {back} back: the history stands at {history['currentIndex']}")
                go_to(end)
                look(f"{profile}, {back} back and forward", f"forward_after_logout_{profile}_{back}.png")
    return visit.run(checks, "back after the logout checked")


if __name__ == "__main__":
    sys.exit(main())
