# Writes the ctest entries of one GoogleTest executable, run by ctest itself
# (from the include file kel_test_folder writes) whenever the executable is
# newer than the entries it wrote last, so new tests are found without
# configuring again and the executable lists its tests once per build.
#
# A sanitized test executable spends 15 to 100 ms of CPU starting and exiting
# (AddressSanitizer registers its instrumented globals at start, and the leak
# check scans them at exit), more than many of its tests take: one entry per
# test paid that some two thousand times a run. An entry here runs up to
# `cap` tests of one suite in one process, so it is paid once per batch:
# - tests of one suite only, in the order the executable lists them, so a
#   batch's name says where its tests live, and the suites still spread over
#   ctest's parallel slots;
# - the tests the SERIAL filter names batch only among themselves and keep
#   the lock; a batch takes the folder's processor count (one, when the
#   folder names its busy tests and the batch holds none), and each of its
#   tests keeps the timeout a test alone had;
# - an entry of one test is named and judged as before (a skipped test shows
#   as skipped). A batch is judged by the executable's exit status: a skip
#   regular expression would also hide a failure beside the skip, so the
#   skipped tests of a batch are listed from the log by scripts/test, and the
#   failure digest names the test inside a batch that failed;
# - a disabled test keeps an entry of its own, which ctest shows as disabled.
#
# Variables set by the caller: KEL_TB_EXE, KEL_TB_DIR (working directory),
# KEL_TB_FILE (the entries written), KEL_TB_CAP, KEL_TB_TIMEOUT (per test),
# KEL_TB_SERIAL (a gtest filter of positive patterns, may be empty),
# KEL_TB_LOCK, KEL_TB_PROCESSORS (the slots of a batch), KEL_TB_BUSY (a gtest
# filter; when given, a batch holding none of its tests takes one slot), KEL_TB_CLOCK
# (kel_batch_clock, which runs each entry and records its wall and CPU time
# in KEL_TB_TIMES when that directory exists), KEL_TB_PROPS (the further
# properties, as text).

# A gtest filter's positive patterns as one anchored regular expression.
function(kel_tb_filter_regex filter out)
  set(alternatives)
  string(REPLACE ":" ";" patterns "${filter}")
  foreach(p IN LISTS patterns)
    if(p STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" p "${p}")
    string(REPLACE "*" ".*" p "${p}")
    string(REPLACE "?" "." p "${p}")
    list(APPEND alternatives "${p}")
  endforeach()
  if(alternatives)
    list(JOIN alternatives "|" joined)
    set(${out} "^(${joined})$" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(kel_tb_write)
  execute_process(COMMAND "${KEL_TB_EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${KEL_TB_DIR}" TIMEOUT 60
                  OUTPUT_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${KEL_TB_EXE} failed (${result}):\n${output}")
  endif()
  # Parameter values follow a '#' and may hold any byte; names never do.
  string(REGEX REPLACE "[ \t]*#[^\n]*" "" output "${output}")
  string(REGEX REPLACE "[][;]" "" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  kel_tb_filter_regex("${KEL_TB_SERIAL}" serial_re)
  kel_tb_filter_regex("${KEL_TB_BUSY}" busy_re)

  set(script "")
  set(count 0)
  # Each suite's tests, in order, as two lists: free and serial.
  macro(flush_suite)
    foreach(kind free serial)
      list(LENGTH ${kind}_tests n)
      if(n EQUAL 0)
        continue()
      endif()
      # As many batches as the cap asks for, their sizes as even as can be.
      math(EXPR batches "(${n} + ${KEL_TB_CAP} - 1) / ${KEL_TB_CAP}")
      set(start 0)
      foreach(b RANGE 1 ${batches})
        math(EXPR size "(${n} - ${start} + ${batches} - ${b}) / (${batches} - ${b} + 1)")
        list(SUBLIST ${kind}_tests ${start} ${size} chosen)
        math(EXPR start "${start} + ${size}")
        set(filter "")
        set(processors 1)
        foreach(t IN LISTS chosen)
          string(APPEND filter "${suite}.${t}:")
          if(NOT busy_re OR "${suite}.${t}" MATCHES "${busy_re}")
            set(processors ${KEL_TB_PROCESSORS})
          endif()
        endforeach()
        string(REGEX REPLACE ":$" "" filter "${filter}")
        if(size EQUAL 1)
          set(name "${suite}.${chosen}")
          set(extra "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
        else()
          list(JOIN chosen "," joined)
          set(name "${suite}.{${joined}}")
          set(extra "")
        endif()
        if(kind STREQUAL "serial")
          string(APPEND extra " RESOURCE_LOCK ${KEL_TB_LOCK} COST 1000")
        endif()
        math(EXPR timeout "${KEL_TB_TIMEOUT} * ${size}")
        string(APPEND script
               "add_test([==[${name}]==] [==[${KEL_TB_CLOCK}]==] [==[${KEL_TB_TIMES}]==] [==[${name}]==] --"
               " [==[${KEL_TB_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
               "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${KEL_TB_DIR}]==]"
               " TIMEOUT ${timeout} PROCESSORS ${processors} ${extra} ${KEL_TB_PROPS})\n")
        math(EXPR count "${count} + 1")
      endforeach()
    endforeach()
    set(free_tests)
    set(serial_tests)
  endmacro()

  set(suite "")
  set(free_tests)
  set(serial_tests)
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "gtest_main\\.cc")
      continue()
    endif()
    if(NOT line MATCHES "^  ")
      flush_suite()
      string(REGEX REPLACE "\\.$" "" suite "${line}")
      continue()
    endif()
    string(STRIP "${line}" test)
    if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
      set(name "${suite}.${test}")
      string(APPEND script
             "add_test([==[${name}]==] [==[${KEL_TB_EXE}]==] [==[--gtest_filter=${name}]==] --gtest_also_run_disabled_tests)\n"
             "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
    elseif(serial_re AND "${suite}.${test}" MATCHES "${serial_re}")
      list(APPEND serial_tests "${test}")
    else()
      list(APPEND free_tests "${test}")
    endif()
  endforeach()
  flush_suite()
  # Written beside and renamed into place: a second ctest starting in the
  # same tree includes the entries whole or as they were, never half of them
  # (half a file dropped the tests it did not reach without a word).
  string(RANDOM LENGTH 12 nonce)
  file(WRITE "${KEL_TB_FILE}.${nonce}.tmp" "${script}")
  file(RENAME "${KEL_TB_FILE}.${nonce}.tmp" "${KEL_TB_FILE}")
endfunction()

kel_tb_write()
