# Include roots: a target reaches a folder's headers only through the folder
# it declares, so that an include that crosses a layer the wrong way fails
# to compile (docs/architecture.md). The repository root is on no target's
# path; each folder gets a root of its own in the build tree holding one
# link, <build>/include-roots/FOLDER/FOLDER -> the source folder, and headers
# keep their spelling "FOLDER/name.h".
#
# tolvex_headers(TARGET PUBLIC|PRIVATE|INTERFACE FOLDER...): FOLDER's headers
# on TARGET's path (and, PUBLIC or INTERFACE, on the path of what links it).
function(tolvex_headers target scope)
  foreach(folder IN LISTS ARGN)
    set(root ${CMAKE_BINARY_DIR}/include-roots/${folder})
    if(NOT EXISTS ${root}/${folder})
      file(MAKE_DIRECTORY ${root})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
  endforeach()
endfunction()

# tolvex_header(TARGET PUBLIC|PRIVATE|INTERFACE FOLDER/NAME.h): that one
# header on TARGET's path and nothing else of its folder, for a part of the
# tree that may include a single header of a layer (the emulator:
# base/reader_ids.h, hid/hid_packet.h). Its root, <build>/include-roots/
# header/FOLDER_NAME_h, holds the one link FOLDER/NAME.h -> the source file.
function(tolvex_header target scope header)
  string(MAKE_C_IDENTIFIER ${header} id)
  set(root ${CMAKE_BINARY_DIR}/include-roots/header/${id})
  if(NOT EXISTS ${root}/${header})
    get_filename_component(folder ${header} DIRECTORY)
    file(MAKE_DIRECTORY ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${root}/${header} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
