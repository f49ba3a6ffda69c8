# The names a plugin file exports, from one list for both systems: the
# version script (name.map, "global: a; b;") limits an ELF plugin, and the
# same names become the module-definition file of a Windows DLL, so the two
# export tables cannot drift apart.

# qv_export_names(out map): the names listed after "global:" in map.
function(qv_export_names out map)
  file(READ ${map} text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX MATCH "global:[^}]*" globals "${text}")
  string(REGEX REPLACE "local:.*" "" globals "${globals}")
  string(REGEX REPLACE "^global:" "" globals "${globals}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${globals}")
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# qv_limit_exports(target map): target exports the names of map and no
# other. On Windows the sources are compiled with QV_EXPORTS_FROM_DEF, so
# that no __declspec(dllexport) adds names beside the definition file.
function(qv_limit_exports target map)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map})
  set_property(TARGET ${target} PROPERTY QV_EXPORT_MAP ${map})
  if(WIN32)
    qv_export_names(names ${map})
    get_filename_component(base ${map} NAME_WE)
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${base}.def)
    list(JOIN names "\n  " lines)
    file(CONFIGURE OUTPUT ${def} CONTENT "EXPORTS\n  ${lines}\n")
    target_sources(${target} PRIVATE ${def})
    target_compile_definitions(${target} PRIVATE QV_EXPORTS_FROM_DEF=1)
  else()
    target_link_options(${target} PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
endfunction()
