#!/usr/bin/env python3
"""Two tabs of one browser on the web mail, in headless Chromium.

Usage: check_two_tabs.py CHROMIUM BASE_URL OUTPUT_FOLDER ORDER

The mailbox 1234 (password 1234) holds the sample messages. The first tab
logs in; the second opens the start page, which ends the first tab's
session. ORDER "first-clicks": the first tab then opens a message, and must
say in words that its session was ended in another window, and show the
login form with its mailbox number kept; the second tab's login, and then
the first tab's, each succeed at the first try. ORDER "second-logs-in": the
second tab logs in first, then the first tab opens a message, which must be
the one clicked (the mailbox both tabs show) or be told as above. No tab
may show another state than its own without saying why. Screenshots go to
OUTPUT_FOLDER. Exit code 0 when every check holds.
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_webmail import (Failure, Visit, click, frames, has, in_frame, settled_frames,  # noqa: E402
                           shows_login_form, wait_frames)

ENDED = "This mailbox was logged out: its start page was opened in another window. Log in again."
LISTED = "Meeting at ten"
OPENED = "Voice message from 555 0100"


def main():
    chromium, base, out, order = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3], sys.argv[4]
    visit = Visit(chromium, out, f"two-tabs-{order}-chromium.log", "webmail-two-tabs-")
    step, screenshot, problems = visit.step, visit.screenshot, visit.problems

    def checks(tools):
        def to_tab(session):
            # A person looks at the tab they use; a tab left behind draws
            # nothing for a screenshot.
            tools.session = session
            tools.call("Page.bringToFront")

        def login_form(f):
            return shows_login_form(tools, f)

        def log_in(what):
            """Logs in from the login form the tab shows: the list must come
            at the first try, with no alert."""
            before = len(tools.dialogs)
            tools.evaluate(in_frame("top/content", "d.login1.mailbox.value = '1234';"
                                    " d.login2.f_password.value = '1234'; return true;"))
            click(tools, "top/content", "return d.getElementsByName('Action')[0];")
            try:
                wait_frames(tools, f"the list in {what}", has("top/content/dataarea", LISTED))
            except Failure as failure:
                shown = {f["path"]: f["text"][:200] for f in frames(tools)}
                raise Failure(f"{what}'s login did not list: {shown!r} {tools.dialogs[before:]!r}") from failure
            if len(tools.dialogs) > before:
                problems.append(f"{what}'s login said {tools.dialogs[before:]!r}")

        def open_message(what):
            click(tools, "top/content/dataarea", "var a = d.getElementsByTagName('a');"
                  f" for (var i = 0; i < a.length; i++) if (a[i].innerText.indexOf('{OPENED}') >= 0)"
                  " return a[i]; return null;")

        def told_and_kept(what):
            """The tab says why in an alert and shows the login form with
            the mailbox number kept."""
            f = wait_frames(tools, f"the login form in {what}", lambda f: login_form(f) and len(tools.dialogs) > told)
            said = tools.dialogs[told:]
            if said != [ENDED]:
                problems.append(f"{what} said {said!r}")
            kept = tools.evaluate(in_frame("top/content", "return d.login1.mailbox.value;"))
            if kept != "1234":
                problems.append(f"{what}'s login form holds the mailbox {kept!r}")
            for frame in f.values():
                if LISTED in frame["text"] or OPENED in frame["text"]:
                    problems.append(f"{what}: {frame['path']} still shows the mailbox")

        step("the first tab logs in")
        first = tools.session
        tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
        wait_frames(tools, "the login form", login_form)
        log_in("the first tab")

        step("the second tab opens the start page")
        target = tools.call("Target.createTarget", {"url": "about:blank"}, session=False)
        second = tools.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                            session=False)["sessionId"]
        to_tab(second)
        for domain in ("Page", "Runtime"):
            tools.call(domain + ".enable")
        tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
        wait_frames(tools, "the second tab's login form", login_form)
        screenshot(f"two_tabs_{order}_second_start.png")

        if order == "first-clicks":
            step("the first tab's click says its session ended, and keeps the mailbox")
            to_tab(first)
            told = len(tools.dialogs)
            open_message("the first tab")
            told_and_kept("the first tab")
            screenshot("two_tabs_first_clicks_told.png")
            step("the second tab logs in at the first try")
            to_tab(second)
            log_in("the second tab")
            screenshot("two_tabs_first_clicks_second_list.png")
            step("the first tab logs in at the first try")
            to_tab(first)
            log_in("the first tab")
            screenshot("two_tabs_first_clicks_first_list.png")
        else:
            step("the second tab logs in at the first try")
            log_in("the second tab")
            screenshot("two_tabs_second_logs_in_list.png")
            step("the first tab's click opens what was clicked, or says why not")
            to_tab(first)
            told = len(tools.dialogs)
            open_message("the first tab")
            f = wait_frames(tools, "the first tab's answer", lambda f: has("top/content", OPENED)(f)
                            or (login_form(f) and len(tools.dialogs) > told))
            if not has("top/content", OPENED)(f):
                told_and_kept("the first tab")
                log_in("the first tab")
            elif len(tools.dialogs) > told:
                problems.append(f"the first tab opened the message and said {tools.dialogs[told:]!r}")
            screenshot("two_tabs_second_logs_in_first_click.png")

        step("every frame of both tabs has settled on its own mailbox or the login form")
        for session, name in ((first, "the first tab"), (second, "the second tab")):
            to_tab(session)
            for frame in settled_frames(tools, name):
                if "403" in frame["text"] or "belongs to another" in frame["text"]:
                    problems.append(f"{name}: {frame['path']} shows {frame['text'][:200]!r}")
        tools.call("Target.closeTarget", {"targetId": target["targetId"]}, session=False)
        to_tab(first)
    return visit.run(checks, f"two tabs ({order}) checked")


if __name__ == "__main__":
    sys.exit(main())
