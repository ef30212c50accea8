#!/usr/bin/env python3
"""Loads the written pages in headless Chromium and checks them.

Usage: check_pages.py CHROMIUM PAGES_FOLDER SCREENSHOT HOSTILE_TEXT_FILE

PAGES_FOLDER holds two runs, "plain/" and "hostile/", each with the web mail
window showing the message list ("list/main.htm") and an open message
("message/main.htm"), and the pages that stand alone. The hostile run has the
text of HOSTILE_TEXT_FILE in every field that comes from outside the system,
the plain run the text "Plain text".

The pages are served from 127.0.0.1 (the frames address each other and the
script pages by name, which needs one origin and pages served as HTML).
Chromium is driven over its DevTools protocol with a small websocket client.
Every step has a deadline; the exit code is 0 when every check holds.
"""
import base64
import functools
import http.server
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

STEP_SECONDS = 30
FRAMES_OF_WINDOW = ["top", "top/header", "top/header/topbar", "top/header/newmessageframe",
                    "top/navbar", "top/content"]


class Failure(Exception):
    pass


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map,
                          **{".asp": "text/html", ".htm": "text/html"})

    def log_message(self, *args):
        pass


class DevTools:
    """Just enough of a websocket client for the DevTools protocol."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failure("DevTools closed the handshake")
            data += chunk
        head, self.buffer = data.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise Failure("DevTools refused the websocket: " + head.decode(errors="replace"))
        self.next_id = 0
        self.exceptions = []
        self.dialogs = []
        self.session = None

    def _exact(self, n, deadline):
        while len(self.buffer) < n:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise Failure("DevTools closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _message(self, deadline):
        parts = []
        while True:
            b0, b1 = self._exact(2, deadline)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exact(2, deadline))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exact(8, deadline))[0]
            mask = self._exact(4, deadline) if b1 & 0x80 else None
            payload = self._exact(length, deadline)
            if mask:
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
            opcode = b0 & 0x0F
            if opcode == 8:
                raise Failure("DevTools closed the websocket")
            if opcode == 9:
                self._frame(10, payload)
                continue
            parts.append(payload)
            if b0 & 0x80:
                return json.loads(b"".join(parts).decode())

    def _frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        header = bytes([0x80 | opcode])
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 1 << 16:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(header + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        self._frame(1, json.dumps(message).encode())
        return self.next_id

    def _event(self, message):
        method = message.get("method")
        params = message.get("params", {})
        if method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            text = details.get("exception", {}).get("description") or details.get("text")
            self.exceptions.append(f"{details.get('url', '')}:{details.get('lineNumber')}: {text}")
        elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
            self.exceptions.append("console.error: " + json.dumps(params.get("args")))
        elif method == "Page.javascriptDialogOpening":
            self.dialogs.append(params.get("message"))
            self.send("Page.handleJavaScriptDialog", {"accept": True})

    def call(self, method, params=None, session=True):
        wanted = self.send(method, params, session)
        deadline = time.monotonic() + STEP_SECONDS
        while True:
            if time.monotonic() > deadline:
                raise Failure(f"no answer to {method} in {STEP_SECONDS} s")
            message = self._message(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise Failure(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self._event(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise Failure(f"script failed: {text}")
        return result["result"].get("value")

    def pump(self, seconds):
        """Takes the events that arrive within the given time."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                message = self._message(deadline)
            except (socket.timeout, TimeoutError):
                return
            if "method" in message:
                self._event(message)


# Every frame of the window as seen from the top: its markup counts, the
# alternative texts, input values, and the status line of every mouse handler.
PROBE = r"""(function () {
  var frames = [];
  function walk(win, path) {
    var doc = win.document;
    var statuses = [];
    var handlers = doc.querySelectorAll('[onmouseover]');
    for (var i = 0; i < handlers.length; i++) {
      win.status = '';
      handlers[i].onmouseover();
      statuses.push(win.status);
      win.status = '';
      handlers[i].onmouseout();
      statuses.push(win.status);
    }
    var count = function (tag) { return doc.getElementsByTagName(tag).length; };
    var values = function (tag, key) {
      return Array.prototype.map.call(doc.getElementsByTagName(tag), function (e) { return e[key]; });
    };
    frames.push({
      path: path, url: doc.URL, ready: doc.readyState, title: doc.title,
      counts: { script: count('script'), form: count('form'), input: count('input'),
                a: count('a'), img: count('img'), table: count('table'), tr: count('tr'),
                td: count('td'), option: count('option'), frame: count('frame'),
                'x-pwn': count('x-pwn') },
      alts: values('img', 'alt'), inputs: values('input', 'value'),
      options: values('option', 'text'), statuses: statuses,
      text: doc.body ? doc.body.innerText : ''
    });
    for (var j = 0; j < win.frames.length; j++) walk(win.frames[j], path + '/' + win.frames[j].name);
  }
  walk(window, 'top');
  return frames;
})()"""

class Browser:
    """Headless Chromium with one page attached over DevTools.

    Chromium names its DevTools address on stderr once it listens; the line
    is awaited with a deadline and the rest of stderr goes to the log."""

    def __init__(self, chromium, log_path, prefix):
        self.profile = tempfile.mkdtemp(prefix=prefix)
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
             "--no-first-run", "--no-default-browser-check", "--remote-debugging-port=0",
             "--window-size=1024,768", f"--user-data-dir={self.profile}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.PIPE)
        self.tools = None

    def attach(self):
        """Waits for the DevTools address and attaches to a new page."""
        deadline = time.monotonic() + STEP_SECONDS
        pending = b""
        address = None
        while address is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stderr], [], [], left)[0]:
                raise Failure("Chromium did not open its DevTools port; see chromium.log")
            chunk = os.read(self.process.stderr.fileno(), 4096)
            if not chunk:
                raise Failure("Chromium ended before it opened its DevTools port; see chromium.log")
            self.log.write(chunk)
            pending += chunk
            found = re.search(rb"DevTools listening on ws://[^:/]+:(\d+)(/\S+)", pending)
            if found:
                address = int(found.group(1)), found.group(2).decode()
        threading.Thread(target=self._drain, daemon=True).start()
        tools = DevTools(*address)
        target = tools.call("Target.createTarget", {"url": "about:blank"}, session=False)
        tools.session = tools.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                                   session=False)["sessionId"]
        tools.call("Emulation.setDeviceMetricsOverride",
                   {"width": 1024, "height": 768, "deviceScaleFactor": 1, "mobile": False})
        for domain in ("Page", "Runtime"):
            tools.call(domain + ".enable")
        self.tools = tools
        return tools

    def _drain(self):
        for chunk in iter(lambda: os.read(self.process.stderr.fileno(), 4096), b""):
            self.log.write(chunk)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)



def wait_for(tools, description, condition):
    deadline = time.monotonic() + STEP_SECONDS
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {description}")
        tools.pump(0.1)


def load(tools, url, frames):
    tools.call("Page.navigate", {"url": url})
    last_error = []

    def settled():
        try:
            probe = tools.evaluate(PROBE)
        except Failure as failure:
            last_error[:] = [str(failure)]  # a frame between two pages, or a broken handler
            return None
        paths = [f["path"] for f in probe]
        if not all(f["ready"] == "complete" for f in probe):
            return None
        if not all(p in paths for p in frames):
            return None
        return probe
    try:
        wait_for(tools, url, settled)
        # Load handlers may reload a frame (the list reloads the header); let them run.
        tools.pump(0.5)
        return wait_for(tools, url, settled)
    except Failure as failure:
        raise Failure(f"{failure}; last probe: {last_error[0][:300] if last_error else 'none'}")


def squeeze(text):
    return " ".join(text.split())


def one_line(text):
    # A line break of an outside text reaches an attribute as a blank.
    return text.replace("\r\n", " ").replace("\r", " ").replace("\n", " ")


def dialog_text(text):
    # The browser shows a dialog's line breaks as line feeds.
    return text.replace("\r\n", "\n").replace("\r", "\n")


def check_run(tools, base, run, text, problems):
    def expect(what, condition):
        if not condition:
            problems.append(f"{run}: {what}")

    results = {}
    for name, frames in [("list/main.htm", FRAMES_OF_WINDOW + ["top/content/dataarea",
                                                                 "top/content/buttonbar"]),
                         ("message/main.htm", FRAMES_OF_WINDOW),
                         ("login.asp", ["top"]), ("address.asp", ["top"]), ("fax.asp", ["top"])]:
        before = len(tools.exceptions)
        probe = load(tools, f"{base}/{run}/{name}", frames)
        results[name] = probe
        for error in tools.exceptions[before:]:
            problems.append(f"{run}/{name}: script error {error}")
        for frame in probe:
            where = f"{name} {frame['path']}"
            expect(f"{where}: an element came from the text", frame["counts"]["x-pwn"] == 0)
            expect(f"{where}: status lines {frame['statuses']!r}",
                   all(s == text for s in frame["statuses"]))
            expect(f"{where}: alternative texts {frame['alts']!r}",
                   all(a in ("", "[" + one_line(text) + "]") for a in frame["alts"]))

    window = {f["path"]: f for f in results["list/main.htm"]}
    expect("window title", window["top"]["title"] == squeeze(text))
    expect("navigation bar title", window["top/navbar"]["title"] == squeeze(text))
    expect("list shows the sender", squeeze(text) in squeeze(window["top/content/dataarea"]["text"]))
    if run == "plain":
        # Each of the eight dates in the browser's own time, none as the server wrote it.
        shown = window["top/content/dataarea"]["text"]
        expect("list dates in local time " + repr(shown),
               len(re.findall(r"1998/12/1[45] \d\d:\d\d", shown)) == 8 and "Dec 1998" not in shown)
    expect("new mail count", window["top/header/newmessageframe"]["inputs"] == [one_line(text)])
    expect("voice format texts", [squeeze(o) for o in window["top/header/topbar"]["options"]]
           == [squeeze(text)] * 2)
    login = results["login.asp"][0]
    expect(f"login fields {login['inputs']!r}", one_line(text) in login["inputs"])
    message = {f["path"]: f for f in results["message/main.htm"]}
    expect("open message shows the subject",
           squeeze(text) in squeeze(message["top/content"]["text"]))

    # The list's delete button with nothing checked shows its alert text.
    load(tools, f"{base}/{run}/list/main.htm",
         FRAMES_OF_WINDOW + ["top/content/dataarea", "top/content/buttonbar"])
    before = len(tools.dialogs)
    tools.evaluate("(function () { var bar = window.content.buttonbar.document;"
                   " var buttons = bar.getElementsByName('delete'); buttons[0].onclick();"
                   " return true; })()")
    expect(f"delete alert {tools.dialogs[before:]!r}", tools.dialogs[before:] == [dialog_text(text)])

    # The message page's alert.
    before = len(tools.dialogs)
    tools.call("Page.navigate", {"url": f"{base}/{run}/alert.asp"})
    wait_for(tools, "the alert", lambda: len(tools.dialogs) > before)
    expect(f"message alert {tools.dialogs[before:]!r}", tools.dialogs[before:] == [dialog_text(text)])
    # Once the alert is closed the page opens refresh.asp by itself. The next
    # step waits for that: on a busy machine it comes late and would take
    # the page that step opens away from it.
    wait_for(tools, "the page after the alert", lambda: url_of(tools).endswith("/refresh.asp"))
    return results


def url_of(tools):
    try:
        return tools.evaluate("document.URL") or ""
    except Failure:
        return ""  # between two documents


def structure(results):
    return {name: {f["path"]: f["counts"] for f in probe} for name, probe in results.items()}


def main():
    chromium, folder, screenshot, hostile_file = sys.argv[1:5]
    with open(hostile_file, encoding="latin-1", newline="") as f:
        hostile = f.read()
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Handler, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    browser = Browser(chromium, os.path.join(folder, "chromium.log"), "pages-chromium-")
    problems = []
    try:
        tools = browser.attach()

        plain = check_run(tools, base, "plain", "Plain text", problems)
        load(tools, f"{base}/plain/list/main.htm",
             FRAMES_OF_WINDOW + ["top/content/dataarea", "top/content/buttonbar"])
        shot = tools.call("Page.captureScreenshot", {"format": "png"})
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        rough = check_run(tools, base, "hostile", hostile, problems)
        if structure(plain) != structure(rough):
            problems.append("the hostile pages differ in structure from the plain ones:\n"
                            + json.dumps(structure(plain)) + "\n" + json.dumps(structure(rough)))

        # A rejected fax address leaves the dialog's opener alone.
        load(tools, f"{base}/hostile/fax.asp", ["top"])
        tools.evaluate("openFax(true)")
        source = tools.evaluate("openFax.toString()")
        if "var faxURL = '';" not in source:
            problems.append("hostile fax address reached the script: " + source)
    except Failure as failure:
        problems.append(str(failure))
    finally:
        browser.close()
        server.shutdown()
    for problem in problems:
        print(problem)
    print("pages checked" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
