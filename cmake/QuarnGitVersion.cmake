# The release text carries the commit count and revision of the source tree, read at
# configure time; a tree that is not a git checkout (a tarball) gets a fixed fallback.
if(PROJECT_VERSION_TWEAK MATCHES "^[0-9]+$")
  set(QUARN_VERSION_TWEAK ${PROJECT_VERSION_TWEAK})
else()
  set(QUARN_VERSION_TWEAK 0)
endif()

set(QUARN_GIT_COUNT 0)
set(QUARN_GIT_REVISION 0000000)
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _count_rc ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rev_rc ERROR_QUIET)
  if(_count_rc EQUAL 0 AND _count MATCHES "^[0-9]+$")
    set(QUARN_GIT_COUNT ${_count})
  endif()
  if(_rev_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_rev}" 0 7 QUARN_GIT_REVISION)
  endif()
endif()
