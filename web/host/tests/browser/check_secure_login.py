#!/usr/bin/env python3
"""Logs in to the web mail in headless Chromium with the SSL login mode on.

Usage: check_secure_login.py CHROMIUM BASE_URL OUTPUT_FOLDER

BASE_URL is the web mail folder of a running host over plain HTTP
(http://127.0.0.1:PORT/lvwm), whose TLS listener the login form names; the
mailbox 1234 (password 1234) holds the sample messages. The script opens the
plain start page, sees that the password form goes to the TLS listener,
tries a wrong password (the alert says so and the plain login page is back),
then logs in and waits for the whole window over TLS with the message list
and the mailbox's top bar, and logs out there. No page may raise a script
error. The screenshot of the list over TLS goes to OUTPUT_FOLDER. Exit code
0 when every check holds.
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_webmail import Failure, Visit, click, has, in_frame, wait_frames  # noqa: E402

WINDOW = ["top", "top/header", "top/navbar", "top/content"]


def main():
    chromium, base, out = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3]
    visit = Visit(chromium, out, "chromium-secure.log", "secure-login-chromium-")
    step, screenshot, problems = visit.step, visit.screenshot, visit.problems

    def checks(tools):
        # The test's certificate is its own.
        tools.call("Security.setIgnoreCertificateErrors", {"ignore": True})

        def login_form(f):
            return all(p in f for p in WINDOW) and f["top/content"]["url"].startswith(base) and "login2" in (
                tools.evaluate(in_frame("top/content", "return d.forms.length > 1 ? d.forms[1].name : '';")) or "")

        def login(password):
            tools.evaluate(in_frame("top/content", "d.login1.mailbox.value = '1234';"
                                    f" d.login2.f_password.value = '{password}'; return true;"))
            click(tools, "top/content", "return d.getElementsByName('Action')[0];")

        step("the plain start page shows the login form for the TLS listener")
        tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
        wait_frames(tools, "the login form", login_form)
        action = tools.evaluate(in_frame("top/content", "return d.login2.action;")) or ""
        if not action.startswith("https://") or not action.endswith("/lvwmsecure/LVWMIsapi.dll?"):
            problems.append(f"the password form goes to {action!r}")

        step("a wrong password says so and the plain login page is back")
        before = len(tools.dialogs)
        login("0000")
        wait_frames(tools, "the failure alert", lambda f: len(tools.dialogs) > before)
        if "fail" not in tools.dialogs[before].lower():
            problems.append(f"wrong password: the alert said {tools.dialogs[before]!r}")
        wait_frames(tools, "the plain login page again", login_form)

        step("the right password shows the message list over TLS")
        login("1234")
        listed = wait_frames(tools, "the message list over TLS",
                             lambda f: f["top"]["url"].startswith("https://")
                             and has("top/content/dataarea", "Meeting at ten")(f)
                             and has("top/header/topbar", "Mailbox 1234")(f))
        for path in ("top/content/dataarea", "top/navbar", "top/header/topbar"):
            if not listed[path]["url"].startswith("https://"):
                problems.append(f"{path} is at {listed[path]['url']}")
        screenshot("secure_message_list.png")

        step("logging out over TLS returns to the start page")
        click(tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                   " if (a[i].innerText.indexOf('Log out') >= 0) return a[i]; return null;")
        wait_frames(tools, "the start page", lambda f: "top/content" in f and "login2" in (tools.evaluate(
            in_frame("top/content", "return d.forms.length > 1 ? d.forms[1].name : '';")) or ""))
    return visit.run(checks, "secure login checked")


if __name__ == "__main__":
    sys.exit(main())
