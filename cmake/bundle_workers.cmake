# Script mode (cmake -P): bundles the Node.js pieces of workers/ and
# compresses them for the embedded file table.
#
#   -DWORKERS_DIR=...  the workers npm project (package.json, lock, sources)
#   -DPROJECT_DIR=...  the build's own copy of that project, where npm installs
#   -DSTAGE_DIR=...    where the bundles and the browser library's archive land
#   -DBR_DIR=...       where <name>.br files are written
#   -DNPM=... -DNODE=... -DBROTLI=...  the tools
#
# The project is copied into the build folder and installed there, so a
# build writes nothing into the checkout, and two builds of one checkout
# never run npm on one node_modules at once (npm ci failed with ENOTEMPTY).
# The bundles are made from the copy, whose layout is the same in every
# build folder, so they do not depend on where they were built.
#
# npm ci runs only when the lock file differs from the one last installed,
# so an offline rebuild works once it has run. Install scripts never run:
# the bundler finds its platform binary without them.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(JOIN " " shown ${ARGN})
    message(FATAL_ERROR "failed (${rc}): ${shown}")
  endif()
endfunction()

# The files of a project folder, relative to it, without its node_modules
# (never walked: it holds tens of thousands of files) and the install stamp.
function(project_files root out)
  file(GLOB entries RELATIVE "${root}" "${root}/*")
  set(files "")
  foreach(entry ${entries})
    if(entry STREQUAL "node_modules" OR entry STREQUAL ".installed-lock")
      continue()
    endif()
    if(IS_DIRECTORY "${root}/${entry}")
      file(GLOB_RECURSE inner RELATIVE "${root}" "${root}/${entry}/*")
      list(APPEND files ${inner})
    else()
      list(APPEND files "${entry}")
    endif()
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# The copy follows the checkout: changed files are copied, files gone from
# the checkout go from the copy.
file(MAKE_DIRECTORY "${PROJECT_DIR}")
project_files("${WORKERS_DIR}" sources)
project_files("${PROJECT_DIR}" copied)
foreach(relative ${copied})
  if(NOT relative IN_LIST sources)
    file(REMOVE "${PROJECT_DIR}/${relative}")
  endif()
endforeach()
foreach(relative ${sources})
  get_filename_component(folder "${PROJECT_DIR}/${relative}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${WORKERS_DIR}/${relative}" "${PROJECT_DIR}/${relative}" ONLY_IF_DIFFERENT)
endforeach()

set(installed "${PROJECT_DIR}/.installed-lock")
file(SHA256 "${PROJECT_DIR}/package-lock.json" lock_digest)
set(installed_digest "")
if(EXISTS "${installed}" AND EXISTS "${PROJECT_DIR}/node_modules")
  file(READ "${installed}" installed_digest)
endif()
if(NOT installed_digest STREQUAL lock_digest)
  message(STATUS "workers: npm ci")
  run(${NPM} ci --ignore-scripts --no-audit --no-fund --prefix "${PROJECT_DIR}")
  file(WRITE "${installed}" "${lock_digest}")
endif()

file(MAKE_DIRECTORY "${STAGE_DIR}" "${BR_DIR}")
run(${NODE} "${PROJECT_DIR}/build.mjs" "${STAGE_DIR}")

# The browser library as one archive the program unpacks into its automation
# folder (a ZIP: the program already reads those safely); its type
# declarations are only for editors.
file(REMOVE "${STAGE_DIR}/playwright-core.tar")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf "${STAGE_DIR}/playwright-core.zip" --format=zip --mtime=1970-01-01
          -- playwright-core/package.json playwright-core/index.js playwright-core/index.mjs
          playwright-core/browsers.json playwright-core/lib playwright-core/LICENSE playwright-core/NOTICE
          playwright-core/ThirdPartyNotices.txt
  WORKING_DIRECTORY "${PROJECT_DIR}/node_modules"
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
