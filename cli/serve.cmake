# `tolvex serve`: the local web page of the command-line tool.
#
# The page (cli/web/) is embedded into a generated source at build time, so
# the program needs no files beside it. The HTTP server is cpp-httplib, the
# version in Debian's archive (0.11.4):
#  - Linux links Debian's libcpp-httplib (its header declares, its shared
#    library implements; pkg-config cpp-httplib).
#  - The MinGW builds compile the same version as the one header that holds
#    the whole library: Debian ships that header only in its source package,
#    which scripts/stage-httplib.sh unpacks (with Debian's patches) into
#    TOLVEX_HTTPLIB_DIR; configuring runs it when the header is not there. Adding /usr/include to a Windows build would pull
#    in glibc's headers, so only that folder goes on the include path.

add_library(tolvex_httplib INTERFACE)
if(WIN32)
  set(TOLVEX_HTTPLIB_DIR "${PROJECT_SOURCE_DIR}/build/httplib" CACHE PATH
      "Folder holding the whole cpp-httplib header (scripts/stage-httplib.sh makes it)")
  # A fresh clone has no copy yet: it is fetched here, once, so that the
  # Windows presets build in one command.
  if(NOT EXISTS ${TOLVEX_HTTPLIB_DIR}/httplib.h)
    message(STATUS "Fetching cpp-httplib's whole header into ${TOLVEX_HTTPLIB_DIR}")
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/stage-httplib.sh ${TOLVEX_HTTPLIB_DIR}
                    RESULT_VARIABLE stage_result OUTPUT_VARIABLE stage_output ERROR_VARIABLE stage_output)
    if(NOT stage_result EQUAL 0 OR NOT EXISTS ${TOLVEX_HTTPLIB_DIR}/httplib.h)
      message(FATAL_ERROR "cpp-httplib's whole header is not in ${TOLVEX_HTTPLIB_DIR} and could not be "
                          "fetched from Debian's source package cpp-httplib (scripts/stage-httplib.sh needs "
                          "apt-get, dpkg-source from dpkg-dev and the Debian archive):\n${stage_output}")
    endif()
  endif()
  target_include_directories(tolvex_httplib SYSTEM INTERFACE ${TOLVEX_HTTPLIB_DIR})
  target_link_libraries(tolvex_httplib INTERFACE ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TOLVEX_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(tolvex_httplib INTERFACE PkgConfig::TOLVEX_HTTPLIB)
endif()

# The page's files, embedded: cli/web/* become serve_assets.cpp.
set(serve_web_files index.html app.js bits.js watch.js style.css)
set(serve_web_paths "")
foreach(f IN LISTS serve_web_files)
  list(APPEND serve_web_paths ${CMAKE_CURRENT_SOURCE_DIR}/web/${f})
endforeach()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/serve_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_CURRENT_BINARY_DIR}/serve_assets.cpp
          "-DFILES=${serve_web_paths}" -P ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
  DEPENDS ${serve_web_paths} ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
  COMMENT "Embedding the web page"
  VERBATIM)

# The request gate and the device actions are portable: tests link them alone.
add_library(tolvex_serve_gate STATIC serve_gate.cpp)
target_link_libraries(tolvex_serve_gate PUBLIC tolvex_options)
tolvex_headers(tolvex_serve_gate PUBLIC cli)

if(WIN32)
  set(serve_os serve_os_win32.cpp)
else()
  set(serve_os serve_os_posix.cpp)
endif()
add_library(tolvex_serve STATIC serve.cpp serve_conn.cpp serve_device.cpp serve_watch.cpp ${serve_os}
            ${CMAKE_CURRENT_BINARY_DIR}/serve_assets.cpp)
target_include_directories(tolvex_serve PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tolvex_serve PUBLIC tolvex_serve_gate tolvex_cli_ops tolvex_cli11 tolvex_wipe
                      PRIVATE tolvex_httplib Threads::Threads)
if(WIN32)
  target_link_libraries(tolvex_serve PRIVATE bcrypt shell32)
endif()
target_link_libraries(tolvex_cli PRIVATE tolvex_serve)
