# Optional features that need a tool or library of the build machine (the
# .NET binding needs mcs, the benchmarks Google Benchmark).
#
# tolvex_feature(VAR DESCRIPTION FOUND HOW): VAR is a cache entry, AUTO, ON
# or OFF. AUTO (the default) builds the feature when FOUND is true; what was
# not found is looked for again at every configure, and the build tree
# configures itself again once a folder of PATH changes (a package
# installed), so a tree made before the tool arrived gets the feature
# without being made anew. ON requires it: configuring fails, saying HOW to
# get it, instead of leaving the feature out (CI and the release presets
# ask for every feature this way). OFF leaves it out. Sets VAR_ENABLED.
macro(tolvex_feature var description found how)
  get_property(tolvex_feature_type CACHE ${var} PROPERTY TYPE)
  if(tolvex_feature_type STREQUAL "BOOL")
    # A tree configured when this was an ON/OFF option cached the value
    # found then: it is looked for again.
    set(${var} AUTO CACHE STRING "" FORCE)
  endif()
  set(${var} AUTO CACHE STRING "Build ${description}: AUTO (where found), ON (required) or OFF")
  set_property(CACHE ${var} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${var}}" tolvex_feature_value)
  if(tolvex_feature_value MATCHES "^(ON|YES|TRUE|Y|1)$")
    if(NOT ${found})
      message(FATAL_ERROR "${var}=ON: ${description} needs ${how}")
    endif()
    set(${var}_ENABLED ON)
  elseif(tolvex_feature_value MATCHES "^(OFF|NO|FALSE|N|0)$")
    set(${var}_ENABLED OFF)
  elseif(tolvex_feature_value STREQUAL "AUTO")
    if(${found})
      set(${var}_ENABLED ON)
    else()
      set(${var}_ENABLED OFF)
      message(STATUS "${description}: not built, no ${how}; it will be once that is installed")
      if(CMAKE_HOST_UNIX)
        string(REPLACE ":" ";" tolvex_feature_path "$ENV{PATH}")
        foreach(dir IN LISTS tolvex_feature_path)
          if(IS_DIRECTORY "${dir}")
            set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dir}")
          endif()
        endforeach()
      endif()
    endif()
  else()
    message(FATAL_ERROR "${var} is '${${var}}': AUTO, ON or OFF")
  endif()
endmacro()
