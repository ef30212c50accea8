"""What the table tests of the tree checks share: a small tree written to a
temporary folder, the check run over it, and the cases' verdicts."""
import os
import subprocess
import sys
import tempfile


def run(command, files):
    """Runs `command` with the tree's folder added; (passed, output)."""
    with tempfile.TemporaryDirectory() as top:
        for path, text in files.items():
            full = os.path.join(top, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as f:
                f.write(text)
        done = subprocess.run([sys.executable] + command + [top], capture_output=True, text=True, timeout=60)
        return done.returncode == 0, done.stdout


def check(command, cases):
    """cases: (what the case shows, files of the tree, whether the check
    passes); the exit code of the table test."""
    failed = 0
    for what, files, passes in cases:
        ok, out = run(command, files)
        if ok != passes:
            failed += 1
            print('FAIL: %s: the check %s\n%s' % (what, 'failed' if passes else 'passed', out))
    print('%d case(s) wrong' % failed if failed else 'every case as expected')
    return 1 if failed else 0
