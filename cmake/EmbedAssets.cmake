# The front end's build output, compiled into mavelin_core as the asset table.
#
# Included from backend/CMakeLists.txt after mavelin_core exists, it adds two build steps:
#   1. the front end (npm ci when the lock file changed, then npm run build) into
#      frontend/build, rerun when a source of the front end changes;
#   2. the table: every file of frontend/build compressed with brotli, with its SHA-256,
#      its MIME type and the hashes of the page's inline scripts, written as a source file
#      that pulls the compressed bytes in with .incbin.
# Both steps run this same file in script mode (cmake -P) with MAVELIN_EMBED_STEP set.

if(NOT DEFINED MAVELIN_EMBED_STEP)
  set(_fe_dir ${PROJECT_SOURCE_DIR}/frontend)
  set(_out_dir ${CMAKE_CURRENT_BINARY_DIR}/assets)
  find_program(MAVELIN_NPM npm)
  find_program(MAVELIN_BROTLI brotli)
  if(NOT MAVELIN_BROTLI)
    message(FATAL_ERROR "The brotli program is needed to embed the front end; run scripts/setup "
                        "(Debian package brotli).")
  endif()
  if(NOT MAVELIN_NPM AND NOT EXISTS ${_fe_dir}/build/index.html)
    message(FATAL_ERROR "npm is needed to build the front end (frontend/build is missing); run "
                        "scripts/setup, or build it elsewhere with: cd frontend && npm ci && npm run build")
  endif()

  # tools/ makes the fonts folder (from the font packages and fonts/) and the licence list during the build.
  file(GLOB_RECURSE _fe_inputs CONFIGURE_DEPENDS ${_fe_dir}/src/* ${_fe_dir}/static/* ${_fe_dir}/tools/* ${_fe_dir}/fonts/*)
  list(FILTER _fe_inputs EXCLUDE REGEX "\\.test\\.[jt]s$")
  foreach(f package.json package-lock.json svelte.config.js vite.config.ts tsconfig.json)
    if(EXISTS ${_fe_dir}/${f})
      list(APPEND _fe_inputs ${_fe_dir}/${f})
    endif()
  endforeach()

  add_custom_command(
    OUTPUT ${_out_dir}/frontend.stamp
    COMMAND ${CMAKE_COMMAND} -DMAVELIN_EMBED_STEP=frontend -DFRONTEND_DIR=${_fe_dir}
            -DNPM=${MAVELIN_NPM} -DSTAMP=${_out_dir}/frontend.stamp -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${_fe_inputs} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Building the front end (frontend/build)"
    VERBATIM)
  add_custom_command(
    OUTPUT ${_out_dir}/asset_data.cpp
    COMMAND ${CMAKE_COMMAND} -DMAVELIN_EMBED_STEP=table -DFRONTEND_DIR=${_fe_dir} -DBUILD_DIR=${_fe_dir}/build
            -DOUT_DIR=${_out_dir} -DBROTLI=${MAVELIN_BROTLI} -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${_out_dir}/frontend.stamp ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Embedding the front end into the asset table"
    VERBATIM)
  target_sources(mavelin_core PRIVATE ${_out_dir}/asset_data.cpp)
  return()
endif()

# ---------------------------------------------------------------- script mode: front end

cmake_minimum_required(VERSION 3.25)

if(MAVELIN_EMBED_STEP STREQUAL "frontend")
  # Two build folders of one checkout must not build the front end at the same time.
  file(LOCK ${FRONTEND_DIR}/.build.lock GUARD PROCESS TIMEOUT 900)
  if(NOT NPM)
    if(EXISTS ${FRONTEND_DIR}/build/index.html)
      message(WARNING "npm not found: embedding the existing frontend/build as it is")
      file(TOUCH ${STAMP})
      return()
    endif()
    message(FATAL_ERROR "npm is needed to build the front end (frontend/build is missing)")
  endif()

  set(_lock ${FRONTEND_DIR}/package-lock.json)
  set(_installed ${FRONTEND_DIR}/node_modules/.mavelin-lock)
  set(_need_ci TRUE)
  if(EXISTS ${_installed})
    file(SHA256 ${_lock} _a)
    file(SHA256 ${_installed} _b)
    if(_a STREQUAL _b)
      set(_need_ci FALSE)
    endif()
  endif()
  if(_need_ci)
    message(STATUS "npm ci in ${FRONTEND_DIR}")
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${FRONTEND_DIR}
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _log ERROR_VARIABLE _log)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${FRONTEND_DIR} (is the npm registry reachable?):\n${_log}")
    endif()
    file(COPY_FILE ${_lock} ${_installed})
  endif()

  execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${FRONTEND_DIR}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _log ERROR_VARIABLE _log)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${FRONTEND_DIR}/build/index.html)
    message(FATAL_ERROR "The front-end build failed (npm run build in ${FRONTEND_DIR}):\n${_log}")
  endif()
  file(TOUCH ${STAMP})
  return()
endif()

# ---------------------------------------------------------------- script mode: table

if(NOT MAVELIN_EMBED_STEP STREQUAL "table")
  message(FATAL_ERROR "unknown MAVELIN_EMBED_STEP '${MAVELIN_EMBED_STEP}'")
endif()

# The front end's lock again: another build folder's front-end step empties and refills
# frontend/build, and a table read meanwhile would take the page from one build and its
# scripts from the other, and the page would not start.
file(LOCK ${FRONTEND_DIR}/.build.lock GUARD PROCESS TIMEOUT 900)

if(NOT EXISTS ${BUILD_DIR}/index.html)
  message(FATAL_ERROR "${BUILD_DIR}/index.html is missing: the front end was not built")
endif()

function(_mime_of rel out)
  string(TOLOWER "${rel}" l)
  if(l MATCHES "\\.html$")
    set(m "text/html")
  elseif(l MATCHES "\\.m?js$")
    set(m "text/javascript")
  elseif(l MATCHES "\\.css$")
    set(m "text/css")
  elseif(l MATCHES "\\.json$")
    set(m "application/json")
  elseif(l MATCHES "\\.png$")
    set(m "image/png")
  elseif(l MATCHES "\\.svg$")
    set(m "image/svg+xml")
  elseif(l MATCHES "\\.woff2$")
    set(m "font/woff2")
  elseif(l MATCHES "\\.woff$")
    set(m "font/woff")
  elseif(l MATCHES "\\.(jpg|jpeg)$")
    set(m "image/jpeg")
  elseif(l MATCHES "\\.ico$")
    set(m "image/x-icon")
  elseif(l MATCHES "\\.txt$")
    set(m "text/plain")
  else()
    set(m "application/octet-stream")
  endif()
  set(${out} "${m}" PARENT_SCOPE)
endfunction()

# C++ string literal of arbitrary text (paths may hold quotes or backslashes).
function(_cxx_quote text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# The hex SHA-256 of the text of every inline <script> element (one without src) of an
# HTML file, in document order.
function(_inline_script_hashes file out)
  file(READ ${file} html)
  set(hashes "")
  while(TRUE)
    string(FIND "${html}" "<script" open)
    if(open EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${html}" ${open} -1 html)
    string(FIND "${html}" ">" tag_end)
    if(tag_end EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${html}" 0 ${tag_end} tag)
    math(EXPR body_start "${tag_end} + 1")
    string(SUBSTRING "${html}" ${body_start} -1 html)
    string(FIND "${html}" "</script" close)
    if(close EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${html}" 0 ${close} body)
    string(SUBSTRING "${html}" ${close} -1 html)
    if(NOT tag MATCHES "[ \t\r\n]src[ \t\r\n]*=")
      string(SHA256 h "${body}")
      list(APPEND hashes ${h})
    endif()
  endwhile()
  set(${out} "${hashes}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _files RELATIVE ${BUILD_DIR} ${BUILD_DIR}/*)
list(SORT _files)
file(REMOVE_RECURSE ${OUT_DIR}/blobs)
file(MAKE_DIRECTORY ${OUT_DIR}/blobs)

set(_asm "")
set(_decls "")
set(_rows "")
set(_inline "")
set(_i 0)
foreach(rel IN LISTS _files)
  set(src ${BUILD_DIR}/${rel})
  set(blob ${OUT_DIR}/blobs/${_i}.br)
  execute_process(COMMAND ${BROTLI} -q 11 -f -n -o ${blob} ${src} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${src}: ${err}")
  endif()
  file(SIZE ${blob} stored)
  file(SHA256 ${src} sha)
  _mime_of("${rel}" mime)
  _cxx_quote("/${rel}" key)
  string(REPLACE "\\" "\\\\\\\\" blob_asm "${blob}")
  string(REPLACE "\"" "\\\\\\\"" blob_asm "${blob_asm}")

  string(APPEND _asm "    \"mavelin_asset_${_i}:\\n\"\n    \"    .incbin \\\"${blob_asm}\\\"\\n\"\n")
  string(APPEND _decls "extern \"C\" __attribute__((visibility(\"hidden\"))) const char mavelin_asset_${_i}[];\n")
  string(APPEND _rows "    {${key}, \"${mime}\", {mavelin_asset_${_i}, ${stored}}, \"br\", \"${sha}\"},  // ${sha}\n")
  if(mime STREQUAL "text/html")
    _inline_script_hashes(${src} hs)
    foreach(h IN LISTS hs)
      string(APPEND _inline "    {${key}, \"${h}\"},\n")
    endforeach()
  endif()
  math(EXPR _i "${_i} + 1")
endforeach()

if(_inline STREQUAL "")
  set(_inline_def "std::span<const InlineScript> inline_scripts() noexcept { return {}; }")
else()
  set(_inline_def "namespace {\nconst InlineScript kInline[] = {\n${_inline}};\n}  // namespace\n\nstd::span<const InlineScript> inline_scripts() noexcept { return kInline; }")
endif()

# The sha256 of each file appears in the text, so a changed file changes this source and
# no compiler cache can hand back an object with stale .incbin contents.
set(_cpp "// Generated by cmake/EmbedAssets.cmake from the front end's build output. Do not edit.
#include \"assets/asset_data.hpp\"

__asm__(
    \"    .pushsection .rodata.mavelin_assets,\\\"a\\\",@progbits\\n\"
${_asm}    \"    .popsection\\n\");

${_decls}
namespace mavelin::assets::generated {
namespace {
const Asset kTable[] = {
${_rows}};
}  // namespace

std::span<const Asset> table() noexcept { return kTable; }

${_inline_def}

}  // namespace mavelin::assets::generated
")

file(WRITE ${OUT_DIR}/asset_data.cpp.new "${_cpp}")
file(COPY_FILE ${OUT_DIR}/asset_data.cpp.new ${OUT_DIR}/asset_data.cpp ONLY_IF_DIFFERENT)
file(REMOVE ${OUT_DIR}/asset_data.cpp.new)
