# The Node.js pieces compiled into the core: the channel workers, the deck
# scripts and the browser library. workers/ is an npm project whose lock file
# pins every package; bundle_workers.cmake copies it into the build folder,
# installs it there (only when the lock changed), bundles each piece into one
# self-contained file and compresses it, and the asset table generator turns
# the compressed files into the table behind app/embedded_files.h.
find_program(NPM_PROGRAM npm REQUIRED)
find_program(NODE_PROGRAM node REQUIRED)
find_program(BROTLI_TOOL brotli REQUIRED)

set(workers_dir ${CMAKE_SOURCE_DIR}/workers)
set(workers_project ${CMAKE_BINARY_DIR}/workers-project)
set(workers_stage ${CMAKE_BINARY_DIR}/workers-bundle)
set(workers_br ${CMAKE_BINARY_DIR}/workers-br)
set(workers_stamp ${CMAKE_BINARY_DIR}/workers-br.stamp)
set(workers_table_cpp ${CMAKE_BINARY_DIR}/generated/embedded_files_table.cpp)

file(GLOB_RECURSE workers_inputs CONFIGURE_DEPENDS
     ${workers_dir}/*.mjs ${workers_dir}/*.cjs ${workers_dir}/*.py ${workers_dir}/package.json
     ${workers_dir}/package-lock.json)
list(FILTER workers_inputs EXCLUDE REGEX "/node_modules/")

add_custom_command(
  OUTPUT ${workers_stamp}
  COMMAND ${CMAKE_COMMAND}
          -DWORKERS_DIR=${workers_dir} -DPROJECT_DIR=${workers_project} -DSTAGE_DIR=${workers_stage}
          -DBR_DIR=${workers_br}
          -DNPM=${NPM_PROGRAM} -DNODE=${NODE_PROGRAM} -DBROTLI=${BROTLI_TOOL}
          -P ${CMAKE_SOURCE_DIR}/cmake/bundle_workers.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${workers_stamp}
  DEPENDS ${workers_inputs} ${CMAKE_SOURCE_DIR}/cmake/bundle_workers.cmake
  COMMENT "Bundling the worker scripts, deck scripts and browser library"
  USES_TERMINAL
  VERBATIM)

add_custom_command(
  OUTPUT ${workers_table_cpp}
  COMMAND asset_table_gen ${workers_br} ${workers_table_cpp} app/embedded_files.h embedded_files::table
  DEPENDS ${workers_stamp} asset_table_gen
  COMMENT "Generating the embedded worker table"
  VERBATIM)
target_sources(veltrin_core PRIVATE ${workers_table_cpp})
