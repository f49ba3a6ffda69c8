# Checks the dependency rule of the source tree on every quoted #include:
#
#   platform <- base <- client, plugin <- host, networks, flagpost, qvlua
#   sim uses only platform and base; a network never includes another one;
#   a private header (*_internal.h, *_private.h) is included only from its
#   own folder.
#
# Usage: cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
# Prints every include that breaks the rule and fails when there is one.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
# Links are not followed: a build folder inside the tree may hold links
# that lead out of it (wine's drive letters lead to /).
cmake_policy(SET CMP0009 NEW)

# What each layer may include, besides itself.
set(allowed_platform "")
set(allowed_base platform)
set(allowed_client platform base)
set(allowed_plugin platform base)
set(allowed_host platform base client plugin)
set(allowed_networks platform base plugin)
set(allowed_flagpost platform base client plugin)
set(allowed_qvlua platform base client)
set(allowed_qvctl platform base client)
set(allowed_qvmqtt platform base client)
set(allowed_sim platform base)
set(layers platform base client plugin host networks flagpost qvlua qvctl qvmqtt sim)

# The module of a path relative to the tree: networks/<name> and sim/<name>
# are modules of their own; tests, bench and examples are not checked.
function(module_of rel out)
  if(rel MATCHES "^(networks|sim)/([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}" PARENT_SCOPE)
  elseif(rel MATCHES "^([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(violations 0)
# Only the layers' folders are read: build folders inside the tree (with
# their third-party sources and wine prefixes) are not ours to check.
set(sources)
foreach(layer ${layers})
  file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.hpp
    ${SOURCE_DIR}/${layer}/*.c ${SOURCE_DIR}/${layer}/*.cpp)
  list(APPEND sources ${found})
endforeach()
list(SORT sources)
foreach(rel ${sources})
  module_of("${rel}" module)
  string(REGEX REPLACE "/.*" "" layer "${module}")
  list(FIND layers "${layer}" known)
  if(known LESS 0)
    continue()
  endif()
  get_filename_component(dir "${rel}" DIRECTORY)
  file(STRINGS ${SOURCE_DIR}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    # A name with a folder is from the tree's root, unless it is found
    # beside the including file (a plain name or "../x.h").
    if(EXISTS ${SOURCE_DIR}/${dir}/${inc})
      get_filename_component(target "${SOURCE_DIR}/${dir}/${inc}" ABSOLUTE)
      file(RELATIVE_PATH target ${SOURCE_DIR} ${target})
    else()
      set(target "${inc}")
    endif()
    module_of("${target}" to)
    string(REGEX REPLACE "/.*" "" to_layer "${to}")
    set(bad "")
    if(to STREQUAL module)
      # its own module
    elseif(to_layer STREQUAL "")
      # a system or generated header
    elseif(to_layer STREQUAL "tests" OR to_layer STREQUAL "bench")
      set(bad "a test or benchmark")
    elseif(to_layer STREQUAL layer)
      set(bad "another module of the same layer")
    else()
      list(FIND allowed_${layer} "${to_layer}" ok)
      if(ok LESS 0)
        set(bad "a layer ${layer} may not use")
      endif()
    endif()
    if(bad STREQUAL "" AND NOT to STREQUAL module AND target MATCHES "_(internal|private)\\.h$")
      set(bad "a private header of another module")
    endif()
    if(NOT bad STREQUAL "")
      message("${rel}: #include \"${inc}\" reaches ${bad} (${to})")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) break the dependency rule")
endif()
message("dependency rule holds")
