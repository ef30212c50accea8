#!/usr/bin/env python3
"""How the web mail ends a mailbox's pages, in headless Chromium.

Usage: check_webmail_endings.py CHROMIUM BASE_URL OUTPUT_FOLDER MARKS_FOLDER

The mailbox 1234 (password 1234) holds one message of a single text part,
"Plain note". The script logs in, opens it and its one part link (part 0),
whose window shows the text; logs out and presses Back: no page may show
the mailbox again. It logs in, opens the start page in a second tab: the
first tab's next click shows nothing of the mailbox, and the second tab's
form logs in, whatever the order in which the first tab's last frame of its
list and the second tab's login frames reach the host (the browser holds
them to make the order that once sent the second tab away). Then it logs in, asks the caller to change the password
on the server (it writes MARKS_FOLDER/change-password and waits for
MARKS_FOLDER/password-changed; a folder of each run's own, as copies run at once), opens the message: the alert says the
login failed and the login page follows. Screenshots go to OUTPUT_FOLDER.
Exit code 0 when every check holds.
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_webmail import (Failure, STEP_SECONDS, Visit, click, has, in_frame, text_window,  # noqa: E402
                           settled_frames, shows_login_form, wait_frames)

def json_text(by_path):
    return " ".join(f["text"] for f in by_path.values())


REFUSED = "The login failed. Check the mailbox number and the password."
MAILBOX_SIGNS = ("Mailbox 1234", "Plain note", "Subject", "From")


def main():
    chromium, base, out, marks = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3], sys.argv[4]
    visit = Visit(chromium, out, "endings-chromium.log", "webmail-endings-")
    step, screenshot, problems = visit.step, visit.screenshot, visit.problems

    def checks(tools):


        def settled():
            return settled_frames(tools, "the pages after Back")

        def login_form(f):
            return shows_login_form(tools, f)

        def log_in(wait=True):
            tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
            wait_frames(tools, "the login form", login_form)
            tools.evaluate(in_frame("top/content", "d.login1.mailbox.value = '1234';"
                                    " d.login2.f_password.value = '1234'; return true;"))
            click(tools, "top/content", "return d.getElementsByName('Action')[0];")
            if wait:
                wait_frames(tools, "the message list", has("top/content/dataarea", "Plain note"))

        def open_note():
            click(tools, "top/content/dataarea", "var a = d.getElementsByTagName('a');"
                  " for (var i = 0; i < a.length; i++) if (a[i].innerText.indexOf('Plain note') >= 0)"
                  " return a[i]; return null;")

        step("a message of one text part links its text as part 0, and the text opens")
        log_in()
        open_note()
        wait_frames(tools, "the open message", has("top/content", "Plain note"))
        screenshot("single_part_message.png")
        click(tools, "top/content", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                    " if (a[i].href.indexOf('f_BodyNum=0') >= 0) return a[i]; return null;")
        text = text_window(tools, "f_MsgNum=1&f_BodyNum=0")
        if "Only this line of text." not in text:
            problems.append(f"the single part's window shows {text[:200]!r}")

        step("after the logout Back shows nothing of the mailbox")
        click(tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                   " if (a[i].innerText.indexOf('Log out') >= 0) return a[i]; return null;")
        wait_frames(tools, "the start page", login_form)
        for back in range(3):
            tools.call("Runtime.evaluate", {"expression": "history.back()"})
            seen = settled()
            screenshot(f"back_after_logout_{back + 1}.png")
            for frame in seen:
                shown = [s for s in MAILBOX_SIGNS if s in frame["text"]]
                if shown:
                    problems.append(f"Back {back + 1}: {frame['path']} shows {shown!r}")

        step("two tabs: the second's start page ends the first's mailbox, and its form logs in")
        held = []  # (DevTools session, request ID, address) of the requests the browser holds
        take_event = tools._event

        def event(message):
            if message.get("method") == "Fetch.requestPaused":
                params = message["params"]
                held.append((message.get("sessionId"), params["requestId"], params["request"]["url"]))
            else:
                take_event(message)
        tools._event = event

        def hold(pages):
            tools.call("Fetch.enable", {"patterns": [{"urlPattern": "*/" + page + "*"} for page in pages]})

        def wait_held(what, page):
            deadline = time.monotonic() + STEP_SECONDS
            while not any(h[2].split("?")[0].endswith("/" + page) for h in held):
                if time.monotonic() > deadline:
                    raise Failure(f"{what} never asked for {page}")
                tools.pump(0.1)

        def release(pages):
            here = tools.session
            for h in [h for h in held if h[2].split("?")[0].rsplit("/", 1)[-1] in pages]:
                held.remove(h)
                tools.session = h[0]
                try:
                    tools.call("Fetch.continueRequest", {"requestId": h[1]})
                except Failure as failure:
                    # Dropped by the browser meanwhile: its frame was loaded
                    # again (the list's end reloads the header the login's
                    # frames loaded at once).
                    if "Invalid InterceptionId" not in str(failure):
                        raise
            tools.session = here

        # The first tab's top bar comes late, after the second tab's start page.
        hold(["topbar.asp"])
        log_in(wait=False)
        wait_held("the first tab's list", "topbar.asp")
        deadline = time.monotonic() + STEP_SECONDS
        while True:
            try:
                if "Plain note" in (tools.evaluate(in_frame("top/content/dataarea", "return d.body.innerText;")) or ""):
                    break
            except Failure:
                pass  # the list's frames are still coming
            if time.monotonic() > deadline:
                raise Failure("the first tab's list did not show the message")
            tools.pump(0.1)
        first = tools.session

        def to_tab(session):
            # A person looks at the tab they use. A tab left behind draws
            # nothing, and a screenshot of it waits for a frame that never
            # comes.
            tools.session = session
            tools.call("Page.bringToFront")
        target = tools.call("Target.createTarget", {"url": "about:blank"}, session=False)
        tools.session = tools.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                                   session=False)["sessionId"]
        for domain in ("Page", "Runtime"):
            tools.call(domain + ".enable")
        second = tools.session
        login_frames = ["header.asp", "navbar.asp", "content.asp"]
        hold(login_frames)
        tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
        for page in login_frames:
            wait_held("the second tab's start page", page)
        # The first tab's late frame reaches the host between the second's
        # start page and its frames, which then come last.
        to_tab(first)
        release(["topbar.asp"])
        tools.call("Fetch.disable")
        settled()
        to_tab(second)
        release(login_frames)
        tools.call("Fetch.disable")
        wait_frames(tools, "the second tab's login form", login_form)
        tools._event = take_event
        to_tab(first)
        click(tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                   " if (a[i].innerText.indexOf('Message list') >= 0) return a[i]; return null;")
        wait_frames(tools, "the first tab's next page", lambda f: "Plain note" not in json_text(f))
        for frame in settled():
            shown = [s for s in MAILBOX_SIGNS if s in frame["text"]]
            if shown:
                problems.append(f"the first tab after the second's start page: {frame['path']} shows {shown!r}")
        screenshot("first_tab_after_second_start.png")
        to_tab(second)
        tools.evaluate(in_frame("top/content", "d.login1.mailbox.value = '1234';"
                                " d.login2.f_password.value = '1234'; return true;"))
        click(tools, "top/content", "return d.getElementsByName('Action')[0];")
        wait_frames(tools, "the list in the second tab", has("top/content/dataarea", "Plain note"))
        screenshot("second_tab_list.png")
        tools.call("Target.closeTarget", {"targetId": target["targetId"]}, session=False)
        to_tab(first)

        step("a re-login the server refuses logs out at that click")
        log_in()
        open(os.path.join(marks, "change-password"), "w").close()
        deadline = time.monotonic() + STEP_SECONDS
        while not os.path.exists(os.path.join(marks, "password-changed")):
            if time.monotonic() > deadline:
                raise Failure("the password was not changed on the server")
            tools.pump(0.1)
        before = len(tools.dialogs)
        open_note()
        wait_frames(tools, "the alert", lambda f: len(tools.dialogs) > before)
        if tools.dialogs[before] != REFUSED:
            problems.append(f"the refused re-login's alert said {tools.dialogs[before]!r}")
        wait_frames(tools, "the login page after the alert", login_form)
        screenshot("refused_relogin_login_page.png")
    return visit.run(checks, "endings checked")


if __name__ == "__main__":
    sys.exit(main())
