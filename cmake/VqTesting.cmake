# vq_add_gtest(<name> [ONE_PROCESS|EACH_CASE] [COST n] SOURCES ... LIBS ...): one
# GoogleTest executable, registered with CTest as one test that runs all its
# cases in one process: a sanitized process costs a fifth of a second to
# start and end, and what a program starts for its cases (Dovecot, a web
# host) starts once. The cases are found by the program itself, and a
# failure names its case in the output ("[  FAILED  ]"). With
# -DVQ_TEST_EACH_CASE=ON each case is a CTest test of its own instead,
# except in the ONE_PROCESS programs, whose cases share a server; an
# EACH_CASE program's cases are always tests of their own (each needs a
# process of its own). COST
# orders the tests of a first ctest run, the highest first: about the
# program's seconds on two quiet cores where it is long (default 1), so that
# a long one never starts last.
# Leaks that the display libraries keep for the process's life are
# suppressed by tools/lsan.supp (platform/testing/options/sanitizer_options.cpp).
option(VQ_TEST_EACH_CASE "Register each GoogleTest case as a CTest test of its own" OFF)
if(VQ_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The tests' python is the system's (tools/packages.txt) before whatever comes
# first on PATH: a version manager's wrapper there costs a second or more of
# CPU at every start, and the tests start python many times.
find_program(VQ_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VQ_PYTHON3 NAMES python3)
if(VQ_PYTHON3 AND NOT Python3_EXECUTABLE)
  set(Python3_EXECUTABLE ${VQ_PYTHON3} CACHE FILEPATH "The python the tests and checks run")
endif()

# The leak checker's own reading of the dynamic thread-local blocks of
# loaded libraries can crash it at exit on this system's C library (the test
# passed, the process fails): those blocks are read as plain heap instead.
set(VQ_LSAN_OPTIONS "suppressions=${VQ_SOURCE_ROOT}/tools/lsan.supp:intercept_tls_get_addr=0")

# GCC's maybe-uninitialized analysis misreads the sanitizer-instrumented code
# of libstdc++'s <regex>: the test programs that match with it compile
# without that warning there (builds without the sanitizers keep it).
set(VQ_REGEX_TEST_OPTIONS "")
if(VQ_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VQ_REGEX_TEST_OPTIONS -Wno-maybe-uninitialized)
endif()

# In the checked build, code that only drives the tests compiles without
# optimisation: it is most of the build's time (a fifth less than with -Og),
# the tests' run hardly changes, and the code under test keeps its own.
function(vq_test_code target)
  if(VQ_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

if(VQ_TESTS)
  # The leak checker's options, compiled once and linked into every test
  # program.
  add_library(vq_test_options OBJECT ${VQ_SOURCE_ROOT}/platform/testing/options/sanitizer_options.cpp)
  target_compile_definitions(vq_test_options PRIVATE VQ_LSAN_OPTIONS="${VQ_LSAN_OPTIONS}")
  # Parsing the GoogleTest headers is most of a small test file's compile
  # time: they are compiled once, by a program made with the test programs'
  # own flags, and every test program reuses that header. The header keeps
  # the flag the mail library's users need (its macros are C++ operator
  # names), so every test program compiles with it.
  set(VQ_TEST_PCH_OPTIONS -fno-operator-names)
  add_executable(vq_gtest_headers ${VQ_SOURCE_ROOT}/platform/testing/options/gtest_headers.cpp)
  target_link_libraries(vq_gtest_headers PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(vq_gtest_headers PRIVATE ${VQ_TEST_PCH_OPTIONS})
  target_precompile_headers(vq_gtest_headers PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  vq_test_code(vq_gtest_headers)
endif()

# gold links a test program in half the time of the default linker.
find_program(VQ_LD_GOLD ld.gold)
if(VQ_LD_GOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VQ_TEST_LINK_OPTIONS -fuse-ld=gold)
endif()

# vq_add_test_objects(<name> SOURCES ... LIBS ...): test helpers that several
# test programs share, compiled once with the test programs' flags; a
# program takes them by naming <name> in its LIBS.
function(vq_add_test_objects name)
  if(NOT VQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${T_SOURCES})
  target_link_libraries(${name} PUBLIC ${T_LIBS} platform_testing GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${VQ_TEST_PCH_OPTIONS})
  vq_test_code(${name})
  if(VQ_TEST_INCLUDE_ROOTS)
    target_include_directories(${name} PRIVATE ${VQ_TEST_INCLUDE_ROOTS})
  endif()
endfunction()

function(vq_add_gtest name)
  if(NOT VQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ONE_PROCESS;EACH_CASE" "COST" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vq_test_options platform_testing GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM vq_gtest_headers)
  target_compile_options(${name} PRIVATE ${VQ_TEST_PCH_OPTIONS})
  target_link_options(${name} PRIVATE ${VQ_TEST_LINK_OPTIONS})
  target_compile_definitions(${name} PRIVATE VQ_LSAN_OPTIONS="${VQ_LSAN_OPTIONS}")
  vq_test_code(${name})
  # A side's tests reach its private headers and test helpers from the roots
  # its list file names; the libraries themselves export only their own
  # include folders.
  if(VQ_TEST_INCLUDE_ROOTS)
    target_include_directories(${name} PRIVATE ${VQ_TEST_INCLUDE_ROOTS})
  endif()
  set(env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(NOT T_COST)
    set(T_COST 1)
  endif()
  # A long program's cases share its time limit: eight times its quiet
  # time, so that two cores starved by four programs at once still finish.
  math(EXPR limit "${T_COST} * 8")
  if(limit LESS 300)
    set(limit 300)
  endif()
  if(T_ONE_PROCESS OR NOT (VQ_TEST_EACH_CASE OR T_EACH_CASE))
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" COST ${T_COST} TIMEOUT ${limit})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${env}" COST ${T_COST} TIMEOUT ${limit})
  endif()
endfunction()
