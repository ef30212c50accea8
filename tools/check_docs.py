#!/usr/bin/env python3
"""Checks that what the docs name in backquotes is in the tree: a path
(`platform/webhost/http.cpp`, `web/host/`, `mail/imap/` below some folder),
a source file by its bare name (`pages.cpp`), a function or name in a file
(`web/host/webmail_site.cpp:kPages`, `pages.cpp:PageResponse::MoveTo`) and a
qualified name (`plat::Dialog`, `AudioSample::fileAudioConvertS`).

usage: check_docs.py [TOP]   (TOP defaults to the tree this script is in)

Names the docs use for what a person makes or runs are not checked: those
with spaces, `=`, `<...>`, `*`, `$`, `~`, quotes, URLs, absolute paths, the
build folders, and the placeholders `x.asp`, `x_dlg.h`."""
import os
import re
import sys

SKIPPED_DIRS = ('.git',)
SOURCE_EXT = ('.cpp', '.h', '.c', '.cc', '.py', '.sh', '.cmake', '.rules', '.layouts', '.in')
PATH_EXT = SOURCE_EXT + ('.txt', '.md', '.supp', '.conf', '.cfg', '.json', '.css', '.js', '.html', '.png', '.gif')
TOKEN = re.compile(r'`([^`\n]+)`')
NAME = r'[A-Za-z_]\w*'
QUALIFIED = re.compile(r'^%s(::%s)+$' % (NAME, NAME))
IN_FILE = re.compile(r'^([\w./+-]+):(%s(::%s)*)$' % (NAME, NAME))
SOURCE_FILES = ('.cpp', '.h', '.c', '.cc')


def docs(top):
    found = [os.path.join(top, 'README.md')]
    folder = os.path.join(top, 'docs')
    if os.path.isdir(folder):
        found += [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if f.endswith('.md')]
    return [f for f in found if os.path.isfile(f)]


class Tree:
    """The tree's files and folders, and the text of its sources on demand."""

    def __init__(self, top):
        self.top = top
        self.files, self.dirs = set(), set()
        for root, dirs, files in os.walk(top):
            rel = os.path.relpath(root, top).replace(os.sep, '/')
            dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith('build')]
            if rel != '.':
                self.dirs.add(rel)
            for f in files:
                self.files.add(f if rel == '.' else rel + '/' + f)
        self.by_name = {}
        for f in self.files:
            self.by_name.setdefault(os.path.basename(f), []).append(f)
        self._text = {}

    def text(self, f):
        if f not in self._text:
            with open(os.path.join(self.top, f), encoding='utf-8', errors='replace') as src:
                self._text[f] = src.read()
        return self._text[f]

    def sources(self):
        """The C++ sources and the CMake files (which name imported targets)."""
        return sorted(f for f in self.files
                      if f.endswith(SOURCE_FILES + ('.cmake',)) or os.path.basename(f) == 'CMakeLists.txt')

    def paths(self, spelled):
        """The tree's files or folders `spelled` names: from the top, below
        some folder, or (a bare file name) anywhere."""
        name = spelled.rstrip('/')
        pool = self.dirs if spelled.endswith('/') else self.files
        if name in pool:
            return [name]
        if '/' not in name and not spelled.endswith('/'):
            return self.by_name.get(name, [])
        return sorted(p for p in pool if p.endswith('/' + name))


def names_in(text, qualified):
    """Whether `qualified` (a name, or A::B...) is in the text: the whole
    spelling, or its last part as a word beside its qualifier's."""
    parts = qualified.split('::')
    if qualified in text and re.search(r'\b%s\b' % re.escape(parts[-1]), text):
        return True
    return all(re.search(r'\b%s\b' % re.escape(p), text) for p in parts)


def declared(tree, qualified):
    """Whether A::B is in the tree's sources: spelled whole, B declared in
    a file that opens namespace A, or B a member of a class A."""
    parts = qualified.split('::')
    scope, last = parts[-2], parts[-1]
    decl = re.compile(r'\b(class|struct|enum|union|using|typedef)\s+(\w+\s+)*%s\b|\b%s\s*\(' % (last, last))
    for f in tree.sources():
        text = tree.text(f)
        if qualified in text:
            return True
        if re.search(r'\bnamespace\s+%s\b' % scope, text) and decl.search(text):
            return True
        if re.search(r'\b(class|struct)\s+%s\b' % scope, text) and re.search(r'\b%s\b' % last, text):
            return True
    return False


def skipped(token):
    if re.search(r'[\s=<>*$~"\'\[\]]', token) or token.startswith(('/', '.', '-', 'http', 'build')):
        return True
    return any(part.startswith(('x.', 'x_')) for part in token.split(':')[0].split('/'))


def problem(tree, token):
    """What is wrong with what `token` names; None when it is in the tree or
    is no name of the tree."""
    m = IN_FILE.match(token)
    if m:
        files = tree.paths(m.group(1))
        if not files:
            return 'no file %s' % m.group(1)
        if not any(names_in(tree.text(f), m.group(2)) for f in files):
            return '%s is not in %s' % (m.group(2), ' or '.join(files))
        return None
    if QUALIFIED.match(token):
        return None if declared(tree, token) else 'no %s in the sources' % token
    if token.endswith('/') or ('/' in token and token.endswith(PATH_EXT)):
        return None if tree.paths(token) else 'no %s in the tree' % token
    if '/' not in token and token.endswith(SOURCE_EXT) and re.match(r'^[\w.+-]+$', token):
        return None if tree.paths(token) else 'no file %s in the tree' % token
    return None


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    tree = Tree(top)
    faults, checked = [], 0
    for doc in docs(top):
        with open(doc, encoding='utf-8') as f:
            lines = f.read().split('\n')
        for number, line in enumerate(lines, 1):
            for m in TOKEN.finditer(line):
                token = m.group(1).strip()
                if skipped(token):
                    continue
                checked += 1
                why = problem(tree, token)
                if why:
                    faults.append('%s:%d: `%s`: %s' % (os.path.relpath(doc, top), number, token, why))
    for f in faults:
        print(f)
    if faults:
        print('%d name(s) in the docs that the tree does not have' % len(faults))
        return 1
    print('every file, function and class the docs name is in the tree (%d names)' % checked)
    return 0


if __name__ == '__main__':
    sys.exit(main())
