#!/usr/bin/env python3
"""Logs in to a long mailbox in headless Chromium as a person would.

Usage: check_long_list.py CHROMIUM BASE_URL MAILBOX PASSWORD COUNT OUTPUT_FOLDER [STEP_SECONDS]

The mailbox holds COUNT messages (or lists that many). From the login
button's click the script waits for the first screen of rows and the top
bar's counts beside them (before the list has all come), then for the
whole list (COUNT check boxes, every date shown in the browser's local time)
and the top bar's count (and for the first screen with the count beside its
rows), scrolls the list to its end with the mouse wheel
until its last row shows at the bottom, then clicks the last row's subject
(the oldest listed message) and waits for that message to open. Each wait
has its own deadline. Prints the seconds from the click to each of these
(for the bench; the test asserts none of them); with VQ_LONG_LIST_MORE set,
also from the top bar's refresh to the whole list again and from a click on
the newest row to its message; with VQ_LONG_LIST_TRACE set, when each
page's request left and its first and last bytes came (and its size). Screenshots of the list, of
its end and of the open message go to OUTPUT_FOLDER. Exit code 0 when every step holds.
"""
import base64
import json
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_webmail import Browser, Failure, click, in_frame  # noqa: E402
import check_pages  # noqa: E402  (on the path check_webmail gives)

LIST = "top/content/dataarea"
# What the list page shows so far: its rows, the rows whose date is still as
# the server wrote it, whether it has loaded, and the top bar's text.
PROBE = in_frame(LIST, """
  var top = window.frames['header'] && window.frames['header'].frames['topbar'];
  var bar = '';
  try { bar = top && top.document.body ? top.document.body.innerText : ''; } catch (e) {}
  var dates = d.querySelectorAll('font.LocalDate'), raw = 0;
  for (var i = 0; i < dates.length; i++) if (/[A-Za-z]{3}, /.test(dates[i].textContent)) raw++;
  return {url: d.URL, ready: d.readyState, rows: d.getElementsByName('chk').length, raw: raw, bar: bar};""")


def main():
    chromium, base, mailbox, password = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3], sys.argv[4]
    count, out = int(sys.argv[5]), sys.argv[6]
    seconds = float(sys.argv[7]) if len(sys.argv) > 7 else 120
    check_pages.STEP_SECONDS = max(check_pages.STEP_SECONDS, seconds)  # a long page answers late
    os.makedirs(out, exist_ok=True)
    browser = Browser(chromium, os.path.join(out, "chromium-long-list.log"), "long-list-chromium-")
    try:
        tools = browser.attach()
        trace = []
        if os.environ.get("VQ_LONG_LIST_TRACE"):
            tools.call("Network.enable")
            seen = tools._event

            def traced(message):
                method, params = message.get("method", ""), message.get("params", {})
                if method in ("Network.requestWillBeSent", "Network.responseReceived", "Network.loadingFinished"):
                    url = params.get("request", params.get("response", {})).get("url", "")
                    trace.append((time.monotonic(), method.split(".")[1], params.get("requestId"),
                                  url or str(params.get("encodedDataLength", ""))))
                seen(message)
            tools._event = traced

        def wait(what, check, probe=lambda: tools.evaluate(PROBE)):
            deadline = time.monotonic() + seconds
            last = None
            while time.monotonic() < deadline:
                try:
                    last = probe()
                except Failure:
                    last = None  # between two pages
                if last and check(last):
                    return last
                tools.pump(0.05)
            raise Failure(f"timed out waiting for {what}: {json.dumps(last)[:300]}")

        def screenshot(name):
            shot = tools.call("Page.captureScreenshot", {"format": "png"})
            with open(os.path.join(out, name), "wb") as f:
                f.write(base64.b64decode(shot["data"]))

        tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
        wait("the login form", lambda v: v == "login2", lambda: tools.evaluate(
            in_frame("top/content", "return d.forms.length > 1 ? d.forms[1].name : '';")))
        tools.evaluate(in_frame("top/content", f"d.login1.mailbox.value = {json.dumps(mailbox)};"
                                f" d.login2.f_password.value = {json.dumps(password)}; return true;"))
        clicked = time.monotonic()
        click(tools, "top/content", "return d.getElementsByName('Action')[0];")
        times = {}
        wait("the first screen of rows", lambda p: p["rows"] >= 20)
        times["first screen"] = time.monotonic() - clicked
        first = wait("the first screen with its counts",
                     lambda p: p["rows"] >= 20 and re.search(r"\b\d+ messages", p["bar"].lower()))
        times["first screen with counts"] = time.monotonic() - clicked
        # The counts come with the first rows, not once the whole list is in.
        if first["rows"] == count and first["ready"] == "complete":
            raise Failure("the top bar's counts came only after the whole list")
        wait("every row", lambda p: p["rows"] == count and p["ready"] == "complete" and p["raw"] == 0)
        times["whole list"] = time.monotonic() - clicked
        wait("the top bar's count", lambda p: re.search(r"\b\d+ messages", p["bar"].lower()))
        times["list and counts"] = time.monotonic() - clicked
        screenshot("long_list.png")

        # Scrolled to its end with the mouse wheel, the list shows its last
        # row (the oldest message) at the bottom of the frame, drawn where
        # the browser says it is.
        where = tools.evaluate(in_frame(LIST, "var r = w.frameElement.getBoundingClientRect();"
                                        " return [r.left + r.width / 2, r.top + r.height / 2,"
                                        " d.documentElement.scrollHeight];"))
        tools.call("Input.dispatchMouseEvent", {"type": "mouseWheel", "x": where[0], "y": where[1],
                                                "deltaX": 0, "deltaY": where[2]})
        wait("the last row at the bottom of the list", lambda v: v, lambda: tools.evaluate(in_frame(LIST, """
          var a = d.getElementsByTagName('a'), last = a[a.length - 1], r = last.getBoundingClientRect();
          var h = w.innerHeight, x = r.left + r.width / 2, y = r.top + r.height / 2;
          return r.bottom <= h && r.bottom > h - 60 && last.contains(d.elementFromPoint(x, y));""")))
        screenshot("long_list_bottom.png")

        # The oldest listed message is the last row: its subject, clicked.
        subject = tools.evaluate(in_frame(LIST, "var a = d.getElementsByTagName('a');"
                                          " return a[a.length - 1].innerText;"))
        opened = time.monotonic()
        click(tools, LIST, "var a = d.getElementsByTagName('a'); return a[a.length - 1];")
        wait("the oldest message open", lambda text: subject in text and "Subject" in text,
             lambda: tools.evaluate(in_frame("top/content", "return d.readyState == 'complete' && d.body &&"
                                             " d.URL.indexOf('open.asp') >= 0 ? d.body.innerText : '';")))
        times["oldest opens"] = time.monotonic() - opened
        screenshot("long_list_oldest.png")
        if os.environ.get("VQ_LONG_LIST_MORE"):
            # For the bench: the top bar's refresh button to the whole list
            # again, then the newest message opened from its row.
            refreshed = time.monotonic()
            click(tools, "top/header/topbar", "return [].filter.call(d.getElementsByTagName('input'),"
                  " function (e) { return e.type == 'button'; })[0];")
            wait("the list again", lambda p: p["rows"] == count and p["ready"] == "complete" and p["raw"] == 0)
            times["refresh"] = time.monotonic() - refreshed
            subject = tools.evaluate(in_frame(LIST, "return d.getElementsByTagName('a')[0].innerText;"))
            opened = time.monotonic()
            click(tools, LIST, "return d.getElementsByTagName('a')[0];")
            wait("the newest message open", lambda text: subject in text and "Subject" in text,
                 lambda: tools.evaluate(in_frame("top/content", "return d.readyState == 'complete' && d.body &&"
                                                 " d.URL.indexOf('open.asp') >= 0 ? d.body.innerText : '';")))
            times["newest opens"] = time.monotonic() - opened
        if tools.exceptions:
            raise Failure("script errors: " + "; ".join(tools.exceptions[:5]))
        names = {}
        for at, what, request, url in trace:
            name = names.setdefault(request, url.split("/")[-1].split("?")[0])
            if at >= clicked:
                size = url if what == "loadingFinished" else ""
                print(f"trace {at - clicked:7.3f} {what:18} {name} {size}", flush=True)
        print("seconds " + json.dumps(times), flush=True)
        return 0
    except Failure as failure:
        print("failed:", failure, flush=True)
        return 1
    finally:
        browser.close()


if __name__ == "__main__":
    sys.exit(main())
