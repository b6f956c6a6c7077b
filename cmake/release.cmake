# The version check, the release builds' debug information and the Windows
# version resources. Included before the subdirectories: the resource
# compiler must be enabled at the top.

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
# The bindings carry the same version, typed in their ecosystems' own files
# (their tools read them there): each is checked against project() here.
foreach(versioned IN ITEMS "python/pyproject.toml|^version = \"([0-9.]+)\""
                           "python/tolvex/__init__.py|^__version__ = \"([0-9.]+)\""
                           "node/package.json|^  \"version\": \"([0-9.]+)\"")
  string(REPLACE "|" ";" versioned "${versioned}")
  list(GET versioned 0 versioned_file)
  list(GET versioned 1 versioned_pattern)
  file(STRINGS ${PROJECT_SOURCE_DIR}/${versioned_file} versioned_line REGEX "${versioned_pattern}")
  string(REGEX MATCH "${versioned_pattern}" versioned_value "${versioned_line}")
  set(versioned_value "${CMAKE_MATCH_1}")
  if(NOT versioned_value STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${versioned_file} has version '${versioned_value}', the project() "
                        "version in CMakeLists.txt is ${PROJECT_VERSION}: change both together")
  endif()
endforeach()

# What tolvex_version() returns, for the tests: 0x20000 for 2.0.0.
math(EXPR TOLVEX_VERSION_NUMBER
     "(${PROJECT_VERSION_MAJOR} << 16) | (${PROJECT_VERSION_MINOR} << 8) | ${PROJECT_VERSION_PATCH}"
     OUTPUT_FORMAT HEXADECIMAL)

# Release builds (the *-release presets) compile with debug information;
# installing moves it out of each installed binary (cmake/install.cmake).
option(TOLVEX_SPLIT_DEBUG "Install binaries stripped, their debug information in NAME.debug files" OFF)
if(TOLVEX_SPLIT_DEBUG)
  target_compile_options(tolvex_options INTERFACE -g)
endif()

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
