# Lua 5.1 for the Windows cross build, which has no Lua package for its
# target: Debian's source of lua5.1 (scripts/fetch-lua51 unpacks it into
# the build folder when QV_LUA51_SOURCE does not hold it yet), built as a
# static library `qv_lua51` with the interpreter's own C files.
set(QV_LUA51_SOURCE ${CMAKE_BINARY_DIR}/_deps/lua5.1 CACHE PATH "Unpacked Lua 5.1 source (Debian's lua5.1)")
if(NOT EXISTS ${QV_LUA51_SOURCE}/src/lua.h)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-lua51 ${QV_LUA51_SOURCE} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${QV_LUA51_SOURCE}/src/lua.h)
    message(FATAL_ERROR "Lua 5.1 sources not found in ${QV_LUA51_SOURCE} (scripts/fetch-lua51 failed)")
  endif()
endif()

if(NOT TARGET qv_lua51)
  set(lua_core lapi lcode ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring
      ltable ltm lundump lvm lzio lauxlib lbaselib ldblib liolib lmathlib loslib ltablib lstrlib
      loadlib linit)
  list(TRANSFORM lua_core PREPEND ${QV_LUA51_SOURCE}/src/)
  list(TRANSFORM lua_core APPEND .c)
  add_library(qv_lua51 STATIC ${lua_core})
  set_target_properties(qv_lua51 PROPERTIES LINKER_LANGUAGE C C_VISIBILITY_PRESET default)
  # Another project's code: its warnings are not ours to fix.
  target_compile_options(qv_lua51 PRIVATE -w)
  target_include_directories(qv_lua51 SYSTEM PUBLIC ${QV_LUA51_SOURCE}/src ${QV_LUA51_SOURCE}/etc)
endif()
