#!/usr/bin/env python3
"""The web mail run as the README starts it, ended by Ctrl-C with nothing in
flight: the script, its web host and its Dovecot are all gone soon after."""
import os
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STARTED = "Ctrl-C ends"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session(sid):
    """The processes of the session, the script's and everything it started."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getsid(int(entry)) == sid:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def main():
    build = sys.argv[1]
    out_path = os.path.join(build, "run_web_ctrl_c.log")
    env = dict(os.environ, WEB_PORT=str(free_port()), WEB_TLS_PORT=str(free_port()))
    with open(out_path, "w") as out:
        run = subprocess.Popen(["bash", os.path.join(ROOT, "tools", "run-web.sh"), build], cwd=ROOT, env=env,
                               stdout=out, stderr=out, stdin=subprocess.DEVNULL, start_new_session=True)
    read = lambda: open(out_path).read()
    try:
        if not wait_until(lambda: STARTED in read() or run.poll() is not None, 120):
            print("the web mail run did not start:\n" + read())
            return 1
        if run.poll() is not None:
            print("the web mail run ended by itself:\n" + read())
            return 1
        started = len(session(run.pid))
        # A terminal's Ctrl-C: SIGINT to the foreground process group.
        began = time.monotonic()
        os.killpg(run.pid, signal.SIGINT)
        ended = wait_until(lambda: run.poll() is not None and not session(run.pid), 10)
        took = time.monotonic() - began
        print("%d processes; ended after %.2f s, status %s" % (started, took, run.poll()))
        if not ended:
            print("still running: %s\n%s" % (session(run.pid), read()))
            return 1
        if run.returncode != 0 or "vqwebdemo: stopped" not in read():
            print(read())
            return 1
        return 0
    finally:
        for pid in session(run.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if run.poll() is None:
            run.kill()
            run.wait()


if __name__ == "__main__":
    sys.exit(main())
