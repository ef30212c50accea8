#!/usr/bin/env python3
"""Fails on any #include that crosses a layer the wrong way.

Each folder with a file named `layer.rules` is a layer: its files (and those
of its subfolders without rules of their own) may include files of the layer
itself (not of the layers inside it) and of the folders the rules name
after "may include:" (paths from the top of the tree); files in a tests/
folder of the layer also those named after "tests may include:". A quoted include is found as a file of the
tree whose path ends with what it names, beside the including file first;
where several files fit, one in an allowed folder is enough. Shipped code
(outside tests/ folders and the driving folders below) never includes the
test helpers of platform/testing, whatever its rules say. An angle-bracket
include is found the same way but never beside the including file, and
only when what it names has a folder (<mail/session/x.h>): a bare name in
angle brackets is the system's (<poll.h>); one that no file of the tree
ends with is an installed library's.

It also fails on a library target (add_library in a CMakeLists.txt or a
.cmake file it includes) whose PUBLIC or INTERFACE include directory is not
an `include` folder inside the folder of its own list file: a target shows
its users its own headers, and they get another's by linking that one. The
folders that only drive the others (tools, tests, bench, fuzz, examples) and
the libraries built from tests/ folders are not looked at. And it fails on
a shipped target that links platform_testing, directly or through other
targets of the tree.

Usage: check_layers.py [TOP]   (TOP: the tree, by default this file's ../)
"""
import os
import re
import sys

SOURCE = re.compile(r'\.(c|cc|cpp|h|hpp)$')
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.M)
SKIP = re.compile(r'^(build.*|\..*|node_modules)$')
CMAKE_LIST = re.compile(r'^(CMakeLists\.txt|.*\.cmake)$')
CMAKE_CALL = re.compile(r'\b(add_library|add_executable|target_include_directories|target_link_libraries)\s*\(([^)]*)\)',
                        re.I)
DRIVERS = ('tools', 'tests', 'bench', 'fuzz', 'examples')
TESTING = 'platform/testing'  # test helpers: never in a shipped target
TESTING_TARGET = 'platform_testing'
KINDS = ('STATIC', 'SHARED', 'OBJECT', 'INTERFACE', 'MODULE', 'IMPORTED', 'GLOBAL', 'ALIAS', 'WIN32',
         'EXCLUDE_FROM_ALL')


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
        text = read_list(top, path)
        libraries = set()
        for m in CMAKE_CALL.finditer(text):
            words = m.group(2).split()
            if m.group(1).lower() != 'add_library' or not words:
                continue
            sources = [w for w in words[1:] if w not in KINDS]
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


def read_list(top, path):
    with open(os.path.join(top, path), encoding='utf-8') as f:
        return re.sub(r'#[^\n]*', '', f.read())


def testing_links(top, lists):
    """Shipped targets (defined outside the driving folders and not built
    from tests/ sources alone) that link the test helpers, directly or
    through other targets of the tree."""
    shipped, links, where = set(), {}, {}
    for path in lists:
        text = read_list(top, path)
        outside = path.split('/')[0] not in DRIVERS and '/tests/' not in '/' + path
        for m in CMAKE_CALL.finditer(text):
            call, words = m.group(1).lower(), m.group(2).split()
            if not words:
                continue
            if call in ('add_library', 'add_executable'):
                sources = [w for w in words[1:] if w not in KINDS]
                where[words[0]] = '%s:%d' % (path, text.count('\n', 0, m.start()) + 1)
                made = '$' in words[0]  # a function's target: its callers name it
                if outside and not made and words[0] != TESTING_TARGET and \
                        not (sources and all('tests/' in w for w in sources)):
                    shipped.add(words[0])
            elif call == 'target_link_libraries':
                links.setdefault(words[0], set()).update(words[1:])
    breaks = []
    for target in sorted(shipped):
        seen, todo, via = {target}, [target], {}
        while todo:
            t = todo.pop()
            for used in links.get(t, ()):
                if used not in seen:
                    seen.add(used)
                    via[used] = t
                    todo.append(used)
        if TESTING_TARGET in seen:
            chain, t = [TESTING_TARGET], TESTING_TARGET
            while t != target:
                t = via[t]
                chain.append(t)
            breaks.append('%s: %s links the test helpers (%s)' % (where[target], target, ' -> '.join(reversed(chain))))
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
        test_code = '/tests/' in inner
        if test_code:
            allowed += rules[layer][1]
        shipped = not test_code and f.split('/')[0] not in DRIVERS and not inside(f, TESTING)
        with open(os.path.join(top, f), encoding='utf-8', errors='replace') as src:
            text = src.read()
        for m in INCLUDE.finditer(text):
            spelled = m.group(1) or m.group(2)
            angle = m.group(1) is None
            if angle and '/' not in spelled:
                continue
            beside = os.path.normpath(os.path.join(os.path.dirname(f), spelled)).replace(os.sep, '/')
            if not angle and beside in by_name.get(os.path.basename(spelled), []):
                found = [beside]
            else:
                found = [c for c in by_name.get(os.path.basename(spelled), [])
                         if c == spelled or c.endswith('/' + spelled)]
            if not found:
                continue
            line = text.count('\n', 0, m.start()) + 1
            if shipped and all(inside(c, TESTING) for c in found):
                breaks.append('%s:%d: includes %s (%s): shipped code never includes the test helpers of %s'
                              % (f, line, spelled, ' or '.join(found), TESTING))
                continue
            # A layer's own files are those no layer inside it claims.
            if any(layer_of(c) == layer for c in found) or any(inside(c, a) for c in found for a in allowed[1:]):
                continue
            breaks.append('%s:%d: includes %s (%s), outside what %s/layer.rules allows: %s'
                          % (f, line, spelled, ' or '.join(found), layer or '.', ' '.join(allowed)))
    exports = export_breaks(top, lists) + testing_links(top, lists)
    for b in breaks + exports:
        print(b)
    if breaks:
        print('%d include(s) cross a layer the wrong way' % len(breaks))
    if exports:
        print('%d include folder(s) exported beyond their target or shipped target(s) linking the test helpers'
              % len(exports))
    if breaks or exports:
        return 1
    print('includes keep to their layers (%d files, %d layers); each library exports its own include folder;'
          ' no shipped target links the test helpers' % (len(files), len(rules)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
