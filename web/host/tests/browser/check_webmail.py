#!/usr/bin/env python3
"""Uses the web mail in headless Chromium as a new user would.

Usage: check_webmail.py CHROMIUM BASE_URL IMAP_PORT OUTPUT_FOLDER

BASE_URL is the web mail folder of a running host (http://127.0.0.1:PORT/lvwm);
the mailbox 1234 (password 1234) holds the sample messages: a voice message
(1), a fax (2), a text message (3), a voice message of three minutes (4) and
a fax of four pages (5). The script logs in with a wrong password and then
the right one, sees the list, opens the voice message and receives its WAV,
receives the three-minute voice as GSM WAV (its length checked with soxi)
and as voice blocks (long-voice.vbk, checked by the caller through the
converter), opens the text message, shows an address list, deletes the
text message (and asks the IMAP server that it is gone), and logs out. No
page may raise a script error. Screenshots of the list and of the open
message (voice and fax) go to OUTPUT_FOLDER, with the WAV. The login button
must say what it does, and the help pages what the browser does with a
voice part. Exit code 0 when every check holds.
"""
import base64
import imaplib
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "web", "pages", "tests", "browser"))
from check_pages import Browser, Failure, STEP_SECONDS  # noqa: E402

WINDOW = ["top", "top/header", "top/navbar", "top/content"]


class Visit:
    """One browser's run of a script's checks: the steps, the problems found,
    the screenshots and the summary every script ends with."""

    def __init__(self, chromium, out, log, prefix):
        os.makedirs(out, exist_ok=True)
        self.out = out
        self.browser = Browser(chromium, os.path.join(out, log), prefix)
        self.problems = []
        self.steps = []
        self.tools = None

    def step(self, name):
        self.steps.append(name)
        print("step:", name, flush=True)

    def screenshot(self, name):
        shot = self.tools.call("Page.captureScreenshot", {"format": "png"})
        with open(os.path.join(self.out, name), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def run(self, checks, done):
        """Runs checks(tools) in the browser; 0 when no problem was found."""
        try:
            self.tools = self.browser.attach()
            checks(self.tools)
        except Failure as failure:
            self.problems.append(f"{self.steps[-1] if self.steps else 'start'}: {failure}")
        finally:
            self.browser.close()
        for error in (self.browser.tools.exceptions if self.browser.tools else []):
            self.problems.append(f"script error: {error}")
        for problem in self.problems:
            print(problem)
        print(done if not self.problems else f"{len(self.problems)} problems")
        return 1 if self.problems else 0


def frames(tools):
    """Every frame: path, address, readiness and text."""
    return tools.evaluate(r"""(function () {
      var out = [];
      function walk(win, path) {
        var doc;
        try { doc = win.document; } catch (e) { return; }
        var broken = [];
        for (var j = 0; j < doc.images.length; j++)
          if (doc.images[j].complete && doc.images[j].naturalWidth == 0) broken.push(doc.images[j].src);
        out.push({path: path, url: doc.URL, ready: doc.readyState, broken: broken,
                  text: doc.body ? doc.body.innerText : ''});
        for (var i = 0; i < win.frames.length; i++) walk(win.frames[i], path + '/' + win.frames[i].name);
      }
      walk(window, 'top');
      return out;
    })()""")


def wait_frames(tools, what, check):
    """Waits until every frame has loaded and check(frames by path) holds."""
    deadline = time.monotonic() + STEP_SECONDS
    last = None
    while time.monotonic() < deadline:
        try:
            probe = frames(tools)
        except Failure:
            probe = None  # between two pages
        if probe and all(f["ready"] == "complete" for f in probe):
            by_path = {f["path"]: f for f in probe}
            last = by_path
            try:
                if check(by_path):
                    return by_path
            except Failure:
                pass  # the frames changed again while the check looked into them
        tools.pump(0.1)
    raise Failure(f"timed out waiting for {what}; frames: "
                  + repr({p: (f['url'], f['text'][:120]) for p, f in (last or {}).items()}))


def in_frame(path, script):
    """An expression that runs script with `w` bound to the frame's window."""
    walk = "window" + "".join(f".frames['{name}']" for name in path.split("/")[1:])
    return f"(function () {{ var w = {walk}; var d = w.document; {script} }})()"


def act(tools, expression):
    """Runs a user's action: the browser counts it as a gesture of the user."""
    result = tools.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "userGesture": True})
    if "exceptionDetails" in result:
        raise Failure("action failed: " + json.dumps(result["exceptionDetails"])[:300])
    return result["result"].get("value")


# True once the header that the list's own load asks for has come: the list
# draws the header again when it has loaded, and the one before is replaced.
HEADER_AFTER_LIST = ("(function () { var h = window.frames['header'], l = window.frames['content'].frames['dataarea'];"
                     " var end = l.performance.timing.loadEventStart;"
                     " return end > 0 && h.performance.timing.navigationStart >= end; })()")


def click(tools, path, finder):
    """Clicks with the mouse on the element that `finder` (a script body
    that returns it, with `d` the frame's document) finds in a frame."""
    press(tools, locate(tools, path, finder))


def locate(tools, path, finder):
    """Where on the page the middle of what `finder` finds in a frame is,
    scrolled into view."""
    script = in_frame(path, "var e = (function () { " + finder + " })();"
                      " if (!e) return null; e.scrollIntoView(); var r = e.getBoundingClientRect();"
                      " var x = r.left + r.width / 2, y = r.top + r.height / 2;"
                      " for (var f = w; f.frameElement; f = f.parent) {"
                      "   var o = f.frameElement.getBoundingClientRect(); x += o.left; y += o.top; }"
                      " return [x, y];")
    # A frame loaded again (the header the list's end reloads) has nothing
    # to click for a moment, as a person would see.
    deadline = time.monotonic() + 5
    while True:
        try:
            where = tools.evaluate(script)
        except Failure:
            where = None  # between two documents
        if where or time.monotonic() > deadline:
            break
        tools.pump(0.05)
    if not where:
        raise Failure(f"nothing to click in {path}")
    return where


def press(tools, where):
    """A press and release of the mouse's left button at `where`."""
    for kind in ("mousePressed", "mouseReleased"):
        tools.call("Input.dispatchMouseEvent", {"type": kind, "x": where[0], "y": where[1], "button": "left",
                                                "clickCount": 1})


def text_window(tools, address):
    """The text of the window the page opened on an address."""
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
                while time.monotonic() < deadline:
                    text = tools.evaluate("document.readyState == 'complete' && document.body ?"
                                          " document.body.innerText : ''")
                    if text:
                        return text
                    tools.pump(0.1)
            finally:
                tools.session = main
            tools.call("Target.closeTarget", {"targetId": found[0]["targetId"]}, session=False)
            break
        tools.pump(0.1)
    raise Failure(f"no window opened on {address}")


def settled_frames(tools, what):
    """Every frame's text the page can read, once all have loaded and two
    looks in a row agree; a frame it cannot read (the browser's own error
    page) shows no mailbox either."""
    deadline = time.monotonic() + STEP_SECONDS
    last = None
    while time.monotonic() < deadline:
        try:
            seen = tools.evaluate(r"""(function () {
              var out = [];
              function walk(win, path) {
                var doc;
                try { doc = win.document; } catch (e) { return; }
                out.push({path: path, ready: doc.readyState, url: doc.URL,
                          text: doc.body ? doc.body.innerText : ''});
                for (var i = 0; i < win.frames.length; i++) walk(win.frames[i], path + '/' + i);
              }
              walk(window, 'top');
              return out;
            })()""") or []
        except Failure:
            seen = None  # between two pages
        if seen and all(f["ready"] == "complete" for f in seen) and seen == last:
            return seen
        last = seen
        tools.pump(0.2)
    raise Failure(f"{what} did not settle: {last!r}"[:600])


def shows_login_form(tools, by_path):
    """Whether the content frame holds the login form (its second form)."""
    return "top/content" in by_path and "login2" in (tools.evaluate(
        in_frame("top/content", "return d.forms.length > 1 ? d.forms[1].name : '';")) or "")


def has(path, text):
    return lambda f: path in f and text in f[path]["text"]


def main():
    chromium, base, imap_port, out = sys.argv[1], sys.argv[2].rstrip("/"), int(sys.argv[3]), sys.argv[4]
    visit = Visit(chromium, out, "chromium.log", "webmail-chromium-")
    step, screenshot, problems = visit.step, visit.screenshot, visit.problems

    def checks(tools):


        def login(password):
            tools.evaluate(in_frame("top/content", "d.login1.mailbox.value = '1234';"
                                    f" d.login2.f_password.value = '{password}'; return true;"))
            click(tools, "top/content", "return d.getElementsByName('Action')[0];")

        step("the start page shows the login form")
        tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
        wait_frames(tools, "the login form", lambda f: all(p in f for p in WINDOW)
                    and "login2" in (tools.evaluate(in_frame("top/content", "return d.forms.length ? "
                                                                        "d.forms[1].name : '';")) or ""))

        step("the login button says what it does")
        caption = tools.evaluate(in_frame("top/content", "var b = d.getElementsByName('Action')[0];"
                                          " return b ? b.value : null;"))
        if caption != "Log in":
            problems.append(f"the login button reads {caption!r}")

        step("a wrong password shows its message")
        before = len(tools.dialogs)
        login("0000")
        wait_frames(tools, "the failure alert", lambda f: len(tools.dialogs) > before)
        said = tools.dialogs[before]
        if "fail" not in said.lower() or "0000" in said:
            problems.append(f"wrong password: the alert said {said!r}")

        step("the right password shows the message list")
        wait_frames(tools, "the login form again", lambda f: "top/content" in f and "login" not in f["top/content"]["url"])
        login("1234")
        listed = wait_frames(tools, "the message list", has("top/content/dataarea", "Meeting at ten"))
        for subject in ("Voice message from 555 0100", "Fax from 555 0101", "Voice message from 555 0102",
                        "Fax of four pages from 555 0103"):
            if subject not in listed["top/content/dataarea"]["text"]:
                problems.append(f"the list lacks {subject!r}")
        wait_frames(tools, "the top bar", has("top/header/topbar", "Mailbox 1234"))
        screenshot("message_list.png")
        for frame in frames(tools):
            if frame["broken"]:
                problems.append(f"{frame['path']}: images not found {frame['broken']!r}")

        step("the voice message opens and its part comes as a GSM WAV")
        click(tools, "top/content/dataarea", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                             " if (a[i].innerText.indexOf('Voice message from 555 0100') >= 0)"
                                             " return a[i]; return null;")
        wait_frames(tools, "the open voice message", has("top/content", "Voice message from 555 0100"))
        screenshot("open_message.png")
        for frame in frames(tools):
            if frame["broken"]:
                problems.append(f"{frame['path']}: images not found {frame['broken']!r}")
        wav = tools.call("Runtime.evaluate", {"expression": in_frame(
            "top/content", "return fetch('open.asp?f_MsgNum=1&f_BodyNum=2&f_Format=WAV',"
            " {credentials: 'same-origin'}).then(function (r) { return r.arrayBuffer().then(function (b) {"
            " var s = ''; var u = new Uint8Array(b); for (var i = 0; i < u.length; i++)"
            " s += String.fromCharCode(u[i]); return r.headers.get('Content-Type') + ' ' + btoa(s); }); });"),
            "awaitPromise": True, "returnByValue": True})["result"].get("value", "")
        kind, _, data = (wav or "").partition(" ")
        wav_path = os.path.join(out, "voice.wav")
        with open(wav_path, "wb") as f:
            f.write(base64.b64decode(data or ""))
        soxi = subprocess.run(["soxi", "-e", wav_path], capture_output=True, text=True)
        if kind != "audio/x-wav" or soxi.returncode != 0 or "GSM" not in soxi.stdout:
            problems.append(f"the voice part: {kind!r}, soxi: {soxi.stdout.strip() or soxi.stderr.strip()}")

        step("the part icons name the parts' sizes in KB")
        sizes = tools.call("Runtime.evaluate", {"expression": in_frame(
            "top/content", "var alts = []; for (var i = 0; i < d.images.length; i++) alts.push(d.images[i].alt);"
            " return fetch('open.asp?f_MsgNum=1&f_BodyNum=2&f_Format=VBK', {credentials: 'same-origin'})"
            ".then(function (r) { return r.arrayBuffer(); })"
            ".then(function (b) { return {alts: alts, bytes: b.byteLength}; });"),
            "awaitPromise": True, "returnByValue": True})["result"].get("value") or {}
        voice_kb = -(-sizes.get("bytes", 0) // 1024)
        said = [a for a in sizes.get("alts", []) if a.startswith("[Voice message (")]
        if not said or not voice_kb or abs(int(said[0].split("(")[1].split()[0]) - voice_kb) > 1 \
                or not said[0].endswith(" KB)]") or "[Text (1 KB)]" not in sizes.get("alts", []):
            problems.append(f"the part icons of a voice of {sizes.get('bytes')} bytes and a short text read"
                            f" {sizes.get('alts')!r}")

        step("the help tells what the browser does with the voice")
        # Chromium cannot decode GSM 6.10: the WAV goes to the user's media
        # player, and the help pages must say so rather than promise playing.
        played = tools.call("Runtime.evaluate", {"expression": in_frame(
            "top/content", "var a = d.createElement('audio');"
            " var can = a.canPlayType('audio/wav; codecs=\"49\"');"
            " return fetch('open.asp?f_MsgNum=1&f_BodyNum=2&f_Format=WAV', {credentials: 'same-origin'})"
            ".then(function (r) { return r.arrayBuffer(); })"
            ".then(function (b) { return new w.OfflineAudioContext(1, 8000, 8000).decodeAudioData(b); })"
            ".then(function () { return can + '|decoded'; }, function () { return can + '|refused'; });"),
            "awaitPromise": True, "returnByValue": True})["result"].get("value", "")
        helps = {}
        for page in ("help/en/help.html", "help/en/qa.htm", "help/en/svf.htm", "player/index.html",
                     "utilities/en/utilities.html"):
            helps[page] = tools.call("Runtime.evaluate", {"expression": in_frame(
                "top/content", f"return fetch('{page}').then(function (r) {{ return r.text(); }});"),
                "awaitPromise": True, "returnByValue": True})["result"].get("value", "")
        if played == "|refused":
            for page, text in helps.items():
                flat = " ".join(text.split()).lower()
                if "in the browser" in flat and "not play" not in flat:
                    problems.append(f"{page} says the voice plays in the browser")
                if "wav" in flat and "media player" not in flat:
                    problems.append(f"{page} does not say that the media player plays the WAV")
        elif played == "|decoded":
            problems.append("the browser now plays GSM 6.10 itself, which the help pages deny")
        else:
            problems.append(f"the voice check in the browser answered {played!r}")
        step("the three-minute voice message comes whole as GSM WAV and as voice blocks")
        for fmt, name in (("WAV", "long-voice.wav"), ("VBK", "long-voice.vbk")):
            got = tools.call("Runtime.evaluate", {"expression": in_frame(
                "top/content", f"return fetch('open.asp?f_MsgNum=4&f_BodyNum=2&f_Format={fmt}',"
                " {credentials: 'same-origin'}).then(function (r) { return r.arrayBuffer().then(function (b) {"
                " var s = ''; var u = new Uint8Array(b); for (var i = 0; i < u.length; i += 8192)"
                " s += String.fromCharCode.apply(null, u.subarray(i, i + 8192));"
                " return r.headers.get('Content-Type') + ' ' + btoa(s); }); });"),
                "awaitPromise": True, "returnByValue": True})["result"].get("value", "")
            kind, _, data = (got or "").partition(" ")
            with open(os.path.join(out, name), "wb") as f:
                f.write(base64.b64decode(data or ""))
            if fmt == "WAV":
                soxi = subprocess.run(["soxi", "-D", os.path.join(out, name)], capture_output=True, text=True)
                try:
                    seconds = float(soxi.stdout.strip())
                except ValueError:
                    seconds = 0.0
                if kind != "audio/x-wav" or abs(seconds - 180) > 1:
                    problems.append(f"the three-minute voice as WAV: {kind!r}, soxi -D: "
                                    f"{soxi.stdout.strip() or soxi.stderr.strip()}")
            elif not kind.lower().startswith("audio/x-brisko-vbk"):
                problems.append(f"the three-minute voice as voice blocks: {kind!r}")

        step("the text message opens")
        tools.call("Page.navigate", {"url": base + "/main.asp?locale=en"})
        # A second start of the same browser logs the mailbox out and begins again.
        wait_frames(tools, "the login form", lambda f: "top/content" in f and "login2" in (tools.evaluate(
            in_frame("top/content", "return d.forms.length > 1 ? d.forms[1].name : '';")) or ""))
        login("1234")
        wait_frames(tools, "the message list", has("top/content/dataarea", "Meeting at ten"))
        click(tools, "top/content/dataarea", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                             " if (a[i].innerText.indexOf('Meeting at ten') >= 0) return a[i];"
                                             " return null;")
        wait_frames(tools, "the open text message", has("top/content", "Meeting at ten"))
        # A text part opens in a window of its own.
        click(tools, "top/content", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                    " if (a[i].href.indexOf('f_BodyNum=1') >= 0) return a[i]; return null;")
        text = text_window(tools, "f_MsgNum=3&f_BodyNum=1")
        if "The meeting is at ten in room 4." not in text:
            problems.append(f"the text part's window shows {text[:200]!r}")

        step("the address list shows the recipients")
        act(tools, in_frame("top/content", "w.location.href = 'addresslist.asp?f_MsgNum=3&f_BodyNum=0';"
                                               " return true;"))
        wait_frames(tools, "the address list", has("top/content", "Desk"))

        step("a deleted message leaves the list and the server")
        click(tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                   " if (a[i].innerText.indexOf('Message list') >= 0) return a[i]; return null;")
        wait_frames(tools, "the list again", has("top/content/dataarea", "Meeting at ten"))
        # Read and unread messages side by side, and a fax's part picture.
        screenshot("message_list_read.png")
        click(tools, "top/content/dataarea", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                             " if (a[i].innerText.indexOf('Fax from 555 0101') >= 0) return a[i];"
                                             " return null;")
        wait_frames(tools, "the open fax message", has("top/content", "Fax from 555 0101"))
        screenshot("open_fax_message.png")
        for frame in frames(tools):
            if frame["broken"]:
                problems.append(f"{frame['path']}: images not found {frame['broken']!r}")
        click(tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                   " if (a[i].innerText.indexOf('Message list') >= 0) return a[i]; return null;")
        wait_frames(tools, "the list once more", has("top/content/dataarea", "Meeting at ten"))
        click(tools, "top/content/dataarea", "var rows = d.getElementsByTagName('tr');"
                                             " for (var i = 0; i < rows.length; i++)"
                                             " if (rows[i].innerText.indexOf('Meeting at ten') >= 0)"
                                             " return rows[i].querySelector('input[name=chk]'); return null;")
        click(tools, "top/content/buttonbar", "return d.getElementsByName('delete')[0];")
        wait_frames(tools, "the list without the message",
                    lambda f: "top/content/dataarea" in f and "Fax from 555 0101" in f["top/content/dataarea"]["text"]
                    and "Meeting at ten" not in f["top/content/dataarea"]["text"])
        imap = imaplib.IMAP4("127.0.0.1", imap_port, timeout=STEP_SECONDS)
        imap.login("1234", "1234")
        count = int(imap.select("INBOX")[1][0])
        imap.logout()
        if count != 4:
            problems.append(f"after the delete the server holds {count} messages")

        step("logging out returns to the start page")
        click(tools, "top/navbar", "var a = d.getElementsByTagName('a'); for (var i = 0; i < a.length; i++)"
                                   " if (a[i].innerText.indexOf('Log out') >= 0) return a[i]; return null;")
        wait_frames(tools, "the start page", lambda f: "top/content" in f and "login2" in (tools.evaluate(
            in_frame("top/content", "return d.forms.length > 1 ? d.forms[1].name : '';")) or ""))
        tools.pump(0.5)
    return visit.run(checks, "web mail checked")


if __name__ == "__main__":
    sys.exit(main())
