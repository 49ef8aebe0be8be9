# Runs the configure-time version module on a given tree and checks what it read.
# -DTREE=<dir> -DEXPECT=fallback|git
set(PROJECT_SOURCE_DIR "${TREE}")
include("${MODULE}")
if(EXPECT STREQUAL "fallback")
  if(NOT QUARN_GIT_COUNT STREQUAL "0" OR NOT QUARN_GIT_REVISION STREQUAL "0000000")
    message(FATAL_ERROR "a tree without git gave ${QUARN_GIT_COUNT} ${QUARN_GIT_REVISION}")
  endif()
else()
  if(NOT QUARN_GIT_COUNT MATCHES "^[1-9][0-9]*$" OR NOT QUARN_GIT_REVISION MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    message(FATAL_ERROR "a git checkout gave ${QUARN_GIT_COUNT} ${QUARN_GIT_REVISION}")
  endif()
endif()
message(STATUS "count ${QUARN_GIT_COUNT} revision ${QUARN_GIT_REVISION}")
