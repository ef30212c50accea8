"""What the table tests of the tree checks share: a small tree written to a
temporary folder, the check run over it, and the cases' verdicts. The check
is loaded once and its main() called per tree in this process: a Python
start per small tree was most of the test's time on a loaded machine."""
import contextlib
import importlib.util
import io
import os
import sys
import tempfile

_loaded = {}


def _checker(path):
    if path not in _loaded:
        spec = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(path))[0], path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        _loaded[path] = module
    return _loaded[path]


def run(command, files):
    """Runs `command` (the checker's path, then its arguments) with the tree's
    folder added; (passed, output)."""
    checker = _checker(command[0])
    with tempfile.TemporaryDirectory() as top:
        for path, text in files.items():
            full = os.path.join(top, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as f:
                f.write(text)
        out = io.StringIO()
        saved = sys.argv
        sys.argv = command + [top]
        try:
            with contextlib.redirect_stdout(out):
                try:
                    code = checker.main()
                except SystemExit as e:
                    code = e.code
        finally:
            sys.argv = saved
        return code == 0, out.getvalue()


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
