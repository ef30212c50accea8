#!/usr/bin/env python3
"""The web mail run as the README starts it, ended by Ctrl-C with nothing in
flight: the script, its web host and its Dovecot are all gone soon after.
The run keeps its state in a folder of its own, never in the build folder's
webdemo/, which a person's earlier run (a secure login) may have left."""
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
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


class Output:
    """The run's output, kept in a log file as it comes; read as it comes."""

    def __init__(self, pipe, path):
        self.fd = pipe.fileno()
        self.log = open(path, "w")
        self.text = ""

    def take(self):
        """Reads what is there; False once the run has closed its output."""
        data = os.read(self.fd, 65536)
        if not data:
            self.fd = None
            return False
        chunk = data.decode(errors="replace")
        self.text += chunk
        self.log.write(chunk)
        self.log.flush()
        return True


def wait_for_output(output, marker, seconds):
    """Waits until the output holds `marker` or ends; whether it holds it."""
    deadline = time.monotonic() + seconds
    while marker not in output.text and output.fd is not None:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([output.fd], [], [], left)[0]:
            break
        output.take()
    return marker in output.text


def wait_for_session_end(run, output, seconds):
    """Waits, on the processes' own exit events, until every process of the
    run's session has ended; whether they all did in time."""
    deadline = time.monotonic() + seconds
    exited = set()
    while True:
        if run.poll() is not None:
            exited.add(run.pid)
        alive = {}
        for pid in session(run.pid):
            if pid in exited:
                continue
            try:
                alive[os.pidfd_open(pid)] = pid
            except ProcessLookupError:
                exited.add(pid)
        if not alive:
            return True
        left = deadline - time.monotonic()
        watched = list(alive) + ([output.fd] if output.fd is not None else [])
        ready = select.select(watched, [], [], max(left, 0))[0] if left > 0 else []
        for fd in alive:
            if fd in ready:
                exited.add(alive[fd])
            os.close(fd)
        if output.fd is not None and output.fd in ready:
            output.take()
        if not ready:
            return False


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="run_web_ctrl_c.", dir=build) as state:
        return run_web(build, state)


def run_web(build, state):
    # Ports of its own, the Dovecot's too: a demo the person runs meanwhile
    # keeps its own.
    env = dict(os.environ, WEB_PORT=str(free_port()), WEB_TLS_PORT=str(free_port()), IMAP_PORT=str(free_port()),
               WEB_STATE=state)
    run = subprocess.Popen(["bash", os.path.join(ROOT, "tools", "run-web.sh"), build], cwd=ROOT, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           start_new_session=True)
    output = Output(run.stdout, os.path.join(build, "run_web_ctrl_c.log"))
    try:
        if not wait_for_output(output, STARTED, 120):
            print("the web mail run did not start:\n" + output.text)
            return 1
        if run.poll() is not None:
            print("the web mail run ended by itself:\n" + output.text)
            return 1
        started = len(session(run.pid))
        # A terminal's Ctrl-C: SIGINT to the foreground process group.
        began = time.monotonic()
        os.killpg(run.pid, signal.SIGINT)
        ended = wait_for_session_end(run, output, 10)
        took = time.monotonic() - began
        while output.fd is not None and select.select([output.fd], [], [], 0)[0] and output.take():
            pass
        print("%d processes; ended after %.2f s, status %s" % (started, took, run.poll()))
        if not ended:
            print("still running: %s\n%s" % (session(run.pid), output.text))
            return 1
        if run.wait() != 0 or "vqwebdemo: stopped" not in output.text:
            print(output.text)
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
