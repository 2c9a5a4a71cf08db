# Run at build time (cmake -P) once a test program is linked: lists its GoogleTest cases and sorts
# them into the CTest tests of tests/CMakeLists.txt's kovra_discover_tests.
#
# A case runs in a process of its own when it is in COSTS (the cases measured at a second or more:
# tests/ctest-costs.txt), in KNOWN (tests/known_failing.txt), or its name matches SERIAL or
# OWN_PROCESS or FATAL_CRITICALS. The cases of a suite whose name ends in "Child" are not tests (another case runs them in a
# child process of its own). The other cases run in batches of at most BATCH cases, whole suites in the order the
# program lists them: starting a test program costs more than most of its quick cases do. The cases
# matching TOGETHER run as one test, all in one process in the order the program lists them (as a
# demo runs them), whatever the lists above say.
#
# Writes OUT: the lists _kovra_alone, _kovra_serial, _kovra_disabled, _kovra_together, _kovra_fatal
# (the cases matching FATAL_CRITICALS) and _kovra_quick (case names), _kovra_together_filter (their GoogleTest filter), _kovra_batches (batch numbers) and, for each batch N, _kovra_batch_N (its GoogleTest
# filter) and _kovra_batch_N_count.
foreach(_var EXE OUT BATCH)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "test_cases.cmake: ${_var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  RESULT_VARIABLE _result
  OUTPUT_VARIABLE _listing
  ERROR_VARIABLE _errors)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "Listing the cases of ${EXE} failed (${_result}):\n${_listing}\n${_errors}")
endif()

# Names read from a file of one name per line, comments (#) and anything after the name left out.
macro(_kovra_read_names file prefix)
  if(NOT "${file}" STREQUAL "" AND EXISTS "${file}")
    file(STRINGS "${file}" _lines)
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "#.*" "" _line "${_line}")
      string(REGEX MATCH "^[ \t]*([^ \t]+)" _found "${_line}")
      if(_found)
        set("${prefix}${CMAKE_MATCH_1}" TRUE)
      endif()
    endforeach()
  endif()
endmacro()
_kovra_read_names("${COSTS}" "_cost_")
_kovra_read_names("${KNOWN}" "_known_")

set(_alone)
set(_together)
set(_disabled)
set(_serial)
set(_fatal)
set(_quick)
set(_batches)
set(_batch_n 0)
set(_batch_cases 0)
set(_suite "")
set(_suite_cases)

# Closes the current suite: its quick cases join the open batch, a new batch opening when they would
# not fit (a suite longer than a batch gets one of its own).
macro(_kovra_close_suite)
  list(LENGTH _suite_cases _count)
  if(_count GREATER 0)
    math(EXPR _sum "${_batch_cases} + ${_count}")
    if(_batch_n EQUAL 0 OR _sum GREATER BATCH)
      math(EXPR _batch_n "${_batch_n} + 1")
      list(APPEND _batches ${_batch_n})
      set(_batch_${_batch_n} "")
      set(_batch_cases 0)
    endif()
    list(APPEND _quick ${_suite_cases})
    foreach(_case IN LISTS _suite_cases)
      if(_batch_${_batch_n} STREQUAL "")
        set(_batch_${_batch_n} "${_case}")
      else()
        string(APPEND _batch_${_batch_n} ":${_case}")
      endif()
    endforeach()
    math(EXPR _batch_cases "${_batch_cases} + ${_count}")
    set(_batch_${_batch_n}_count ${_batch_cases})
  endif()
  set(_suite_cases)
endmacro()

string(REPLACE "\n" ";" _lines "${_listing}")
foreach(_line IN LISTS _lines)
  # "Suite.  # TypeParam = …" opens a suite; "  Case  # GetParam() = …" is one of its cases.
  if(_line MATCHES "^([^ #][^ ]*)\\.( |$)")
    _kovra_close_suite()
    set(_suite "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^  ([^ ]+)" AND NOT _suite STREQUAL "")
    set(_name "${_suite}.${CMAKE_MATCH_1}")
    if(_suite MATCHES "Child$")
      # A suite named ...Child is a case's own child process (the case runs it with its filter,
      # on a display or in a process state it set up): no test of its own.
    elseif(_name MATCHES "(^|\\.|/)DISABLED_")
      list(APPEND _disabled "${_name}")
    elseif(TOGETHER AND _name MATCHES "${TOGETHER}")
      list(APPEND _together "${_name}")
    elseif(SERIAL AND _name MATCHES "${SERIAL}")
      list(APPEND _alone "${_name}")
      list(APPEND _serial "${_name}")
    elseif(DEFINED "_cost_${_name}" OR DEFINED "_known_${_name}"
           OR (OWN_PROCESS AND _name MATCHES "${OWN_PROCESS}")
           OR (FATAL_CRITICALS AND _name MATCHES "${FATAL_CRITICALS}"))
      list(APPEND _alone "${_name}")
    else()
      list(APPEND _suite_cases "${_name}")
    endif()
    if(FATAL_CRITICALS AND _name MATCHES "${FATAL_CRITICALS}")
      list(FIND _alone "${_name}" _at)
      if(_at GREATER -1)
        list(APPEND _fatal "${_name}")
      endif()
    endif()
  endif()
endforeach()
_kovra_close_suite()

set(_out "# Written by cmake/test_cases.cmake from ${EXE} --gtest_list_tests.\n")
string(APPEND _out "set(_kovra_alone [==[${_alone}]==])\n")
string(APPEND _out "set(_kovra_disabled [==[${_disabled}]==])\n")
string(APPEND _out "set(_kovra_serial [==[${_serial}]==])\n")
string(APPEND _out "set(_kovra_fatal [==[${_fatal}]==])\n")
string(APPEND _out "set(_kovra_quick [==[${_quick}]==])\n")
string(APPEND _out "set(_kovra_together [==[${_together}]==])\n")
string(REPLACE ";" ":" _together_filter "${_together}")
string(APPEND _out "set(_kovra_together_filter [==[${_together_filter}]==])\n")
string(APPEND _out "set(_kovra_batches [==[${_batches}]==])\n")
foreach(_n IN LISTS _batches)
  string(APPEND _out "set(_kovra_batch_${_n} [==[${_batch_${_n}}]==])\n")
  string(APPEND _out "set(_kovra_batch_${_n}_count ${_batch_${_n}_count})\n")
endforeach()
file(WRITE "${OUT}" "${_out}")
