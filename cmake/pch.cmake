# dadared_precompile(target header...)
#
# Precompiles `header...` for every C++ source of `target` (once per target
# and build type instead of once per source), when DADARED_PCH is on. The
# headers chosen are the ones most sources include and that take long to
# parse: the standard containers, fmt and, for the tests, GoogleTest. Headers
# included by a single source (Boost.Beast, spdlog) or a handful (simdjson)
# stay out: a precompiled header is loaded by every source of the target, so
# it only pays for headers that nearly all of them parse anyway.
#
# ccache can only cache sources compiled with a precompiled header when told
# to skip the checks that a precompiled header defeats; the launcher is given
# that setting here, so builds with ccache stay cached.
function(dadared_precompile target)
  if(NOT DADARED_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

if(DADARED_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
