#!/usr/bin/env python3
"""check_layers.py on small trees: what it must refuse and what it must let
through, for includes across layers and for the include folders a library
exports."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'check_layers.py')

# A tree common to every case: two layers, the lower one with a library of
# its own include folder.
BASE = {
    'low/layer.rules': 'may include:\n',
    'low/CMakeLists.txt': 'add_library(low STATIC low.cpp)\n'
                          'target_include_directories(low PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)\n',
    'low/include/low/low.h': '#pragma once\n',
    'low/low.cpp': '#include "low/low.h"\n',
    'high/layer.rules': 'may include: low\n',
    'high/high.cpp': '#include "low/low.h"\n',
}

# (what the case shows, files added to BASE, whether the check passes)
CASES = [
    ('the base tree', {}, True),
    ('a lower layer including a higher one', {'low/up.cpp': '#include "high/high.h"\n', 'high/high.h': ''}, False),
    ('an include of a header the tree does not hold', {'high/x.cpp': '#include "gsm.h"\n'}, True),
    ('a library exporting the whole side', {
        'high/CMakeLists.txt': 'add_library(high STATIC high.cpp)\n'
                               'target_include_directories(high PUBLIC ${VQ_SOURCE_ROOT}/high)\n'}, False),
    ('a library exporting the root include folder', {
        'high/CMakeLists.txt': 'add_library(high STATIC high.cpp)\n'
                               'target_include_directories(high PUBLIC ${PROJECT_SOURCE_DIR}/include)\n'}, False),
    ('a library exporting its source folder', {
        'high/CMakeLists.txt': 'add_library(high OBJECT high.cpp)\n'
                               'target_include_directories(high INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})\n'}, False),
    ('an include folder of a sibling library', {
        'high/CMakeLists.txt': 'add_library(high STATIC high.cpp)\n'
                               'target_include_directories(high PUBLIC\n  ${CMAKE_CURRENT_SOURCE_DIR}/../low/include)\n'},
     False),
    ('a library of a .cmake piece exporting its own subfolder\'s include folder', {
        'high/wire.cmake': 'add_library(wire STATIC wire.cpp)\n'
                           'target_include_directories(wire PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/wire/include\n'
                           '  PRIVATE ${VQ_SOURCE_ROOT}/high ${GSM_INCLUDE_DIR})\n'}, True),
    ('a test helper library exporting its tests folder', {
        'high/CMakeLists.txt': 'add_library(fixture STATIC tests/fixture.cpp)\n'
                               'target_include_directories(fixture PUBLIC ${VQ_SOURCE_ROOT}/high)\n'}, True),
    ('a test program with a private root', {
        'high/CMakeLists.txt': 'add_executable(high_test tests/t.cpp)\n'
                               'target_include_directories(high_test PUBLIC ${VQ_SOURCE_ROOT}/high)\n'}, True),
    ('a commented-out export', {
        'high/CMakeLists.txt': 'add_library(high STATIC high.cpp)\n'
                               '# target_include_directories(high PUBLIC ${VQ_SOURCE_ROOT}/high)\n'}, True),
]


def run(files):
    with tempfile.TemporaryDirectory() as top:
        for path, text in files.items():
            full = os.path.join(top, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, top], capture_output=True, text=True, timeout=60)
        return done.returncode == 0, done.stdout


def main():
    failed = 0
    for what, extra, passes in CASES:
        ok, out = run({**BASE, **extra})
        if ok != passes:
            failed += 1
            print('FAIL: %s: the check %s\n%s' % (what, 'failed' if passes else 'passed', out))
    print('%d case(s) wrong' % failed if failed else 'every case as expected')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
