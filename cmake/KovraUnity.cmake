# Unity groups: a group of source files compiles as one object, so the headers they share are
# parsed and instantiated once per group instead of once per file. A file's group follows from a
# hash of its path, so adding a file changes only its own group. A file whose names clash with a
# group mate's (the same helper in two anonymous namespaces, a using-directive) compiles on its
# own: add it to cmake/unity_skip.cmake (libraries) or tests/unity_skip.cmake.
option(KOVRA_UNITY_TESTS "Compile the test programs in unity groups" ON)
option(KOVRA_UNITY_LIBS "Compile the project's libraries (kovra_library) in unity groups" ON)
# 32 files a group: each group parses and instantiates the shared headers once, and emits each
# inline function it uses once, so a cold build costs less CPU time the larger the groups; an edit
# of one file recompiles its whole group (-DKOVRA_UNITY_BATCH=8 while changing one file often).
set(KOVRA_UNITY_BATCH 32 CACHE STRING "Source files per unity group: on average at most this, at least half")
include(${CMAKE_CURRENT_LIST_DIR}/unity_skip.cmake)
include(${CMAKE_SOURCE_DIR}/tests/unity_skip.cmake)

# kovra_unity(<target>): unity groups for a target; runs once its folder is read, so sources added
# later with target_sources are grouped (or kept apart) too.
function(kovra_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes the included files for headers and warns of their anonymous-namespace types as if a
  # header declared them; in a unity group each file is its own main file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _kovra_unity_groups [[${target}]])")
endfunction()

# kovra_unity_follow(<target>): the target's files (each also in one of the project's libraries, as
# the fuzz build's slices are) keep the groups they have in their own library, so files that meet
# in one of the target's groups meet in the library's build too: no clash can arise that the
# ordinary build does not show. A file in no unity library compiles alone.
function(kovra_unity_follow target)
  set_target_properties(${target} PROPERTIES KOVRA_UNITY_FOLLOW ON)
endfunction()

function(_kovra_unity_groups target)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_follow ${target} KOVRA_UNITY_FOLLOW)
  if(_follow)
    foreach(_source ${_sources})
      get_filename_component(_path ${_source} ABSOLUTE)
      file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_path})
      get_property(_group GLOBAL PROPERTY "KOVRA_UNITY_GROUP:${_relative}")
      if(_group)
        set_source_files_properties(${_source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${_group}")
      endif()
    endforeach()
    return()
  endif()
  list(FILTER _sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH _sources _count)
  math(EXPR _wanted "(${_count} + ${KOVRA_UNITY_BATCH} - 1) / ${KOVRA_UNITY_BATCH}")
  if(_wanted LESS 1)
    return()
  endif()
  # A power of two: when the target grows past the next one, each group only splits in two, so
  # files that compiled apart never meet; only a new file can clash, with the group it joins.
  set(_groups 1)
  while(_groups LESS _wanted)
    math(EXPR _groups "${_groups} * 2")
  endwhile()
  foreach(_source ${_sources})
    get_filename_component(_path ${_source} ABSOLUTE)
    file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_path})
    set(_skip FALSE)
    foreach(_entry ${KOVRA_UNITY_SKIP})
      # An entry ending in a slash keeps every file of that folder apart.
      if(_relative STREQUAL _entry OR (_entry MATCHES "/$" AND _relative MATCHES "^${_entry}"))
        set(_skip TRUE)
        break()
      endif()
    endforeach()
    if(NOT _skip)
      string(MD5 _hash "${_relative}")
      string(SUBSTRING "${_hash}" 0 6 _hash)
      math(EXPR _group "0x${_hash} % ${_groups}")
      set_source_files_properties(${_source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "g${_group}")
      set_property(GLOBAL PROPERTY "KOVRA_UNITY_GROUP:${_relative}" "${target}_g${_group}")
    endif()
  endforeach()
endfunction()
