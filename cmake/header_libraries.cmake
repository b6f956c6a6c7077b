# Header-only libraries from the distribution for the tools around the
# library (never for the library itself): nlohmann-json and CLI11
# (Debian: nlohmann-json3-dev, libcli11-dev). Targets tolvex_json and
# tolvex_cli11 carry their include folder.
#
# The MinGW cross compilers do not search /usr/include, and adding it would
# pull in glibc's headers: the Windows builds get a folder of the build tree
# that holds links to just these libraries' folders.
find_path(TOLVEX_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
find_path(TOLVEX_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT TOLVEX_JSON_INCLUDE OR NOT TOLVEX_CLI11_INCLUDE)
  message(FATAL_ERROR "nlohmann-json and CLI11 headers are needed for the tools: "
                      "apt-get install nlohmann-json3-dev libcli11-dev")
endif()

add_library(tolvex_json INTERFACE)
add_library(tolvex_cli11 INTERFACE)
if(WIN32)
  set(staged ${CMAKE_BINARY_DIR}/header-libraries)
  file(MAKE_DIRECTORY ${staged})
  foreach(dir nlohmann/json.hpp=${TOLVEX_JSON_INCLUDE} CLI/CLI.hpp=${TOLVEX_CLI11_INCLUDE})
    string(REGEX MATCH "^([^/]+)/[^=]+=(.*)$" _ "${dir}")
    if(NOT EXISTS ${staged}/${CMAKE_MATCH_1})
      file(CREATE_LINK ${CMAKE_MATCH_2}/${CMAKE_MATCH_1} ${staged}/${CMAKE_MATCH_1} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(tolvex_json SYSTEM INTERFACE ${staged})
  target_include_directories(tolvex_cli11 SYSTEM INTERFACE ${staged})
elseif(NOT TOLVEX_JSON_INCLUDE STREQUAL "/usr/include")
  target_include_directories(tolvex_json SYSTEM INTERFACE ${TOLVEX_JSON_INCLUDE})
  target_include_directories(tolvex_cli11 SYSTEM INTERFACE ${TOLVEX_CLI11_INCLUDE})
endif()
