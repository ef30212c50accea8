#!/usr/bin/env python3
"""Lists function bodies longer than a limit (default 80 lines) in C++ sources.

A heuristic that fits the tree's layout: a definition begins on a line at
indent 0 or 2 (a member defined in its class) whose signature, perhaps
wrapped, ends in "{"; it ends at the next "}" at the same indent.
Usage: long_functions.py [--limit N] FILE_OR_DIR...  (folders named tests are skipped)
       long_functions.py --check [--limit N] TOP   (the shipped code of the tree
       at TOP: fails when a function there is longer than N lines, by default 150)
"""
import os
import re
import sys

KEYWORDS = ('if', 'for', 'while', 'switch', 'else', 'do', 'return', 'case', 'namespace', 'struct', 'class',
            'enum', 'union', 'extern', 'template', 'typedef', 'using', 'catch', 'try')
# Folders of the tree that ship nothing.
NOT_SHIPPED = ('tests', 'bench', 'fuzz', 'tools')
HEAD = re.compile(r'^( {0,2})([A-Za-z_~][\w:<>,*&~ ]*?)\(')


def scan(path, limit, out):
    with open(path, errors='replace') as f:
        lines = f.read().split('\n')
    i = 0
    while i < len(lines):
        m = HEAD.match(lines[i])
        words = m.group(2).split() if m else []
        if not words or words[0] in KEYWORDS or '=' in m.group(2):
            i += 1
            continue
        indent = m.group(1)
        k = i
        while k < len(lines) and k < i + 6 and not lines[k].rstrip().endswith(('{', ';', '}')):
            k += 1
        if k >= len(lines) or not lines[k].rstrip().endswith('{') or ';' in ''.join(lines[i:k + 1]):
            i += 1
            continue
        end = k + 1
        while end < len(lines) and lines[end] != indent + '}' and not lines[end].startswith(indent + '};') \
                and not (lines[end].startswith('}') and indent):
            end += 1
        n = end - i + 1
        if n > limit:
            name = words[-1]
            out.append((n, path, i + 1, name))
        i = end + 1


def sources(folder, out, limit):
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != 'tests' and not d.startswith(('build', '.')))
        for fn in sorted(files):
            if fn.endswith(('.cpp', '.cc', '.c', '.h')):
                scan(os.path.join(root, fn), limit, out)


def main():
    args = sys.argv[1:]
    check = args[:1] == ['--check']
    if check:
        args = args[1:]
    limit = 150 if check else 80
    if args[:1] == ['--limit']:
        limit = int(args[1])
        args = args[2:]
    out = []
    if check:
        top = args[0]
        args = [os.path.join(top, d) for d in sorted(os.listdir(top))
                if os.path.isdir(os.path.join(top, d)) and d not in NOT_SHIPPED and not d.startswith(('build', '.'))]
    for a in args:
        if os.path.isdir(a):
            sources(a, out, limit)
        else:
            scan(a, limit, out)
    for n, path, line, name in sorted(out, reverse=True):
        print(f'{n:5d} {path}:{line} {name}')
    if check:
        if out:
            print(f'{len(out)} shipped function(s) longer than {limit} lines: split them')
            return 1
        print(f'every shipped function fits in {limit} lines')
    return 0


if __name__ == '__main__':
    sys.exit(main())
