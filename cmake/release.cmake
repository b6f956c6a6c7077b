# The version check, the release builds' debug information and the Windows
# version resources. Included before the subdirectories: the resource
# compiler must be enabled at the top.

# PROJECT_VERSION is the one version. The public header carries it as
# literal macros, so that it reads as documentation for a C host and works
# straight from the source tree; configuring stops when the two differ.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/tolvex.h tolvex_version_lines
     REGEX "^#define TOLVEX_VERSION_(MAJOR|MINOR|PATCH) ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/tolvex.h)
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
# (their tools read them there), and their READMEs name the packages' files
# by it: each is checked against project() here. FILE|REGEX: every match of
# REGEX in FILE, and there is at least one, has the version as its first group.
foreach(versioned IN ITEMS "python/pyproject.toml|\nversion = \"([0-9.]+)\""
                           "python/tolvex/__init__.py|\n__version__ = \"([0-9.]+)\""
                           "python/README.md|tolvex-([0-9.]+)-py3-"
                           "node/package.json|\n  \"version\": \"([0-9.]+)\""
                           # npm's lock file: the package's own entries, not its dependencies'
                           "node/package-lock.json|\n  \"version\": \"([0-9.]+)\""
                           "node/package-lock.json|\n    \"\": {\n      \"name\": \"tolvex\",\n      \"version\": \"([0-9.]+)\""
                           "node/README.md|tolvex-([0-9.]+)\\.tgz")
  string(REPLACE "|" ";" versioned "${versioned}")
  list(GET versioned 0 versioned_file)
  list(GET versioned 1 versioned_pattern)
  file(READ ${PROJECT_SOURCE_DIR}/${versioned_file} versioned_text)
  # A build after an edit of the file configures, and so checks, again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${versioned_file})
  string(REGEX MATCHALL "${versioned_pattern}" versioned_matches "${versioned_text}")
  set(versioned_values "")
  foreach(versioned_match IN LISTS versioned_matches)
    string(REGEX MATCH "${versioned_pattern}" versioned_match "${versioned_match}")
    list(APPEND versioned_values "${CMAKE_MATCH_1}")
  endforeach()
  list(REMOVE_DUPLICATES versioned_values)
  if(NOT versioned_values)
    message(FATAL_ERROR "${versioned_file} has no version where cmake/release.cmake looks "
                        "(${versioned_pattern}): mend the file, or the check beside this message")
  elseif(NOT versioned_values STREQUAL PROJECT_VERSION)
    list(JOIN versioned_values "', '" versioned_values)
    message(FATAL_ERROR "${versioned_file} has version '${versioned_values}', the project() "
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
