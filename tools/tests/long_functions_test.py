#!/usr/bin/env python3
"""long_functions.py --check on small trees: a shipped function over the
limit fails it, wherever the tree's layout puts the definition; code that
ships nothing does not."""
import os
import sys

import tree_cases

CHECKER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'long_functions.py')


def function(lines, indent='', head='int F(int a) {'):
    """A definition of `lines` lines in all, its signature first."""
    body = [indent + '  a += %d;' % i for i in range(lines - 3)]
    return '\n'.join([indent + head] + body + [indent + '  return a;', indent + '}']) + '\n'


def member(lines):
    return 'class C {\n public:\n' + function(lines, '  ') + '};\n'


def wrapped(lines):
    """A definition of `lines` lines whose signature takes two of them."""
    return function(lines - 1, head='std::string Render(const std::string& first,\n'
                                    '                   int second) {')


# (what the case shows, files of the tree, whether the check passes)
CASES = [
    ('a function of 150 lines', {'web/a.cpp': function(150)}, True),
    ('a function of 151 lines', {'web/a.cpp': function(151)}, False),
    ('a member defined in its class', {'desktop/app/a.h': member(151)}, False),
    ('a signature over two lines', {'platform/core/a.cpp': 'namespace n {\n\n' + wrapped(151) + '\n}\n'}, False),
    ('short functions side by side', {'setup/a.cpp': function(100) + '\n' + function(100)}, True),
    ('a long test, benchmark, fuzz target and tool',
     {'web/tests/a.cpp': function(200), 'bench/a.cpp': function(200), 'fuzz/a.cpp': function(200),
      'tools/webdemo/a.cpp': function(200)}, True),
]



if __name__ == '__main__':
    sys.exit(tree_cases.check([CHECKER, '--check'], CASES))
