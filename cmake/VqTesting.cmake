# vq_add_gtest(<name> [ONE_PROCESS] SOURCES ... LIBS ...): one GoogleTest
# executable, its cases registered with CTest one by one. With ONE_PROCESS
# (the programs that start servers: Dovecot, a web host) the program is one
# CTest test that runs all its cases in one process, so each server starts
# once per program and not once per case; the cases are found by the program
# itself, and a failure names its case in the output ("[  FAILED  ]").
# Leaks that the display libraries keep for the process's life are
# suppressed by tools/lsan.supp (platform/testing/options/sanitizer_options.cpp).
if(VQ_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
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

# In the checked build, code that only drives the tests compiles with -Og:
# it is most of the build's time, and the code under test keeps its own
# optimisation.
function(vq_test_code target)
  if(VQ_SANITIZE)
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

function(vq_add_gtest name)
  if(NOT VQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ONE_PROCESS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${VQ_SOURCE_ROOT}/platform/testing/options/sanitizer_options.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} platform_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VQ_LSAN_OPTIONS="${VQ_LSAN_OPTIONS}")
  vq_test_code(${name})
  # A side's tests reach its private headers and test helpers from the roots
  # its list file names; the libraries themselves export only their own
  # include folders.
  if(VQ_TEST_INCLUDE_ROOTS)
    target_include_directories(${name} PRIVATE ${VQ_TEST_INCLUDE_ROOTS})
  endif()
  set(env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(T_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()
