# The embedded web interface: build ui/ (or take the fallback page), compress
# every file with brotli and generate the asset table source that the
# veltrin_assets library compiles.
find_program(BROTLI_TOOL brotli REQUIRED)
set(ui_dir ${CMAKE_SOURCE_DIR}/ui)
set(fallback_dir ${CMAKE_SOURCE_DIR}/tests/e2e/fixture/page)
set(ui_dist ${CMAKE_BINARY_DIR}/ui-dist)
set(ui_br ${CMAKE_BINARY_DIR}/ui-br)
set(table_cpp ${CMAKE_BINARY_DIR}/generated/asset_table.cpp)
set(npm_program "")
if(VELTRIN_BUILD_UI)
  find_program(NPM_PROGRAM npm REQUIRED)
  set(npm_program ${NPM_PROGRAM})
  file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS
       ${ui_dir}/src/* ${ui_dir}/public/*)
  file(GLOB ui_top_inputs CONFIGURE_DEPENDS
       ${ui_dir}/index.html ${ui_dir}/package.json ${ui_dir}/package-lock.json
       ${ui_dir}/*.config.* ${ui_dir}/tsconfig*.json)
  list(APPEND ui_inputs ${ui_top_inputs})
endif()
file(GLOB_RECURSE fallback_inputs CONFIGURE_DEPENDS ${fallback_dir}/*)

add_executable(asset_table_gen cmake/asset_table_gen.cpp)

set(ui_stamp ${CMAKE_BINARY_DIR}/ui-br.stamp)
add_custom_command(
  OUTPUT ${ui_stamp}
  COMMAND ${CMAKE_COMMAND}
          -DUSE_NPM=${VELTRIN_BUILD_UI} -DUI_DIR=${ui_dir} -DFALLBACK_DIR=${fallback_dir}
          -DDIST_DIR=${ui_dist} -DBR_DIR=${ui_br} -DBROTLI=${BROTLI_TOOL} -DNPM=${npm_program}
          -P ${CMAKE_SOURCE_DIR}/cmake/build_ui.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${ui_stamp}
  DEPENDS ${ui_inputs} ${fallback_inputs} ${CMAKE_SOURCE_DIR}/cmake/build_ui.cmake
  COMMENT "Building and compressing the interface"
  USES_TERMINAL
  VERBATIM)

add_custom_command(
  OUTPUT ${table_cpp}
  COMMAND asset_table_gen ${ui_br} ${table_cpp}
  DEPENDS ${ui_stamp} asset_table_gen
  COMMENT "Generating the embedded asset table"
  VERBATIM)

add_library(veltrin_assets STATIC ${table_cpp})
# Only the header is needed here; whoever links the table links veltrin_core.
target_include_directories(veltrin_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
