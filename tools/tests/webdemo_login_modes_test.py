#!/usr/bin/env python3
"""The web mail demonstration in both login modes, in a network namespace of
its own so that it may take the ports 80 and 443 the secure login needs:
every address it prints answers a page; with --secure-login the login form
goes over TLS to the secure folder and logs in; the store keeps the mode for
the next start; --plain-login turns it back. A copy of the build elsewhere
runs its own programs. Exits 77 (skipped) where no namespace can be made."""
import http.cookiejar
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

STARTED = "Ctrl-C ends"
OWN_PAGE = {"Sec-Fetch-Site": "same-origin"}  # what a browser says of a page's own frames and links
TLS = ssl.create_default_context()
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE  # the demo's own self-signed certificate


def loopback_up():
    import fcntl
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, struct.pack("16sH", b"lo", 0)))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP


class Demo:
    """vqwebdemo started with `args`, its output read until it is up."""

    def __init__(self, program, state, *args):
        self.run = subprocess.Popen([program, "--state", state] + list(args), stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        self.text = ""
        deadline = time.monotonic() + 120
        while STARTED not in self.text:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.run.stdout], [], [], left)[0]:
                break
            chunk = os.read(self.run.stdout.fileno(), 65536)
            if not chunk:
                break
            self.text += chunk.decode(errors="replace")

    def up(self):
        return STARTED in self.text

    def stop(self):
        if self.run.poll() is None:
            os.killpg(self.run.pid, signal.SIGINT)
            try:
                self.run.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.run.pid, signal.SIGKILL)
                self.run.wait()
        self.text += self.run.stdout.read().decode(errors="replace")
        return self.run.returncode


def browser():
    jar = http.cookiejar.CookieJar()
    return urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar),
                                       urllib.request.HTTPSHandler(context=TLS))


def fetch(opener, url, form=None, headers=None):
    data = urllib.parse.urlencode(form).encode() if form is not None else None
    try:
        with opener.open(urllib.request.Request(url, data=data, headers=headers or {}), timeout=30) as r:
            return r.status, r.read().decode("latin-1")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("latin-1")
    except OSError as e:  # no answer at all
        return 0, str(e)


def login_form(opener, start):
    """The start page and its frames; the login form's action and session ID."""
    base = start.rsplit("/", 1)[0]
    fetch(opener, start + "?locale=en")
    fetch(opener, base + "/navbar.asp")
    fetch(opener, base + "/header.asp")
    page = fetch(opener, base + "/content.asp")[1]
    action = re.search(r'<FORM[^>]*NAME="login2"[^>]*ACTION="([^"]*)"', page, re.I)
    sid = re.search(r'NAME="f_sessionid"[^>]*VALUE="([^"]*)"', page, re.I)
    return (action.group(1) if action else None), (sid.group(1) if sid else None)


def secure_login(opener, action, sid, password):
    """The login form posted over TLS as a browser posts it from the plain
    page: with the plain page's origin and no cookie."""
    return fetch(opener, action, {"mfcISAPICommand": "ValidateLogin", "f_password": password,
                                  "f_playerchoice": "", "f_sessionid": sid, "f_mailbox": "1234"},
                 {"Origin": "http://127.0.0.1"})


def check_addresses(demo, faults):
    addresses = [a.rstrip(".,)") for a in re.findall(r"https?://\S+", demo.text)]
    if not addresses:
        faults.append("no address printed:\n" + demo.text)
    for a in addresses:
        status = fetch(browser(), a)[0]
        if status != 200:
            faults.append("%s answers %s" % (a, status))
    return addresses


def modes(program, state, faults):
    demo = Demo(program, state, "--secure-login")
    try:
        if not demo.up():
            return faults.append("the secure demo did not start:\n" + demo.text)
        check_addresses(demo, faults)
        b = browser()
        action, sid = login_form(b, "http://127.0.0.1/lvwm/main.asp")
        if action != "https://127.0.0.1/lvwmsecure/LVWMIsapi.dll?":
            faults.append("the login form posts to %s" % action)
        else:
            # The whole window comes back from the secure folder, and its
            # list and the session go on over TLS.
            status, page = secure_login(b, action, sid, "1234")
            frames = re.findall(r'<FRAME[^>]*SRC="([^"]*)"', page, re.I)
            if status != 200 or not all(f in frames for f in ("header.asp", "navbar.asp", "content.asp")):
                faults.append("the secure login gave %s: %s" % (status, page[:300]))
            elif "https://127.0.0.1/lvwm/dataarea.asp" not in fetch(b, "https://127.0.0.1/lvwmsecure/content.asp",
                                                                      headers=OWN_PAGE)[1]:
                faults.append("the secure folder's content does not show the list over TLS")
            elif "Meeting at ten" not in fetch(b, "https://127.0.0.1/lvwm/dataarea.asp", headers=OWN_PAGE)[1]:
                faults.append("no message list over TLS after the secure login")
            # A wrong password logs nothing in.
            b = browser()
            status, page = secure_login(b, action, login_form(b, "http://127.0.0.1/lvwm/main.asp")[1], "9999")
            if "doAlert" not in page:
                faults.append("a wrong password over TLS gave %s: %s" % (status, page[:300]))
            if "Meeting at ten" in fetch(b, "https://127.0.0.1/lvwm/dataarea.asp", headers=OWN_PAGE)[1]:
                faults.append("a wrong password over TLS logged in")
    finally:
        demo.stop()

    # The next start keeps the store's mode.
    demo = Demo(program, state)
    try:
        if not demo.up() or "over TLS" not in demo.text:
            faults.append("a start without a switch did not keep the secure login:\n" + demo.text)
        elif login_form(browser(), "http://127.0.0.1/lvwm/main.asp")[0] != "https://127.0.0.1/lvwmsecure/LVWMIsapi.dll?":
            faults.append("the kept secure login's form does not post over TLS")
    finally:
        demo.stop()

    wrong = subprocess.run([program, "--state", state, "--secure-login", "--port", "8080"], capture_output=True,
                           text=True, timeout=60)
    if wrong.returncode != 2 or "80 and 443" not in wrong.stderr:
        faults.append("the secure login on other ports gave %d: %s" % (wrong.returncode, wrong.stderr))

    demo = Demo(program, state, "--plain-login")
    try:
        if not demo.up() or "over plain HTTP" not in demo.text:
            return faults.append("the plain demo did not start:\n" + demo.text)
        check_addresses(demo, faults)
        if login_form(browser(), "http://127.0.0.1:8080/lvwm/main.asp")[0] != "login.asp":
            faults.append("the plain login's form does not post to login.asp")
    finally:
        demo.stop()


def moved(build, source, files, faults):
    """The demo's files copied to another tree, in the same places: the copy
    runs the copy's web host and session library."""
    top = os.path.commonpath([build, source])
    copy = tempfile.mkdtemp(prefix="moved-tree-")
    try:
        for f in files:
            to = os.path.join(copy, os.path.relpath(f, top))
            os.makedirs(os.path.dirname(to), exist_ok=True)
            (shutil.copytree if os.path.isdir(f) else shutil.copy2)(f, to)
        static = os.path.join(copy, os.path.relpath(os.path.join(source, "web", "static"), top))
        os.makedirs(os.path.dirname(static), exist_ok=True)
        os.symlink(os.path.join(source, "web", "static"), static)
        program = os.path.join(copy, os.path.relpath(os.path.join(build, "platform", "webhost", "vqwebdemo"), top))
        state = os.path.join(copy, "state")
        demo = Demo(program, state, "--plain-login")
        try:
            if not demo.up():
                return faults.append("the moved demo did not start:\n" + demo.text)
            with open(os.path.join(state, "run", "webhost-W3SVC.pid")) as f:
                host = int(f.read())
            check_addresses(demo, faults)  # the start page loads the session's libraries
            with open("/proc/%d/maps" % host) as f:
                mapped = {line.split()[-1] for line in f if len(line.split()) >= 6}
            exe = os.readlink("/proc/%d/exe" % host)
            if not exe.startswith(copy + "/"):
                faults.append("the moved demo runs the web host %s" % exe)
            # The session library the store names (what it links to comes by
            # the build's search path).
            ctrl = [m for m in mapped if "LVWMCtrl" in m]
            if not ctrl or any(not m.startswith(copy + "/") for m in ctrl):
                faults.append("the moved demo's host loaded the session library %s" % ctrl)
        finally:
            demo.stop()
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.environ.get("VQ_OWN_NETWORK") != "1":
        unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        if not shutil.which("unshare") or subprocess.run(unshare + ["true"], capture_output=True).returncode != 0:
            print("skipped: no network namespace of our own can be made here")
            return 77
        return subprocess.run(unshare + [sys.executable] + sys.argv,
                              env=dict(os.environ, VQ_OWN_NETWORK="1")).returncode
    loopback_up()
    faults = []
    state = tempfile.mkdtemp(prefix="webdemo-modes-")
    try:
        modes(os.path.join(build, "platform", "webhost", "vqwebdemo"), state, faults)
        moved(build, source, sys.argv[3:], faults)
    finally:
        shutil.rmtree(state, ignore_errors=True)
    for f in faults:
        print("FAULT: " + f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
