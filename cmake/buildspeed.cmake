# Build speed at no cost to what is built: compiler caching and a faster linker, when present.
option(QB_CCACHE "Cache compiler output with ccache when it is installed" ON)
set(QB_LINKER "auto" CACHE STRING "Linker: auto (mold, else lld, else the compiler's), mold, lld or default")
set_property(CACHE QB_LINKER PROPERTY STRINGS auto mold lld default)

if(QB_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(QB_CCACHE_PROGRAM ccache)
  if(QB_CCACHE_PROGRAM)
    # Paths under the source tree are hashed relative to it, so a fresh clone in another folder
    # (CI, a second worktree) reuses what an earlier build compiled.
    set(_qb_ccache ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
                   CCACHE_SLOPPINESS=pch_defines,time_macros ${QB_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_qb_ccache})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_qb_ccache})
    message(STATUS "Compiler cache: ${QB_CCACHE_PROGRAM}")
  endif()
endif()

# Linking the many sanitized test programs is a large share of a build; mold or lld do it in a
# fraction of the time of the default linker.
set(_qb_linker "")
if(QB_LINKER STREQUAL "auto")
  foreach(l mold lld)
    find_program(QB_LINKER_${l} NAMES ld.${l})
    if(QB_LINKER_${l})
      set(_qb_linker ${l})
      break()
    endif()
  endforeach()
elseif(NOT QB_LINKER STREQUAL "default")
  set(_qb_linker ${QB_LINKER})
endif()
if(_qb_linker)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${_qb_linker}" QB_HAVE_LINKER_${_qb_linker})
  if(QB_HAVE_LINKER_${_qb_linker})
    add_link_options(-fuse-ld=${_qb_linker})
    message(STATUS "Linker: ${_qb_linker}")
  endif()
endif()
