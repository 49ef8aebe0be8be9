# Runs the build-time version step on scratch trees and checks the header it writes.
# -DSTEP=<the step's script> -DWORK=<scratch dir> -DGIT=<git> -DCASE=FallbackOutsideACheckout|FollowsCommits
# -DCASE=ProgramNamesTheCheckoutsHead -DPROGRAM=<built program> -DTREE=<its checkout>: its --version names the checkout's HEAD.

cmake_minimum_required(VERSION 3.25)

function(run_git dir)
  execute_process(COMMAND "${GIT}" -c user.name=Quarn -c user.email=quarn@localhost -c commit.gpgsign=false ${ARGN}
    WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} in ${dir}: ${err}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

function(generate tree)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -DOUTPUT=${WORK}/QuarnGitRevision.h
    -DGIT_EXECUTABLE=${GIT} -P "${STEP}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the version step failed on ${tree}: ${err}")
  endif()
endfunction()

# The header must hold exactly this count and revision.
function(expect_header what count revision)
  file(READ "${WORK}/QuarnGitRevision.h" text)
  if(NOT text MATCHES "#define QUARN_GIT_COUNT \"${count}\"\n#define QUARN_GIT_REVISION \"${revision}\"\n")
    message(FATAL_ERROR "${what}: expected ${count} ${revision}, got:\n${text}")
  endif()
endfunction()

function(head_of dir)
  run_git("${dir}" rev-parse --short=7 HEAD)
  set(head "${git_out}" PARENT_SCOPE)
endfunction()

# Marks the header with an old time stamp, to see whether the next step rewrites it.
function(age_header)
  execute_process(COMMAND touch -d @946684800 "${WORK}/QuarnGitRevision.h" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot set the header's time stamp")
  endif()
endfunction()

function(expect_rewritten what rewritten)
  file(TIMESTAMP "${WORK}/QuarnGitRevision.h" stamp "%s" UTC)
  if(rewritten AND stamp STREQUAL "946684800")
    message(FATAL_ERROR "${what}: the header was not rewritten")
  elseif(NOT rewritten AND NOT stamp STREQUAL "946684800")
    message(FATAL_ERROR "${what}: the header was rewritten with the same text")
  endif()
endfunction()

if(CASE STREQUAL "ProgramNamesTheCheckoutsHead")
  execute_process(COMMAND "${PROGRAM}" --version OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  run_git("${TREE}" rev-list --count HEAD)
  set(count "${git_out}")
  head_of("${TREE}")
  if(NOT rc EQUAL 0 OR NOT text MATCHES "^Quarn Version: [0-9]+\\.[0-9]+\\.[0-9]+\\.post${count}-g${head}\n")
    message(FATAL_ERROR "${PROGRAM} --version does not name the checkout's ${count} ${head}:\n${text}")
  endif()
  return()
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/clone/unpacked")
if(CASE STREQUAL "FallbackOutsideACheckout")
  # A tree without .git of its own, even inside a checkout, is a tarball's.
  run_git("${WORK}/clone" init -q)
  run_git("${WORK}/clone" commit -q --allow-empty -m one)
  generate("${WORK}/clone/unpacked")
  expect_header("outside a checkout" 0 0000000)
  return()
endif()

run_git("${WORK}/clone" init -q)
run_git("${WORK}/clone" commit -q --allow-empty -m one)
generate("${WORK}/clone")
head_of("${WORK}/clone")
expect_header("first commit" 1 "${head}")

age_header()
generate("${WORK}/clone")
expect_rewritten("no new commit" FALSE)
expect_header("no new commit" 1 "${head}")

run_git("${WORK}/clone" commit -q --allow-empty -m two)
generate("${WORK}/clone")
head_of("${WORK}/clone")
expect_rewritten("a new commit" TRUE)
expect_header("a new commit" 2 "${head}")

# A worktree: its .git is a file naming the clone's repository.
run_git("${WORK}/clone" worktree add -q -b side "${WORK}/worktree")
if(IS_DIRECTORY "${WORK}/worktree/.git" OR NOT EXISTS "${WORK}/worktree/.git")
  message(FATAL_ERROR "the worktree's .git is not a file")
endif()
run_git("${WORK}/worktree" commit -q --allow-empty -m three)
generate("${WORK}/worktree")
head_of("${WORK}/worktree")
expect_header("a worktree's commit" 3 "${head}")
