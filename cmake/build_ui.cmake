# Script mode (cmake -P): produces the Brotli-compressed interface files that
# the asset table is generated from.
#
#   -DUSE_NPM=ON|OFF  build ui/ with npm (ON) or take FALLBACK_DIR as it is
#   -DUI_DIR=...      the interface project
#   -DFALLBACK_DIR=...  a ready-made page used when npm is off or ui/ is absent
#   -DDIST_DIR=...    where the bundle is built
#   -DBR_DIR=...      where <path>.br files are written (replaced every run)
#   -DBROTLI=... -DNPM=...  the tools
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(JOIN " " shown ${ARGN})
    message(FATAL_ERROR "failed (${rc}): ${shown}")
  endif()
endfunction()

set(source_dir "${FALLBACK_DIR}")
if(USE_NPM AND EXISTS "${UI_DIR}/package.json")
  # ui/node_modules is the interface project's own (its checks and its
  # developers use it), so every build of this checkout shares it: one
  # build at a time installs and builds from it, or two configured at once
  # ran npm ci on the same folder and it failed (ENOTEMPTY). Released when
  # this script ends.
  file(LOCK "${UI_DIR}/.npm-install.lock" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE locked)
  if(NOT locked STREQUAL "0")
    message(FATAL_ERROR "ui: another build holds ${UI_DIR}/.npm-install.lock: ${locked}")
  endif()
  set(marker "${UI_DIR}/node_modules/.package-lock.json")
  if(NOT EXISTS "${marker}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${marker}")
    message(STATUS "ui: npm ci")
    run(${NPM} ci --no-audit --no-fund --prefix "${UI_DIR}")
  endif()
  message(STATUS "ui: npm run build")
  execute_process(COMMAND ${NPM} run build -- --outDir "${DIST_DIR}" --emptyOutDir
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the interface build failed (${rc})")
  endif()
  set(source_dir "${DIST_DIR}")
elseif(USE_NPM)
  message(STATUS "ui: no ui/package.json yet; embedding the fallback page")
endif()

file(REMOVE_RECURSE "${BR_DIR}")
file(GLOB_RECURSE files RELATIVE "${source_dir}" "${source_dir}/*")
if(NOT files)
  message(FATAL_ERROR "no interface files in ${source_dir}")
endif()
foreach(relative ${files})
  get_filename_component(folder "${BR_DIR}/${relative}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  run(${BROTLI} --force --quality=11 "--output=${BR_DIR}/${relative}.br" "${source_dir}/${relative}")
endforeach()
