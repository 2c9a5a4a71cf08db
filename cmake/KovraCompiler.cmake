# Compiler set-up shared by every target: warnings, ccache, precompiled headers.

find_program(KOVRA_CCACHE ccache)
if(KOVRA_CCACHE)
  # Precompiled headers and ccache need these sloppiness settings to hit; paths relative to the
  # source root let a fresh clone in another folder reuse the cache.
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
      ${KOVRA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

# Warnings apply to our own code only; generated sources get kovra_generated_options().
set(KOVRA_WARNINGS -Wall -Wextra)

# kovra_target_defaults(<target>): warnings, precompiled headers and include root.
function(kovra_target_defaults target)
  target_compile_options(${target} PRIVATE ${KOVRA_WARNINGS})
  if(NOT KOVRA_NO_PCH)
    target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/kovra_pch.h)
  endif()
endfunction()

# kovra_library(<name> [SOURCES ...]) creates a static library of ours with the project defaults.
function(kovra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  kovra_target_defaults(${name})
endfunction()

# kovra_sources(<target> <dir>...): adds the subfolders of a layer that exist.
macro(kovra_add_existing_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()
