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
