# The installed UW c-client library (Debian libc-client2007e-dev) as one
# imported target: its headers use C++ operator names (and, or, not) as
# macros, so every consumer compiles with -fno-operator-names. Global, like
# its include guard, so that every directory sees the target.
include_guard(GLOBAL)
find_library(CCLIENT_LIBRARY NAMES c-client REQUIRED)
find_path(CCLIENT_INCLUDE_DIR c-client/c-client.h REQUIRED)
add_library(CClient::CClient UNKNOWN IMPORTED GLOBAL)
set_target_properties(CClient::CClient PROPERTIES
  IMPORTED_LOCATION ${CCLIENT_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${CCLIENT_INCLUDE_DIR}
  INTERFACE_COMPILE_OPTIONS -fno-operator-names)
