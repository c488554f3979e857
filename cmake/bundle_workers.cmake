# Script mode (cmake -P): bundles the Node.js pieces of workers/ and
# compresses them for the embedded file table.
#
#   -DWORKERS_DIR=...  the workers npm project (package.json, lock, sources)
#   -DSTAGE_DIR=...    where the bundles and the browser library's archive land
#   -DBR_DIR=...       where <name>.br files are written
#   -DNPM=... -DNODE=... -DBROTLI=...  the tools
#
# npm ci runs only when the lock file is newer than the installed tree, so an
# offline rebuild works once it has run. Install scripts never run: the
# bundler finds its platform binary without them.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(JOIN " " shown ${ARGN})
    message(FATAL_ERROR "failed (${rc}): ${shown}")
  endif()
endfunction()

set(marker "${WORKERS_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${marker}" OR "${WORKERS_DIR}/package-lock.json" IS_NEWER_THAN "${marker}")
  message(STATUS "workers: npm ci")
  run(${NPM} ci --ignore-scripts --no-audit --no-fund --prefix "${WORKERS_DIR}")
endif()

file(MAKE_DIRECTORY "${STAGE_DIR}" "${BR_DIR}")
run(${NODE} "${WORKERS_DIR}/build.mjs" "${STAGE_DIR}")

# The browser library as one archive the program unpacks into its automation
# folder (a ZIP: the program already reads those safely); its type
# declarations are only for editors.
file(REMOVE "${STAGE_DIR}/playwright-core.tar")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf "${STAGE_DIR}/playwright-core.zip" --format=zip --mtime=1970-01-01
          -- playwright-core/package.json playwright-core/index.js playwright-core/index.mjs
          playwright-core/browsers.json playwright-core/lib playwright-core/LICENSE playwright-core/NOTICE
          playwright-core/ThirdPartyNotices.txt
  WORKING_DIRECTORY "${WORKERS_DIR}/node_modules"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packing playwright-core failed (${rc})")
endif()

# Brotli at its best setting is slow on the larger files, so a file whose
# contents did not change keeps its compressed copy.
file(GLOB staged RELATIVE "${STAGE_DIR}" "${STAGE_DIR}/*")
file(GLOB old_outputs "${BR_DIR}/*")
set(kept "")
foreach(name ${staged})
  set(source "${STAGE_DIR}/${name}")
  set(target "${BR_DIR}/${name}.br")
  set(digest_file "${BR_DIR}/.${name}.sha256")
  file(SHA256 "${source}" digest)
  set(previous "")
  if(EXISTS "${digest_file}" AND EXISTS "${target}")
    file(READ "${digest_file}" previous)
  endif()
  if(NOT previous STREQUAL digest)
    message(STATUS "workers: compressing ${name}")
    run(${BROTLI} --force --quality=11 "--output=${target}" "${source}")
    file(WRITE "${digest_file}" "${digest}")
  endif()
  list(APPEND kept "${target}" "${digest_file}")
endforeach()
foreach(old ${old_outputs})
  if(NOT old IN_LIST kept)
    file(REMOVE "${old}")
  endif()
endforeach()
