#!/usr/bin/env python3
"""check_layers.py on small trees: what it must refuse and what it must let
through, for includes across layers and platform parts, the test helpers
shipped code must not include or link, and the include folders a library
exports."""
import os
import sys

import tree_cases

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

# Platform parts, each over the ones below it, and the test helpers.
PLATFORM = {
    'platform/layer.rules': 'may include: platform/core\n',
    'platform/core/layer.rules': 'may include:\ntests may include: platform\n',
    'platform/core/include/platform/sync.h': '#pragma once\n',
    'platform/ui/layer.rules': 'may include: platform/core\ntests may include: platform\n',
    'platform/ui/include/platform/dialog.h': '#pragma once\n#include "platform/sync.h"\n',
    'platform/audio/layer.rules': 'may include: platform/core\ntests may include: platform\n',
    'platform/audio/audio.cpp': '#include "platform/sync.h"\n',
    'platform/testing/layer.rules': 'may include: platform/core platform/ui\n',
    'platform/testing/include/platform/wait_until.h': '#pragma once\n#include "platform/dialog.h"\n',
    'platform/CMakeLists.txt': 'add_library(platform_core STATIC ${CORE_SOURCES})\n'
                               'add_library(platform_ui STATIC ui/dialog.cpp)\n'
                               'target_link_libraries(platform_ui PUBLIC platform_core)\n'
                               'add_library(platform_testing STATIC ${TESTING_SOURCES})\n'
                               'target_link_libraries(platform_testing PUBLIC platform_ui)\n',
}

# (what the case shows, files added to BASE, whether the check passes)
CASES = [
    ('the base tree', {}, True),
    ('a lower layer including a higher one', {'low/up.cpp': '#include "high/high.h"\n', 'high/high.h': ''}, False),
    ('an include of a header the tree does not hold', {'high/x.cpp': '#include "gsm.h"\n'}, True),
    ('a lower layer including a higher one in angle brackets',
     {'low/up.cpp': '#include <high/high.h>\n', 'high/high.h': ''}, False),
    ('a higher layer including a lower one in angle brackets', {'high/x.cpp': '#include <low/low.h>\n'}, True),
    ('the system\'s and installed libraries\' headers in angle brackets',
     {'low/sys.cpp': '#include <poll.h>\n#include <c-client/c-client.h>\n#include <gtest/gtest.h>\n',
      'high/poll.h': ''}, True),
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
    ('the platform parts over each other', PLATFORM, True),
    ('a platform part including one above it', {**PLATFORM, 'platform/core/x.cpp': '#include "platform/dialog.h"\n'},
     False),
    ('a platform part including one beside it', {**PLATFORM, 'platform/audio/x.cpp': '#include "platform/dialog.h"\n'},
     False),
    ('a new platform part including more than the core',
     {**PLATFORM, 'platform/new/x.cpp': '#include "platform/dialog.h"\n'}, False),
    ('a platform part including the test helpers',
     {**PLATFORM, 'platform/ui/x.cpp': '#include "platform/wait_until.h"\n'}, False),
    ('a side whose rules name the whole platform including the test helpers',
     {**PLATFORM, 'high/layer.rules': 'may include: low platform\n', 'high/x.h': '#include "platform/wait_until.h"\n'},
     False),
    ('the tests of a platform part and of a side using the test helpers',
     {**PLATFORM, 'platform/ui/tests/t.cpp': '#include "platform/wait_until.h"\n',
      'high/layer.rules': 'may include: low\ntests may include: platform/testing\n',
      'high/tests/t.cpp': '#include "platform/wait_until.h"\n'}, True),
    ('a shipped library linking the test helpers',
     {**PLATFORM, 'high/CMakeLists.txt': 'add_library(high STATIC high.cpp)\n'
                                         'target_link_libraries(high PRIVATE low platform_testing)\n'}, False),
    ('a shipped program linking them through a test helper library',
     {**PLATFORM, 'high/CMakeLists.txt': 'add_library(fixture STATIC tests/fixture.cpp)\n'
                                         'target_link_libraries(fixture PUBLIC platform_testing)\n'
                                         'add_executable(tool tool.cpp)\n'
                                         'target_link_libraries(tool PRIVATE fixture)\n'}, False),
    ('test helper libraries and test programs linking them',
     {**PLATFORM, 'high/CMakeLists.txt': 'add_library(fixture STATIC tests/fixture.cpp)\n'
                                         'target_link_libraries(fixture PUBLIC platform_testing)\n'
                                         'add_executable(high_test tests/t.cpp)\n'
                                         'target_link_libraries(high_test PRIVATE fixture)\n',
      'tests/CMakeLists.txt': 'add_library(servers STATIC servers.cpp)\n'
                              'target_link_libraries(servers PUBLIC platform_testing)\n'}, True),
]



if __name__ == '__main__':
    sys.exit(tree_cases.check([CHECKER], [(what, {**BASE, **extra}, passes) for what, extra, passes in CASES]))
