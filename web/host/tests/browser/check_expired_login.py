#!/usr/bin/env python3
"""A login form left open past its time, in headless Chromium.

Usage: check_expired_login.py CHROMIUM BASE_URL OUTPUT_FOLDER MARKS_FOLDER [secure]

The mailbox 1234 (password 1234) holds one message, "Plain note". The
script opens the start page and lets the form outlive its time: it writes
MARKS_FOLDER/expire-forms, and the caller moves the host's clock of the
signed forms past their lifetime and writes MARKS_FOLDER/forms-expired. A post of it whose web session ID
was tampered with is refused and logs nobody in. Then a person types 1234 /
1234 and clicks Log in: an alert says the form was open too long, the login
form comes again with the mailbox kept, and the password typed again logs
in. With "secure" (the SSL login mode on), the form goes to the TLS
listener and its answer is the whole window there: the login form comes
again as the window, and the login from it shows the list over TLS.
Screenshots go to OUTPUT_FOLDER. Exit code 0 when every check holds.
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_webmail import Failure, STEP_SECONDS, Visit, click, has, in_frame, wait_frames  # noqa: E402

LAPSED = "The login form was open too long. Log in again."


def main():
    chromium, base, out, marks = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3], sys.argv[4]
    secure = len(sys.argv) > 5 and sys.argv[5] == "secure"
    suffix = "_secure" if secure else ""
    visit = Visit(chromium, out, f"expired-login{suffix}-chromium.log", f"webmail-expired{suffix}-")
    step, screenshot, problems = visit.step, visit.screenshot, visit.problems
    form = {"frame": "top/content"}  # where the login form is shown

    def checks(tools):
        if secure:
            tools.call("Security.setIgnoreCertificateErrors", {"ignore": True})

        def form_field(script):
            return tools.evaluate(in_frame(form["frame"], script))

        def login_form(f):
            return form["frame"] in f and "login2" in (form_field("return d.forms.length > 1 ? d.forms[1].name : '';")
                                                        or "")

        def type_into(name, text):
            click(tools, form["frame"], f"return d.getElementsByName('{name}')[0];")
            tools.call("Input.insertText", {"text": text})

        step("the start page's login form outlives its time")
        tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
        wait_frames(tools, "the login form", login_form)
        first_id = form_field("return d.login2.f_sessionid.value;")
        open(os.path.join(marks, "expire-forms"), "w").close()
        deadline = time.monotonic() + STEP_SECONDS
        while not os.path.exists(os.path.join(marks, "forms-expired")):
            if time.monotonic() > deadline:
                raise Failure("the host's clock was not moved on")
            tools.pump(0.1)

        step("a tampered form ID is refused and logs nobody in")
        forged = first_id[:-1] + ("0" if first_id[-1] != "0" else "1")
        answer = tools.call("Runtime.evaluate", {"expression": in_frame(
            "top/content", "var f = new FormData(); f.append('f_mailbox', '1234'); f.append('f_password', '1234');"
            f" f.append('f_sessionid', '{forged}');"
            " return fetch('login.asp', {method: 'POST', body: new URLSearchParams(f), credentials: 'same-origin'})"
            ".then(function (r) { return r.status + ' ' + (r.headers.get('Set-Cookie') || ''); });"),
            "awaitPromise": True, "returnByValue": True})["result"].get("value", "")
        if not answer.startswith("403"):
            problems.append(f"a tampered login form was answered {answer!r}")

        step("the expired form gives the login form again, mailbox kept, and says why")
        type_into("mailbox", "1234")
        type_into("f_password", "1234")
        before = len(tools.dialogs)
        click(tools, form["frame"], "return d.getElementsByName('Action')[0];")
        wait_frames(tools, "the alert", lambda f: len(tools.dialogs) > before)
        if tools.dialogs[before] != LAPSED:
            problems.append(f"the expired form's alert said {tools.dialogs[before]!r}")
        if secure:
            form["frame"] = "top"
        shown = wait_frames(tools, "the login form again", login_form)
        if secure and not shown["top"]["url"].startswith("https://"):
            problems.append(f"the secure login's form came again at {shown['top']['url']}")
        if "403" in shown[form["frame"]]["text"] or "unknown" in shown[form["frame"]]["text"]:
            problems.append(f"the login form's page shows {shown[form['frame']]['text'][:200]!r}")
        kept = form_field("return d.login1.mailbox.value;")
        if kept != "1234":
            problems.append(f"the mailbox field reads {kept!r} after the expired form")
        if form_field("return d.login2.f_sessionid.value;") == first_id:
            problems.append("the login form came again with its expired web session ID")
        screenshot(f"expired_login_form_again{suffix}.png")

        step("the password typed again logs in")
        type_into("f_password", "1234")
        click(tools, form["frame"], "return d.getElementsByName('Action')[0];")
        listed = wait_frames(tools, "the message list", has("top/content/dataarea", "Plain note"))
        if secure and not listed["top/content/dataarea"]["url"].startswith("https://"):
            problems.append(f"the list is at {listed['top/content/dataarea']['url']}")
        screenshot(f"expired_login_then_list{suffix}.png")
    return visit.run(checks, "expired login form checked")


if __name__ == "__main__":
    sys.exit(main())
