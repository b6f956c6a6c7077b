# tolvex_export_files(LIST DLL OUT_DIR NAMES_VAR): the Windows .def and the
# Linux version script of a shared library, generated from its exports list
# (LIST: one export a line, its name and the stack bytes of its arguments
# under 32-bit stdcall). Writes OUT_DIR/<DLL without .dll>.def and .map, and
# sets NAMES_VAR to the export names.
function(tolvex_export_files list dll out_dir names_var)
  file(STRINGS ${list} export_lines REGEX "^[A-Za-z_]")
  set(def_text "LIBRARY ${dll}\nEXPORTS\n")
  set(map_text "{\n  global:\n")
  set(names "")
  foreach(line IN LISTS export_lines)
    string(REGEX MATCH "^([A-Za-z_0-9]+) +([0-9]+)" _ "${line}")
    set(name ${CMAKE_MATCH_1})
    list(APPEND names ${name})
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      # 32-bit stdcall symbols are decorated Name@bytes; --kill-at exports
      # them under the plain name.
      string(APPEND def_text "  ${name}@${CMAKE_MATCH_2}\n")
    else()
      string(APPEND def_text "  ${name}\n")
    endif()
    string(APPEND map_text "    ${name};\n")
  endforeach()
  string(APPEND map_text "  local: *;\n};\n")
  string(REGEX REPLACE "\\.dll$" "" base ${dll})
  file(GENERATE OUTPUT ${out_dir}/${base}.def CONTENT "${def_text}")
  file(GENERATE OUTPUT ${out_dir}/${base}.map CONTENT "${map_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  set(${names_var} ${names} PARENT_SCOPE)
endfunction()

# tolvex_shared_exports(TARGET DLL OUT_DIR): links TARGET with the .def
# (Windows, undecorated names, and an import library that keeps the
# decorations a stdcall caller needs) or the version script (elsewhere).
function(tolvex_shared_exports target dll out_dir)
  string(REGEX REPLACE "\\.dll$" "" base ${dll})
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
                                               ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    target_link_options(${target} PRIVATE ${out_dir}/${base}.def -Wl,--kill-at)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${out_dir}/${base}.def)
    # ld's own import library loses the decorations with --kill-at; it is
    # rebuilt from the .def in its place.
    find_program(TOLVEX_DLLTOOL NAMES ${TOLVEX_TOOL_PREFIX}dlltool dlltool REQUIRED)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${TOLVEX_DLLTOOL} -k -d ${out_dir}/${base}.def -D ${dll} -l $<TARGET_LINKER_FILE:${target}>
      VERBATIM)
  else()
    set_target_properties(${target} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
    target_link_options(${target} PRIVATE -Wl,--version-script=${out_dir}/${base}.map -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${out_dir}/${base}.map)
  endif()
endfunction()
