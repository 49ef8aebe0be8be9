# Writes the commit count and short revision of a source tree into a header, run at every
# build so that a build after a commit shows the new revision. The header is rewritten only
# when its text changes, so an unchanged revision recompiles nothing. A tree that is not a git
# checkout (a tarball) gets the fallback 0 and 0000000; a clone's .git is a directory, a
# worktree's a file, and either counts.
# Usage: cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> [-DGIT_EXECUTABLE=<git>] -P QuarnGitVersion.cmake
cmake_minimum_required(VERSION 3.25)

set(count 0)
set(revision 0000000)
if(NOT GIT_EXECUTABLE OR NOT EXISTS "${GIT_EXECUTABLE}")
  find_program(GIT_EXECUTABLE git)
endif()
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _count_rc ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rev_rc ERROR_QUIET)
  if(_count_rc EQUAL 0 AND _count MATCHES "^[0-9]+$" AND _rev_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
    set(count ${_count})
    string(SUBSTRING "${_rev}" 0 7 revision)
  endif()
endif()

set(text "#ifndef QuarnGitRevision_h
#define QuarnGitRevision_h

#define QUARN_GIT_COUNT \"${count}\"
#define QUARN_GIT_REVISION \"${revision}\"

#endif
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
