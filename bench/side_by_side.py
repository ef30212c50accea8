#!/usr/bin/env python3
"""One session of a web mail in headless Chromium, for the side-by-side bench.

Usage: side_by_side.py CHROMIUM SIDE BASE_URL MAILBOX PASSWORD COUNT OUTPUT_FOLDER [STEP_SECONDS]

SIDE is "host" (the project's web mail at BASE_URL/lvwm) or "roundcube";
"trace" takes the project's web mail through the same steps under
Chromium's trace instead (see trace_steps).
With a fresh profile the script logs in to a mailbox of COUNT messages and
times, each from its click: the first screen of the list with its counts,
the newest message open, the oldest open (the project: from the list's
link; Roundcube: from its last page's button), the newest deleted (the
server's answers in and the list showing COUNT - 1; and, on its own, the
row gone from the list's first screen), a refresh, and the logout. Prints one line
"seconds {...}" with the times and Chromium's CPU seconds over the session.
"""
import base64
import json
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "web", "host", "tests", "browser"))
from check_webmail import HEADER_AFTER_LIST, Browser, Failure, act, click, in_frame, locate, press  # noqa: E402
import check_pages  # noqa: E402


# Every frame's address and markup, for the report of a failed step.
FRAMES = r"""(function () {
  var out = [];
  (function walk(w, path) {
    try {
      var inputs = [].map.call(w.document.querySelectorAll('input, button, a'), function (e) {
        return (e.name || e.innerText || '') + ':' + (e.getAttribute('onclick') || e.getAttribute('href') || ''); });
      out.push([path, w.document.URL, inputs.slice(0, 30)]);
    } catch (e) {}
    for (var i = 0; i < w.frames.length; i++) walk(w.frames[i], path + '/' + w.frames[i].name);
  })(window, 'top');
  return out;
})()"""


def tree_cpu(root):
    """CPU seconds of a process and its live descendants (and of the
    children they have waited for)."""
    parents, cpu = {}, {}
    tick = os.sysconf("SC_CLK_TCK")
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents[int(name)] = int(fields[1])
        cpu[int(name)] = sum(int(v) for v in fields[11:15]) / tick
    total, todo = 0.0, [root]
    while todo:
        pid = todo.pop()
        total += cpu.get(pid, 0.0)
        todo += [p for p, parent in parents.items() if parent == pid]
    return total


def aim(tools, path, finder):
    """The press of the mouse on what `finder` finds in a frame, found now:
    a step's time starts at the press, not at the bench's look for it."""
    where = locate(tools, path, finder)
    return lambda: press(tools, where)


class Host:
    """The project's web mail: frames, the list in top/content/dataarea."""
    LIST = "top/content/dataarea"

    def __init__(self, tools, wait, base):
        self.tools, self.wait, self.base = tools, wait, base + "/lvwm"

    def probe(self):
        return self.tools.evaluate(in_frame(self.LIST, """
          var top = window.frames['header'] && window.frames['header'].frames['topbar'];
          var bar = '';
          try { bar = top && top.document.body ? top.document.body.innerText : ''; } catch (e) {}
          var a = d.getElementsByTagName('a');
          return {ready: d.readyState, rows: d.getElementsByName('chk').length, bar: bar, mark: !!w.benchMark,
                  first: a.length ? a[0].innerText : '', last: a.length ? a[a.length - 1].innerText : ''};"""))

    def listed(self, rows=None, gone=None):
        """The list's first screen with the top bar's count; with rows, the
        whole list of that many rows, loaded."""
        def check(p):
            # With rows, the top bar drawn for them: the one before a delete is replaced.
            counted = re.search(r"\b%s messages" % (rows if rows is not None else r"\d+"), p["bar"].lower())
            if rows is None:
                return p["rows"] >= 20 and counted and not p["mark"]
            return p["rows"] == rows and p["ready"] == "complete" and counted and not p["mark"]
        return self.wait("the list", check, self.probe)

    def gone(self, subject, rows):
        """The list drawn again, its first screen without the subject's row."""
        return self.wait("the row gone", lambda p: p["rows"] >= min(20, rows) and not p["mark"]
                         and p["first"] != subject, self.probe)

    def mark(self):
        # A page drawn again is a new window object: the mark goes with the old one.
        self.tools.evaluate(in_frame(self.LIST, "w.benchMark = 1; return true;"))

    def login(self, mailbox, password):
        self.tools.call("Page.navigate", {"url": self.base + "/main.asp?locale=en"})
        self.wait("the login form", lambda v: v == "login2", lambda: self.tools.evaluate(
            in_frame("top/content", "return d.readyState == 'complete' && d.forms.length > 1 ?"
                     " d.forms[1].name : '';")))
        self.tools.evaluate(in_frame("top/content", f"d.login1.mailbox.value = {json.dumps(mailbox)};"
                                     f" d.login2.f_password.value = {json.dumps(password)}; return true;"))
        return lambda: click(self.tools, "top/content", "return d.getElementsByName('Action')[0];")

    def open_row(self, which):
        """The press on the row's link and the wait for its message."""
        subject = self.probe()[which]
        pressed = aim(self.tools, self.LIST, "var a = d.getElementsByTagName('a'); return a[%s];"
                      % ("0" if which == "first" else "a.length - 1"))
        return pressed, lambda: self.wait(
            "the message open", lambda text: subject in text and "Subject" in text,
            lambda: self.tools.evaluate(in_frame("top/content", "return d.readyState == 'complete' && d.body"
                                                 " && d.URL.indexOf('open.asp') >= 0 ? d.body.innerText : '';")))

    def back_to_list(self):
        click(self.tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                        " if (a[i].innerText.indexOf('Message list') >= 0) return a[i]; return null;")
        self.wait("the list's rows", lambda p: p["rows"] > 0 and p["ready"] == "complete", self.probe)

    def delete_first(self):
        """Selects the newest; returns its subject and the press of delete."""
        subject = self.probe()["first"]
        click(self.tools, self.LIST, "return d.getElementsByName('chk')[0];")
        self.mark()
        return subject, lambda: click(self.tools, "top/content/buttonbar", "return d.getElementsByName('delete')[0];")

    def settle(self):
        """The header the list's own load asks for, come: a press on the top
        bar before it may land on its replacement, as a person's would."""
        self.wait("the list's own header", lambda v: v, lambda: self.tools.evaluate(HEADER_AFTER_LIST))

    def refresh(self):
        self.mark()
        # The top bar is drawn again after a delete: its button once it is there.
        self.wait("the refresh button", lambda v: v, lambda: self.tools.evaluate(in_frame(
            "top/header/topbar", "return d.readyState == 'complete' && !!d.querySelector('[onclick*=getNewMessages]');")))
        click(self.tools, "top/header/topbar", "return d.querySelector('[onclick*=getNewMessages]');")

    def logout(self):
        click(self.tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                        " if (a[i].innerText.indexOf('Log out') >= 0) return a[i]; return null;")
        self.wait("the start page", lambda v: v == "login2", lambda: self.tools.evaluate(
            in_frame("top/content", "return d.forms.length > 1 ? d.forms[1].name : '';")))


class Roundcube:
    """Roundcube's mail view: a list of a page of rows, a preview frame."""

    def __init__(self, tools, wait, base):
        self.tools, self.wait, self.base = tools, wait, base

    def probe(self):
        return self.tools.evaluate("""(function () {
          // A deleted row may stay a moment, hidden: only the rows shown count.
          var rows = [].filter.call(document.querySelectorAll('#messagelist tbody tr.message'),
                                    function (r) { return r.offsetParent !== null; });
          var c = document.getElementById('rcmcountdisplay');
          var f = document.getElementById('messagecontframe'), text = '';
          try { if (f && f.contentDocument && f.contentDocument.readyState == 'complete' && f.contentDocument.body)
                  text = f.contentDocument.body.innerText; } catch (e) {}
          var s = function (r) { var e = r && r.querySelector('span.subject, td.subject a');
                                 return e ? e.innerText.trim() : ''; };
          return {rows: rows.length, count: c ? c.innerText : '', preview: text, subjects: rows.map(s),
                  pending: window.benchPending || 0,
                  busy: !!(window.rcmail && rcmail.busy), mark: !!(rows.length && rows[0].benchMark),
                  first: s(rows[0]), last: s(rows[rows.length - 1])};
        })()""")

    def listed(self, rows=None, gone=None):
        """The list's first page with its count; with gone, the list after
        that subject's delete, which takes its row out without drawing the
        list again: once the server has answered every request (the count
        it shows comes with the answer)."""
        def check(p):
            if p["rows"] < 20 or p["busy"] or (p["mark"] if gone is None else gone in p["subjects"]):
                return False
            if gone is not None and p["pending"]:
                return False
            m = re.search(r"of (\d+)", p["count"])
            return m and (rows is None or int(m.group(1)) == rows)
        return self.wait("the list", check, self.probe)

    def gone(self, subject, rows):
        """The subject's row taken out of the list, which Roundcube does
        before its server has answered."""
        return self.wait("the row gone", lambda p: p["rows"] >= min(20, rows) and subject not in p["subjects"],
                         self.probe)

    def mark(self):
        self.tools.evaluate("(function () { var r = document.querySelectorAll('#messagelist tbody tr.message');"
                            " for (var i = 0; i < r.length; i++) r[i].benchMark = 1; return true; })()")

    def login(self, mailbox, password):
        self.tools.call("Page.navigate", {"url": self.base + "/?_task=login"})
        self.wait("the login form", lambda v: v, lambda: self.tools.evaluate(
            "!!document.getElementById('rcmloginsubmit')"))
        self.tools.evaluate(f"document.getElementById('rcmloginuser').value = {json.dumps(mailbox)};"
                            f" document.getElementById('rcmloginpwd').value = {json.dumps(password)}; true")
        return lambda: self.click("return document.getElementById('rcmloginsubmit');")

    def aim(self, finder):
        # The middle of a row: at its left edge is the read mark, which a click toggles.
        return aim(self.tools, "top", finder)

    def click(self, finder):
        self.aim(finder)()

    def open_row(self, which):
        """The press on the row and the wait for its message in the preview."""
        subject = self.probe()[which]
        pressed = self.aim("var r = document.querySelectorAll('#messagelist tbody tr.message');"
                           " return r[%s];" % ("0" if which == "first" else "r.length - 1"))
        return pressed, lambda: self.wait("the message open", lambda p: subject and subject in p["preview"]
                                          and not p["busy"], self.probe)

    def back_to_list(self):
        self.mark()
        act(self.tools, "rcmail.command('lastpage'); true")
        self.wait("the last page", lambda p: p["rows"] > 0 and not p["mark"] and not p["busy"], self.probe)

    def delete_first(self):
        self.mark()
        act(self.tools, "rcmail.command('firstpage'); true")
        self.wait("the first page", lambda p: p["rows"] >= 20 and not p["busy"] and p["mark"] is False, self.probe)
        pressed, opened = self.open_row("first")
        pressed()
        opened()
        # The requests on their way, each counted until its answer has been handled.
        self.tools.evaluate("""(function () {
          if (window.benchPending !== undefined) return true;
          window.benchPending = 0;
          var send = XMLHttpRequest.prototype.send;
          XMLHttpRequest.prototype.send = function () {
            window.benchPending++;
            this.addEventListener('loadend', function () { window.benchPending--; });
            return send.apply(this, arguments);
          };
          return true; })()""")
        return self.probe()["first"], lambda: act(self.tools, "rcmail.command('delete'); true")

    def settle(self):
        pass

    def refresh(self):
        self.mark()
        act(self.tools, "rcmail.command('list'); true")

    def logout(self):
        act(self.tools, "rcmail.command('logout'); true")
        self.wait("the login form", lambda v: v, lambda: self.tools.evaluate(
            "!!document.getElementById('rcmloginsubmit')"))


def traced(tools, action, settled):
    """Chromium's trace events from just before `action` to a second after
    `settled` returns, with the moment of the action in the trace's clock."""
    events, done = [], []
    plain = tools._event

    def collect(message):
        if message.get("method") == "Tracing.dataCollected":
            events.extend(message["params"]["value"])
        elif message.get("method") == "Tracing.tracingComplete":
            done.append(True)
        else:
            plain(message)
    tools._event = collect
    tools.call("Tracing.start", {"categories": "devtools.timeline,loading,blink.user_timing,v8.execute,navigation",
                                 "transferMode": "ReportEvents"})
    tools.evaluate("console.timeStamp('bench click'); true")
    action()
    settled()
    tools.pump(1)  # the paints after the last rows
    tools.call("Tracing.end")
    deadline = time.monotonic() + 120
    while not done and time.monotonic() < deadline:
        tools.pump(0.1)
    tools._event = plain
    click = next((e["ts"] for e in events if e.get("name") == "TimeStamp"
                  and e.get("args", {}).get("data", {}).get("message") == "bench click"), None)
    if click is None:
        raise Failure("the trace holds no click")
    return events, click


def pages_of(events, click):
    """Per page (a document, or any resource) that was asked for: seconds
    from the click to its request, first and last byte, the start and end
    of its parse (and the parse's seconds on the main thread), its first
    paint, its DOM content and its load."""
    def at(ts):
        return round((ts - click) / 1e6, 3)
    pages = {}  # request id -> what the trace says of it
    for e in events:
        data = e.get("args", {}).get("data", {}) or {}
        name, rid = e.get("name"), data.get("requestId")
        if name == "ResourceSendRequest":
            pages[rid] = {"url": data.get("url", "").split("/")[-1][:40], "frame": data.get("frame"),
                          "type": data.get("resourceType", "Document"), "sent": at(e["ts"]), "bytes": 0}
        elif rid in pages and name == "ResourceReceiveResponse":
            # A page's request starts in the browser before its frame hears of it:
            # the response's timing says when it left and when its headers came.
            timing = data.get("timing") or {}
            pages[rid]["first byte"] = at(e["ts"])
            if "requestTime" in timing and "receiveHeadersEnd" in timing:
                pages[rid]["sent"] = at(timing["requestTime"] * 1e6)
                pages[rid]["first byte"] = at(timing["requestTime"] * 1e6 + timing["receiveHeadersEnd"] * 1e3)
        elif rid in pages and name == "ResourceReceivedData":
            pages[rid]["bytes"] += data.get("encodedDataLength", 0)
        elif rid in pages and name == "ResourceFinish":
            pages[rid]["last byte"] = at(e["ts"])
            pages[rid]["bytes"] = max(pages[rid]["bytes"], data.get("encodedDataLength", 0))
    by_frame = {}
    for page in pages.values():
        if page["type"] == "Document":
            by_frame.setdefault(page["frame"], []).append(page)
    for e in events:
        args, name = e.get("args", {}), e.get("name")
        frame = args.get("frame") or (args.get("data") or {}).get("frame") or (args.get("beginData") or {}).get("frame")
        if frame not in by_frame:
            continue
        # The frame's latest page that was sent before the event.
        page = max((p for p in by_frame[frame] if p["sent"] <= at(e["ts"])), key=lambda p: p["sent"], default=None)
        if page is None:
            continue
        if name == "ParseHTML":
            page.setdefault("parse start", at(e["ts"]))
            page["parse end"] = at(e["ts"] + e.get("dur", 0))
            page["parsing"] = round(page.get("parsing", 0) + e.get("dur", 0) / 1e6, 3)
        elif name in ("firstContentfulPaint", "MarkDOMContent", "MarkLoad"):
            page.setdefault({"firstContentfulPaint": "first paint", "MarkDOMContent": "dom content",
                             "MarkLoad": "load"}[name], at(e["ts"]))
    rows = sorted((p for p in pages.values()), key=lambda p: p["sent"])
    for p in rows:
        del p["frame"]
        if p["type"] == "Document":
            del p["type"]
    return rows


def busy_of(events, click, main_thread):
    """The main thread's longest pieces of work (a script, a parse, a
    layout, a collection of garbage...): start and seconds, with what it
    ran; and the seconds of each kind of work in all."""
    def at(ts):
        return round((ts - click) / 1e6, 3)
    kinds, longest = {}, []
    for e in events:
        if e.get("ph") != "X" or e.get("tid") != main_thread or e.get("ts", 0) < click:
            continue
        name, dur = e.get("name"), e.get("dur", 0) / 1e6
        if name in ("RunTask", "ThreadControllerImpl::RunTask"):
            continue
        kinds[name] = kinds.get(name, 0) + dur
        if dur >= 0.02:
            data = (e.get("args", {}) or {}).get("data", {}) or {}
            what = data.get("url", "") or data.get("type", "") or data.get("functionName", "")
            longest.append([at(e["ts"]), round(dur, 3), name, str(what).split("/")[-1][:30]])
    longest.sort()
    top = sorted(kinds.items(), key=lambda kv: -kv[1])[:8]
    return {"long": longest[:40], "in all": {k: round(v, 3) for k, v in top}}


def trace_steps(tools, mail, mailbox, password, count):
    """The project's login, open of the newest, delete of the newest and
    refresh, each under Chromium's trace (see pages_of and busy_of). Prints
    one line "trace {...}" per step."""
    # The renderer's main thread: where the page's parse and its scripts run.
    names = []

    def report(step, events, click):
        threads = [e for e in events if e.get("name") == "thread_name"
                   and (e.get("args") or {}).get("name") == "CrRendererMain"]
        busy = {}
        for t in threads:
            busy[t["tid"]] = busy_of(events, click, t["tid"])
        print("trace " + json.dumps({"step": step, "pages": pages_of(events, click),
                                     "renderers": list(busy.values())}), flush=True)
        names.append(step)
    press = mail.login(mailbox, password)
    report("login", *traced(tools, press, lambda: mail.listed(count)))
    report("open newest", *traced(tools, *mail.open_row("first")))
    mail.back_to_list()
    subject, press = mail.delete_first()
    report("delete one", *traced(tools, press, lambda: mail.listed(count - 1, gone=subject)))
    mail.settle()
    report("refresh", *traced(tools, mail.refresh, lambda: mail.listed(count - 1)))
    mail.logout()


def main():
    chromium, side, base, mailbox, password = sys.argv[1:6]
    count, out = int(sys.argv[6]), sys.argv[7]
    seconds = float(sys.argv[8]) if len(sys.argv) > 8 else 240
    check_pages.STEP_SECONDS = max(check_pages.STEP_SECONDS, seconds)
    os.makedirs(out, exist_ok=True)
    browser = Browser(chromium, os.path.join(out, f"chromium-{side}.log"), f"side-by-side-{side}-")
    try:
        tools = browser.attach()

        def wait(what, check, probe):
            deadline = time.monotonic() + seconds
            last = None
            while time.monotonic() < deadline:
                try:
                    last = probe()
                except Failure:
                    last = None  # between two pages
                if last and check(last):
                    return last
                tools.pump(0.02)
            raise Failure(f"{side}: timed out waiting for {what}: {json.dumps(last)[:300]}")

        mail = (Roundcube if side == "roundcube" else Host)(tools, wait, base.rstrip("/"))
        if side == "trace":
            trace_steps(tools, mail, mailbox, password, count)
            return 0
        cpu0 = tree_cpu(browser.process.pid)
        times = {}

        def timed(name, action, settled):
            t0 = time.monotonic()
            action()
            settled()
            times[name] = time.monotonic() - t0

        press = mail.login(mailbox, password)
        timed("first screen", press, lambda: mail.listed())
        mail.listed(count if side == "host" else None)  # the rest of the list, untimed
        timed("open newest", *mail.open_row("first"))
        # The list again, then the press on its last row: the bench's own look
        # for that row between the two is not counted.
        timed("open oldest", mail.back_to_list, lambda: None)
        pressed, opened = mail.open_row("last")
        t0 = time.monotonic()
        pressed()
        opened()
        times["open oldest"] += time.monotonic() - t0
        if side == "host":
            mail.back_to_list()
        subject, press = mail.delete_first()
        # Done once the server has answered and the list shows one fewer;
        # the row gone from the first screen before that.
        t0 = time.monotonic()
        press()
        mail.gone(subject, count - 1)
        times["delete row gone"] = time.monotonic() - t0
        mail.listed(count - 1, gone=subject)
        times["delete one"] = time.monotonic() - t0
        mail.settle()
        timed("refresh", mail.refresh, lambda: mail.listed(count - 1))
        mail.logout()
        times["chromium cpu"] = tree_cpu(browser.process.pid) - cpu0
        if tools.exceptions:
            raise Failure("script errors: " + "; ".join(tools.exceptions[:5]))
        print("seconds " + json.dumps(times), flush=True)
        return 0
    except Failure as failure:
        try:
            shot = browser.tools.call("Page.captureScreenshot", {"format": "png"})
            with open(os.path.join(out, f"failed-{side}.png"), "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            frames = browser.tools.evaluate(FRAMES)
        except Failure:
            frames = None
        print("failed:", failure, "dialogs:", browser.tools.dialogs if browser.tools else None,
              json.dumps([f for f in frames or [] if "bar" in f[0]]), flush=True)
        return 1
    finally:
        browser.close()


if __name__ == "__main__":
    sys.exit(main())
