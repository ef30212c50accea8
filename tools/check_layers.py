#!/usr/bin/env python3
"""Fails on any #include that crosses a layer the wrong way.

Each folder with a file named `layer.rules` is a layer: its files (and those
of its subfolders without rules of their own) may include files of the layer
itself and of the folders the rules name after "may include:" (paths from
the top of the tree); files in a tests/ folder of the layer also those named
after "tests may include:". A quoted include is found as a file of the
tree whose path ends with what it names, beside the including file first;
where several files fit, one in an allowed folder is enough. Angle-bracket
includes (the system's and installed libraries') are not looked at.

It also fails on a library target (add_library in a CMakeLists.txt or a
.cmake file it includes) whose PUBLIC or INTERFACE include directory is not
an `include` folder inside the folder of its own list file: a target shows
its users its own headers, and they get another's by linking that one. The
folders that only drive the others (tools, tests, bench, fuzz, examples) and
the libraries built from tests/ folders are not looked at.

Usage: check_layers.py [TOP]   (TOP: the tree, by default this file's ../)
"""
import os
import re
import sys

SOURCE = re.compile(r'\.(c|cc|cpp|h|hpp)$')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SKIP = re.compile(r'^(build.*|\..*|node_modules)$')
CMAKE_LIST = re.compile(r'^(CMakeLists\.txt|.*\.cmake)$')
CMAKE_CALL = re.compile(r'\b(add_library|target_include_directories)\s*\(([^)]*)\)', re.I)
DRIVERS = ('tools', 'tests', 'bench', 'fuzz', 'examples')


def read_rules(path):
    allowed, tests = [], []
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line.startswith('may include:'):
                allowed += line[len('may include:'):].split()
            elif line.startswith('tests may include:'):
                tests += line[len('tests may include:'):].split()
            elif line:
                raise SystemExit('%s: not a rule: %s' % (path, line))
    return allowed, tests


def export_breaks(top, lists):
    """PUBLIC/INTERFACE include directories of library targets that are not
    an include folder of the target's own folder."""
    breaks = []
    for path in lists:
        if path.split('/')[0] in DRIVERS:
            continue
        here = os.path.dirname(path)
        with open(os.path.join(top, path), encoding='utf-8') as f:
            text = re.sub(r'#[^\n]*', '', f.read())
        libraries = set()
        for m in CMAKE_CALL.finditer(text):
            words = m.group(2).split()
            if m.group(1).lower() != 'add_library' or not words:
                continue
            sources = [w for w in words[1:] if w not in ('STATIC', 'SHARED', 'OBJECT', 'INTERFACE', 'MODULE')]
            if not sources or not all('tests/' in w for w in sources):
                libraries.add(words[0])  # a test's helper library may export its tests folder
        for m in CMAKE_CALL.finditer(text):
            words = m.group(2).split()
            if m.group(1).lower() != 'target_include_directories' or not words or words[0] not in libraries:
                continue
            scope = None
            for w in words[1:]:
                if w in ('PUBLIC', 'INTERFACE', 'PRIVATE'):
                    scope = w
                    continue
                if w in ('SYSTEM', 'BEFORE', 'AFTER') or scope not in ('PUBLIC', 'INTERFACE'):
                    continue
                d = w.replace('${CMAKE_CURRENT_SOURCE_DIR}', '/' + here if here else '')
                d = d.replace('${CMAKE_CURRENT_LIST_DIR}', '/' + here if here else '')
                for root in ('${VQ_SOURCE_ROOT}', '${PROJECT_SOURCE_DIR}', '${CMAKE_SOURCE_DIR}'):
                    d = d.replace(root, '')
                if '$' in d:
                    continue  # a found package's folder, not ours
                d = os.path.normpath('/' + d.lstrip('/')).lstrip('/')
                if '/tests/' in '/' + d + '/':
                    continue
                own = d == here or d.startswith(here + '/') if here else True
                if not own or os.path.basename(d) != 'include':
                    line = text.count('\n', 0, m.start()) + 1
                    breaks.append('%s:%d: %s exports %s as %s, not an include folder of its own (%s/.../include)'
                                  % (path, line, words[0], d or '.', scope, here or '.'))
    return breaks


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    files, rules, lists = [], {}, []
    for root, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs if not SKIP.match(d))
        rel = os.path.relpath(root, top).replace(os.sep, '/')
        rel = '' if rel == '.' else rel
        if 'layer.rules' in names:
            rules[rel] = read_rules(os.path.join(root, 'layer.rules'))
        files += [(rel + '/' + n).lstrip('/') for n in names if SOURCE.search(n)]
        lists += [(rel + '/' + n).lstrip('/') for n in names if CMAKE_LIST.match(n)]
    by_name = {}
    for f in files:
        by_name.setdefault(os.path.basename(f), []).append(f)

    def layer_of(path):
        d = os.path.dirname(path)
        while True:
            if d in rules:
                return d
            if not d:
                return None
            d = os.path.dirname(d)

    def inside(path, folder):
        return folder == '' or path == folder or path.startswith(folder + '/')

    breaks = []
    for f in files:
        layer = layer_of(f)
        if layer is None:
            continue
        allowed = [layer] + rules[layer][0]
        inner = f[len(layer):] if layer else '/' + f
        if '/tests/' in inner:
            allowed += rules[layer][1]
        with open(os.path.join(top, f), encoding='utf-8', errors='replace') as src:
            text = src.read()
        for m in INCLUDE.finditer(text):
            spelled = m.group(1)
            beside = os.path.normpath(os.path.join(os.path.dirname(f), spelled)).replace(os.sep, '/')
            if beside in by_name.get(os.path.basename(spelled), []):
                found = [beside]
            else:
                found = [c for c in by_name.get(os.path.basename(spelled), [])
                         if c == spelled or c.endswith('/' + spelled)]
            if not found or any(inside(c, a) for c in found for a in allowed):
                continue
            line = text.count('\n', 0, m.start()) + 1
            breaks.append('%s:%d: includes %s (%s), outside what %s/layer.rules allows: %s'
                          % (f, line, spelled, ' or '.join(found), layer or '.', ' '.join(allowed)))
    exports = export_breaks(top, lists)
    for b in breaks + exports:
        print(b)
    if breaks:
        print('%d include(s) cross a layer the wrong way' % len(breaks))
    if exports:
        print('%d include folder(s) exported beyond their target' % len(exports))
    if breaks or exports:
        return 1
    print('includes keep to their layers (%d files, %d layers); each library exports its own include folder'
          % (len(files), len(rules)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
