#!/usr/bin/env python3
"""check_docs.py on small trees: the names of the docs it must refuse and
those it must let through."""
import os
import sys

import tree_cases

CHECKER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'check_docs.py')

BASE = {
    'README.md': 'Built from `core/`.\n',
    'core/include/plat/dialog.h': 'namespace plat {\nclass Dialog {\n  void Show();\n};\n}  // namespace plat\n',
    'core/dialog.cpp': 'void plat::Dialog::Show() {}\nstatic const int kTable[] = {1};\n',
    'cmake/Lib.cmake': 'add_library(Lib::Lib INTERFACE IMPORTED)\n',
}


def doc(text):
    return {'docs/guide.md': text + '\n'}


# (what the case shows, files added to BASE, whether the check passes)
CASES = [
    ('names that are all in the tree',
     doc('`core/dialog.cpp:plat::Dialog::Show`, `dialog.cpp:kTable`, `plat::Dialog`, `Dialog::Show`, '
         '`include/plat/`, `Lib::Lib`, `core/x_dlg.h`, `build/out.png`, `tools/run.sh --flag`'), True),
    ('a file the tree does not have', doc('`core/dialog_box.cpp`'), False),
    ('a bare file name the tree does not have', doc('`dialogs.cpp`'), False),
    ('a folder the tree does not have', doc('`ui/`'), False),
    ('a function not in its file', doc('`core/dialog.cpp:plat::Dialog::Hide`'), False),
    ('a class in a namespace it is not in', doc('`plat_test::Dialog`'), False),
    ('a member its class does not have', doc('`Dialog::Close`'), False),
]

if __name__ == '__main__':
    sys.exit(tree_cases.check([CHECKER], [(what, {**BASE, **extra}, passes) for what, extra, passes in CASES]))
