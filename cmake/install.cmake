# What `cmake --install` puts where, the pkg-config and CMake package files,
# the SONAME and the Windows version resources, and the packages CPack makes
# from the installed tree: a .deb (Linux) and a .zip (each Windows build).
# Included after every target exists.
#
# Layout (PREFIX is the install prefix; LIBDIR is lib, or lib/<triplet>
# when the prefix is /usr on Debian):
#   include/tolvex.h, include/tolvex_link.h (which tolvex.h includes)
#   LIBDIR/libtolvex.so.2.1.0, libtolvex.so.2, libtolvex.so   (Linux)
#   bin/tolvex.dll, LIBDIR/libtolvex.dll.a, LIBDIR/tolvex.def  (Windows)
#   include/tolvex_card.h and the card library beside the driver, named
#   the same way: libtolvex_card.so.2 (Linux), tolvex_card.dll (Windows)
#   bin/tolvex, bin/tolvex-emu, bin/tolvex-emu-uhid            (the programs
#                                                   that the build makes)
#   LIBDIR/pkgconfig/tolvex.pc, tolvex_card.pc, LIBDIR/cmake/Tolvex/
#                                                   (relocatable)
#   lib/udev/rules.d/70-tolvex.rules                           (Linux)
#   share/doc/tolvex/ (Linux) or the top folder (Windows): README.md,
#   LICENSE, CHANGELOG.md, card-image.md, examples/
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(tolvex_package_dir ${PROJECT_SOURCE_DIR}/packaging)
# Not CMAKE_INSTALL_DOCDIR: GoogleTest's build may have set that one first,
# to share/doc/Tolvex.
if(WIN32)
  set(tolvex_docdir_default .)
else()
  set(tolvex_docdir_default ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvex)
endif()
set(TOLVEX_INSTALL_DOCDIR ${tolvex_docdir_default} CACHE STRING
    "Where README.md, LICENSE, CHANGELOG.md and the examples go, relative to the prefix")
set(tolvex_docdir ${TOLVEX_INSTALL_DOCDIR})

# ------------------------------------------------------------ library ---
foreach(library tolvex tolvex_card)
  if(NOT WIN32)
    # libtolvex.so.2.1.0, SONAME libtolvex.so.2 (and libtolvex_card's
    # alike). tolvex.dll keeps its name: hosts load it by that name.
    set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION}
                                                SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  target_include_directories(${library} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                                  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The names the CMake package gives (Tolvex::tolvex, Tolvex::tolvex_card),
  # also for a project that adds this one with add_subdirectory().
  add_library(Tolvex::${library} ALIAS ${library})
endforeach()
tolvex_version_resource(tolvex "Tolvex magnetic-stripe card reader/writer driver library")
tolvex_version_resource(tolvex_card "Tolvex card semantics library: ISO fields, masking, card images")
if(TARGET read_card)
  tolvex_version_resource(read_card "Tolvex example: read a card")
endif()

install(TARGETS tolvex tolvex_card EXPORT TolvexTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
if(WIN32)
  install(FILES ${PROJECT_BINARY_DIR}/api/tolvex.def ${PROJECT_BINARY_DIR}/card/tolvex_card.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# ----------------------------------------------------------- programs ---
# The command-line tool and the emulators, those this build makes.
set(tolvex_programs "")
foreach(program tolvex_cli tolvex-emu tolvex-emu-uhid)
  if(TARGET ${program})
    list(APPEND tolvex_programs ${program})
  endif()
endforeach()
if(TARGET tolvex_cli)
  tolvex_version_resource(tolvex_cli "Tolvex command-line tool for magnetic-stripe card readers/writers")
  # Finds libtolvex.so relative to itself, in any prefix.
  file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(tolvex_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
endif()
install(TARGETS ${tolvex_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# ------------------------------------------------- split debug information ---
# Release builds (TOLVEX_SPLIT_DEBUG): the build tree keeps every binary
# whole and copies its debug information into debug/NAME.debug; installing
# strips the installed binary and gives it a debug link to NAME.debug.
# `cmake --install DIR --component debug` puts the .debug files beside the
# binaries, where gdb looks for them; the packages leave them out.
if(TOLVEX_SPLIT_DEBUG)
  set(debug_dir ${PROJECT_BINARY_DIR}/debug)
  set(debug_stamps "")
  foreach(target tolvex tolvex_card ${tolvex_programs})
    if(target MATCHES "^tolvex(_card)?$" AND NOT WIN32)
      set(destination ${CMAKE_INSTALL_LIBDIR})
    else()
      set(destination ${CMAKE_INSTALL_BINDIR})
    endif()
    set(debug_file ${debug_dir}/$<TARGET_FILE_NAME:${target}>.debug)
    add_custom_command(OUTPUT ${debug_dir}/${target}.stamp
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
      COMMAND ${CMAKE_COMMAND} -E touch ${debug_dir}/${target}.stamp
      DEPENDS ${target}
      VERBATIM)
    list(APPEND debug_stamps ${debug_dir}/${target}.stamp)
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
    install(CODE "
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug --strip-unneeded
                              \"--add-gnu-debuglink=${debug_file}\" \"${installed}\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"objcopy could not strip ${installed}\")
      endif()")
    install(FILES ${debug_file} DESTINATION ${destination} COMPONENT debug EXCLUDE_FROM_ALL)
  endforeach()
  file(MAKE_DIRECTORY ${debug_dir})
  add_custom_target(tolvex_debug_files ALL DEPENDS ${debug_stamps})
endif()

# ------------------------------------------------ udev rule, documents ---
if(NOT WIN32)
  set(TOLVEX_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
      "Where the udev rule goes, relative to the prefix (udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d)")
  install(FILES ${tolvex_package_dir}/70-tolvex.rules DESTINATION ${TOLVEX_UDEV_RULES_DIR})
endif()
set(tolvex_docs ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
                ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/card-image.md)
  list(APPEND tolvex_docs ${PROJECT_SOURCE_DIR}/docs/card-image.md)
endif()
install(FILES ${tolvex_docs} DESTINATION ${tolvex_docdir})
install(FILES ${PROJECT_SOURCE_DIR}/examples/read_card.c ${PROJECT_SOURCE_DIR}/examples/sample-card.json
        DESTINATION ${tolvex_docdir}/examples)

# ----------------------------------------- pkg-config and CMake package ---
# CMake's package finds the prefix from where it is installed, so an
# installed tree can move. tolvex.pc:
#  - Linux: the prefix the tree is installed into, written when it is
#    installed (cmake --install --prefix, the .deb's /usr), so that
#    pkg-config prints plain, normalised paths; for a tree moved afterwards,
#    pkg-config --define-variable=prefix=NEW.
#  - Windows: found from where the file is (${pcfiledir}), as the zips are
#    unpacked anywhere (Windows' pkg-config also redefines it there).
if(WIN32)
  file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(pc_prefix "\${pcfiledir}/${pc_to_prefix}")
else()
  set(pc_prefix "@pc_install_prefix@")
endif()
# The same for the card library's tolvex_card.pc.
foreach(pc tolvex tolvex_card)
  if(WIN32)
    configure_file(${tolvex_package_dir}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  else()
    configure_file(${tolvex_package_dir}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
    install(CODE "cmake_path(SET pc_install_prefix NORMALIZE \"\${CMAKE_INSTALL_PREFIX}\")
                  string(REGEX REPLACE \"(.)/$\" \"\\\\1\" pc_install_prefix \"\${pc_install_prefix}\")
                  configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\"
                                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${pc}.pc\" @ONLY)
                  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${pc}.pc\")")
  endif()
endforeach()

set(cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvex)
install(EXPORT TolvexTargets NAMESPACE Tolvex:: DESTINATION ${cmake_package_dir})
configure_package_config_file(${tolvex_package_dir}/TolvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TolvexConfig.cmake INSTALL_DESTINATION ${cmake_package_dir})
# 2.x serves a request for 2.0 or any 2.y up to itself; the package also
# refuses a consumer of the other word size (a win32 tree for a win64 build).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TolvexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TolvexConfig.cmake ${PROJECT_BINARY_DIR}/TolvexConfigVersion.cmake
        DESTINATION ${cmake_package_dir})

# ----------------------------------------------------------- packages ---
set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VENDOR "The Tolvex authors")
set(CPACK_PACKAGE_CONTACT "The Tolvex authors <tolvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library for a magnetic-stripe card reader/writer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# CPack reads these back from CPackConfig.cmake, where one backslash
# would be an escape of its own: the regex's "\." is written doubled.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
if(WIN32)
  # tolvex-2.1.0-win32.zip, tolvex-2.1.0-win64.zip
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tolvex-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
else()
  # tolvex_2.1.0_amd64.deb: the library, its development files, the
  # programs and the udev rule in one package.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # One string (a list of lines joined would lose the text's own ";").
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Tolvex opens a link to the reader over a serial port or USB HID, runs its\n"
      "commands, reads, writes and erases cards, and converts between raw track\n"
      "bits and track text; its card library parses ISO fields, masks account\n"
      "numbers and reads and writes card images. This package holds the shared\n"
      "libraries, their headers, pkg-config and CMake files, the device\n"
      "emulators, the command-line tool, the Python package, the .NET assembly,\n"
      "and a udev rule that gives the seat's user and the plugdev group access\n"
      "to the reader's hidraw node.")
  # Library dependencies from dpkg-shlibdeps; a shlibs file, so that a
  # package built against this one depends on tolvex (>= 2.1.0); the
  # ldconfig trigger; udev reloaded after installing and removing.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${tolvex_package_dir}/debian/postinst
                                         ${tolvex_package_dir}/debian/prerm
                                         ${tolvex_package_dir}/debian/postrm
                                         ${tolvex_package_dir}/debian/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
