# Compiler set-up shared by every target: warnings, ccache, precompiled headers.

find_program(KOVRA_CCACHE ccache)
if(KOVRA_CCACHE)
  # Precompiled headers and ccache need these sloppiness settings to hit; paths relative to the
  # source root let a fresh clone in another folder reuse the cache. The inode cache keeps each
  # file's hash between calls: without it every hit re-reads the 110 MB precompiled header and
  # all the headers it names (seconds per object on a busy machine).
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true CCACHE_INODECACHE=true
      "CCACHE_IGNOREOPTIONS=-fmacro-prefix-map=*" ${KOVRA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

# __FILE__ (GoogleTest's failure lines, the logger's origins, the generated protobuf headers) names
# files from the source root or the build folder, not by absolute path: the preprocessed text is
# then the same in a clone in another folder, and ccache hits there on what another clone built
# (the map's own folders stay out of ccache's hash: the preprocessed text it hashes shows its effect).
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/= -fmacro-prefix-map=${CMAKE_BINARY_DIR}/=)

# A unity group's compile takes up to 2.5 GB: as many at once as there are cores can exhaust a
# machine with many cores and little memory (no swap: the kernel then stalls or kills). Compiles
# share a pool sized by the memory; links and generators keep --parallel.
cmake_host_system_information(RESULT _memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _compile_jobs "${_memory_mb} * 10 / 25 / 1024")
if(_compile_jobs LESS 1)
  set(_compile_jobs 1)
endif()
set(KOVRA_COMPILE_JOBS ${_compile_jobs} CACHE STRING "Compiles at once at most (default: the memory / 2.5 GB)")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS kovra_compile=${KOVRA_COMPILE_JOBS})
set(CMAKE_JOB_POOL_COMPILE kovra_compile)
set(CMAKE_JOB_POOL_PRECOMPILE_HEADER kovra_compile)

# lld links the few dozen statically linked test programs several times faster than GNU ld; the
# build falls back to the default linker where lld is missing.
find_program(KOVRA_LLD ld.lld)
if(KOVRA_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Each statically linked test program carries the line tables of the whole app (about 140 MB
# uncompressed); compressed, the build folder takes a third of the disk, and gdb, addr2line and
# the sanitizers' symbolizer still read them.
add_link_options(-Wl,--compress-debug-sections=zlib)

# Sanitizer builds (scripts/test with SANITIZE=address,undefined): every target, the precompiled
# headers and the generated sources alike, in a build folder of their own.
set(KOVRA_SANITIZE "" CACHE STRING "Comma-separated -fsanitize= list (address, undefined, thread); empty: none")
if(KOVRA_SANITIZE)
  add_compile_options(-fsanitize=${KOVRA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KOVRA_SANITIZE})
endif()

# The fuzz build (scripts/fuzz, build-fuzz/): clang with libFuzzer's coverage, AddressSanitizer and
# UBSan on every library; the fuzz targets of tests/fuzz link libFuzzer's driver.
option(KOVRA_FUZZ "Build the libFuzzer targets of tests/fuzz (clang) and only what they link" OFF)
if(KOVRA_FUZZ)
  # clang 15 is the first to give libstdc++ what std::source_location needs.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    message(FATAL_ERROR "KOVRA_FUZZ needs clang 15 or later (CC=clang-16 CXX=clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -Wno-deprecated-experimental-coroutine)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings apply to our own code only; generated sources get kovra_generated_options().
set(KOVRA_WARNINGS -Wall -Wextra)
# The test programs' level (kovra_test_defaults, tests/CMakeLists.txt, whose comment says why);
# their precompiled header is built with it too, since GCC may fail on a header compiled at another.
set(KOVRA_TEST_OPTIONS $<$<CONFIG:RelWithDebInfo>:-Og -Wno-maybe-uninitialized>)
# Every target of ours compiles thread-aware (-pthread defines _REENTRANT): the shared
# precompiled header is valid only where all targets agree on it.
set(KOVRA_THREADS -pthread)

# The precompiled header is built once per kind of target (libraries compile with -fPIC,
# programs with -fPIE, and GCC refuses a header built with the other; test programs add
# GoogleTest, JSON and more Qt) and reused by every target of that kind: one copy is over 100 MB,
# so a copy per target would fill gigabytes. GCC takes a header only where each macro defined when
# it was built is defined alike: a host links the modules every target of its kind shares, no more.
function(_kovra_pch_host kind out)
  set(host kovra_pch_${kind})
  if(NOT TARGET ${host})
    if(kind STREQUAL "library")
      add_library(${host} STATIC ${CMAKE_SOURCE_DIR}/cmake/kovra_pch_host.cpp)
    else()
      add_executable(${host} ${CMAKE_SOURCE_DIR}/cmake/kovra_pch_host.cpp)
    endif()
    target_compile_options(${host} PRIVATE ${KOVRA_WARNINGS} ${KOVRA_THREADS})
    # Named through the include path, not by absolute path: the generated header then reads the
    # same in every checkout, so ccache can share the compiled header (and everything built on it)
    # between clones in different folders.
    target_include_directories(${host} PRIVATE ${CMAKE_SOURCE_DIR}/cmake)
    if(kind STREQUAL "test")
      # Every test program links these (through kovra_test_support); the network and WebSocket
      # headers need only their include folders, not their modules' defines.
      target_link_libraries(${host} PRIVATE GTest::gtest Qt6::Widgets QCoro6::Core)
      target_include_directories(${host} PRIVATE
        $<TARGET_PROPERTY:Qt6::Network,INTERFACE_INCLUDE_DIRECTORIES>
        $<TARGET_PROPERTY:Qt6::WebSockets,INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_options(${host} PRIVATE ${KOVRA_TEST_OPTIONS})
      target_precompile_headers(${host} PRIVATE <kovra_test_pch.h>)
    else()
      target_link_libraries(${host} PRIVATE Qt6::Core)
      target_precompile_headers(${host} PRIVATE <kovra_pch.h>)
    endif()
  endif()
  set(${out} ${host} PARENT_SCOPE)
endfunction()

# kovra_target_defaults(<target> [PCH test]): warnings, precompiled headers and include root.
# PCH test gives a test program (one linking kovra_test_support) the test programs' header.
function(kovra_target_defaults target)
  cmake_parse_arguments(ARG "" "PCH" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${KOVRA_WARNINGS} ${KOVRA_THREADS})
  if(NOT KOVRA_NO_PCH)
    get_target_property(_type ${target} TYPE)
    if(ARG_PCH)
      _kovra_pch_host(${ARG_PCH} _host)
    elseif(_type STREQUAL "EXECUTABLE")
      _kovra_pch_host(program _host)
    else()
      _kovra_pch_host(library _host)
    endif()
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake)
    target_precompile_headers(${target} REUSE_FROM ${_host})
  endif()
endfunction()

# kovra_library(<name> [SOURCES ...]) creates a static library of ours with the project defaults.
function(kovra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  kovra_target_defaults(${name})
  if(KOVRA_UNITY_LIBS)
    kovra_unity(${name})
  endif()
endfunction()

# kovra_sources(<target> <dir>...): adds the subfolders of a layer that exist.
macro(kovra_add_existing_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()

# kovra_uses_build_paths(<target>...): the target may include "kovra_build_paths.h", the generated
# header naming this build's programs and source folders. Paths never go on compile lines: a define
# holding an absolute path makes every object of its target differ between clones and defeats the
# compiler cache.
function(kovra_uses_build_paths)
  foreach(target ${ARGN})
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  endforeach()
endfunction()
