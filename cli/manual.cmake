# The manual pages tolvex(1) and tolvex-emu(1), made by scdoc from their
# sources beside the code (cli/tolvex.1.scd, emu/tolvex-emu.1.scd), and the
# shell completions (cli/completion/): installed on Linux, where man, bash,
# zsh and fish look for them. tests/cli/run-doc-test.sh checks both against
# the programs' help.
if(WIN32)
  return()
endif()
find_program(TOLVEX_SCDOC scdoc)
if(NOT TOLVEX_SCDOC)
  message(FATAL_ERROR "scdoc makes the manual pages: apt-get install scdoc")
endif()
find_program(TOLVEX_GZIP gzip REQUIRED)

set(tolvex_man_dir ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${tolvex_man_dir})
set(tolvex_man_pages "")
foreach(page tolvex.1=${PROJECT_SOURCE_DIR}/cli/tolvex.1.scd
             tolvex-emu.1=${PROJECT_SOURCE_DIR}/emu/tolvex-emu.1.scd)
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${page}")
  set(name ${CMAKE_MATCH_1})
  set(source ${CMAKE_MATCH_2})
  add_custom_command(
    OUTPUT ${tolvex_man_dir}/${name} ${tolvex_man_dir}/${name}.gz
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\" && \"$3\" -9nc \"$2\" > \"$2.gz\""
            ${TOLVEX_SCDOC} ${source} ${tolvex_man_dir}/${name} ${TOLVEX_GZIP}
    DEPENDS ${source}
    COMMENT "Making the manual page ${name}"
    VERBATIM)
  list(APPEND tolvex_man_pages ${tolvex_man_dir}/${name})
  install(FILES ${tolvex_man_dir}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(tolvex_man ALL DEPENDS ${tolvex_man_pages})

set(tolvex_completion ${PROJECT_SOURCE_DIR}/cli/completion)
install(FILES ${tolvex_completion}/tolvex.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME tolvex)
install(FILES ${tolvex_completion}/_tolvex
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${tolvex_completion}/tolvex.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
