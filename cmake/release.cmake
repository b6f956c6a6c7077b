# The version check, the release builds' split debug information and the
# Windows version resources. Included before the subdirectories, so that
# their CMakeLists.txt can call tolvex_split_debug().

# PROJECT_VERSION is the one version. The public header carries it as
# literal macros, so that it reads as documentation for a C host and works
# straight from the source tree; configuring stops when the two differ.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/tolvex.h tolvex_version_lines
     REGEX "^#define TOLVEX_VERSION_(MAJOR|MINOR|PATCH) ")
set(tolvex_header_version "")
foreach(part MAJOR MINOR PATCH)
  set(number "?")
  foreach(line IN LISTS tolvex_version_lines)
    if(line MATCHES "^#define TOLVEX_VERSION_${part} +([0-9]+)")
      set(number ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(APPEND tolvex_header_version ${number})
endforeach()
list(JOIN tolvex_header_version "." tolvex_header_version)
if(NOT tolvex_header_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/tolvex.h has TOLVEX_VERSION_* ${tolvex_header_version}, "
                      "the project() version in CMakeLists.txt is ${PROJECT_VERSION}: "
                      "change both together")
endif()
# What tolvex_version() returns, for the tests: 0x20000 for 2.0.0.
math(EXPR TOLVEX_VERSION_NUMBER
     "(${PROJECT_VERSION_MAJOR} << 16) | (${PROJECT_VERSION_MINOR} << 8) | ${PROJECT_VERSION_PATCH}"
     OUTPUT_FORMAT HEXADECIMAL)

# Release builds (the *-release presets): compiled with debug information,
# which each installed binary then gives up to NAME.debug beside it (with a
# debug link, so gdb finds it there). Install the .debug files with
# `cmake --install DIR --component debug`; the packages leave them out.
option(TOLVEX_SPLIT_DEBUG "Move the debug information of installed binaries into NAME.debug files" OFF)
if(TOLVEX_SPLIT_DEBUG)
  target_compile_options(tolvex_options INTERFACE -g)
endif()

# tolvex_split_debug(TARGET): called where TARGET is defined (a POST_BUILD
# step must be added in its own directory), for every binary that is
# installed. Does nothing unless TOLVEX_SPLIT_DEBUG is on.
function(tolvex_split_debug target)
  set_property(TARGET ${target} PROPERTY TOLVEX_SPLIT_DEBUG_ADDED ON)
  if(NOT TOLVEX_SPLIT_DEBUG)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# tolvex_version_resource(TARGET DESCRIPTION): on Windows, a VERSIONINFO
# resource (file and product version from PROJECT_VERSION, the description,
# the file name) in TARGET's binary. May be called from any directory.
if(WIN32)
  enable_language(RC)
endif()
function(tolvex_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(rc_filetype VFT_DLL)
    set(rc_filename ${name}.dll)
  else()
    set(rc_filetype VFT_APP)
    set(rc_filename ${name}.exe)
  endif()
  set(rc_description "${description}")
  set(rc_name ${name})
  set(rc ${PROJECT_BINARY_DIR}/version-resources/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
