#!/usr/bin/env python3
"""A bounce, read in the web mail in headless Chromium.

Usage: check_bounce.py CHROMIUM BASE_URL OUTPUT_FOLDER

The mailbox 1234 (password 1234) holds three of Python's email test
messages: a bounce (msg_16, message 1), a bounce from "MAILER DAEMON <>"
(msg_43, 2) and a message from "foo", an address without a domain (msg_05,
3). The script logs in: the list names the senders as the messages do. It
opens the first bounce and its delivery status part (section 2), whose
window shows the report's text.
Screenshots go to OUTPUT_FOLDER: bounce_list.png, bounce_open_message.png
and bounce_delivery_status.png (the status's window). Exit code 0 when
every check holds.
"""
import base64
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_webmail import (Failure, STEP_SECONDS, Visit, click, has, in_frame,  # noqa: E402
                           shows_login_form, wait_frames)

SUBJECT = "Delivery Notification: Delivery has failed"


def window_shot(tools, address, path):
    """The text of the window the page opened on an address, with its
    screenshot; the window is closed after."""
    deadline = time.monotonic() + STEP_SECONDS
    while time.monotonic() < deadline:
        targets = tools.call("Target.getTargets", session=False)["targetInfos"]
        found = [t for t in targets if t["type"] == "page" and address in t["url"]]
        if found:
            main = tools.session
            tools.session = tools.call("Target.attachToTarget", {"targetId": found[0]["targetId"], "flatten": True},
                                       session=False)["sessionId"]
            try:
                tools.call("Runtime.enable")
                tools.call("Page.enable")
                while time.monotonic() < deadline:
                    text = tools.evaluate("document.readyState == 'complete' && document.body ?"
                                          " document.body.innerText : ''")
                    if text:
                        tools.call("Page.bringToFront")
                        shot = tools.call("Page.captureScreenshot", {"format": "png"})
                        with open(path, "wb") as f:
                            f.write(base64.b64decode(shot["data"]))
                        return text
                    tools.pump(0.1)
            finally:
                tools.session = main
                tools.call("Target.closeTarget", {"targetId": found[0]["targetId"]}, session=False)
                tools.call("Page.bringToFront")
            break
        tools.pump(0.1)
    raise Failure(f"no window opened on {address}")


def main():
    chromium, base, out = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3]
    visit = Visit(chromium, out, "bounce-chromium.log", "webmail-bounce-")
    step, screenshot, problems = visit.step, visit.screenshot, visit.problems

    def checks(tools):
        step("the list names each sender as its message does")
        tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
        wait_frames(tools, "the login form", lambda f: shows_login_form(tools, f))
        tools.evaluate(in_frame("top/content", "d.login1.mailbox.value = '1234';"
                                " d.login2.f_password.value = '1234'; return true;"))
        click(tools, "top/content", "return d.getElementsByName('Action')[0];")
        listed = wait_frames(tools, "the message list", has("top/content/dataarea", SUBJECT))
        screenshot("bounce_list.png")
        text = listed["top/content/dataarea"]["text"]
        for sender in ("Internet Mail Delivery", "MAILER DAEMON", "foo"):
            if sender not in text:
                problems.append(f"the list does not name the sender {sender!r}")
        for placeholder in ("MISSING", "unspecified-domain"):
            if placeholder in text:
                problems.append(f"the list shows {placeholder!r}")

        step("the bounce opens with a text link for its delivery status")
        click(tools, "top/content/dataarea", "var a = d.getElementsByTagName('a');"
              " for (var i = 0; i < a.length; i++) if (a[i].innerText.indexOf('" + SUBJECT + "') >= 0)"
              " return a[i]; return null;")
        wait_frames(tools, "the open message", has("top/content", SUBJECT))
        screenshot("bounce_open_message.png")

        step("the delivery status shows its text")
        click(tools, "top/content", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                    " if (a[i].href.indexOf('f_BodyNum=2') >= 0) return a[i]; return null;")
        status = window_shot(tools, "f_MsgNum=1&f_BodyNum=2", os.path.join(out, "bounce_delivery_status.png"))
        for line in ("Reporting-MTA: dns; cougar.noc.ucla.edu", "Action: failed", "Status: 5.0.0"):
            if line not in status:
                problems.append(f"the delivery status's window lacks {line!r}: {status[:300]!r}")
        if "could not be opened" in status:
            problems.append("the delivery status could not be opened")

    return visit.run(checks, "the bounce reads as its message says")


if __name__ == "__main__":
    sys.exit(main())
