# Build helpers shared by every folder.

set(KEL_SRC ${CMAKE_SOURCE_DIR}/src)

find_program(KEL_CCACHE ccache)
if(KEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Precompiled headers carry defines and timestamps ccache must tolerate.
  # On a miss ccache would first run the preprocessor over the unit to look
  # for the result under its preprocessed text, a fifth more CPU on every unit
  # of a cold build (a fresh CI machine misses on all of them); in depend mode
  # it hashes the headers the compiler's own dependency file lists instead
  # (Ninja has the compiler write one for every unit), and a hit is found as
  # before.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_DEPEND=1 ${KEL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# Precompiled headers: every library compiles the library headers nearly all
# of its files include (the standard library's and fmt's) once into its own
# precompiled header, and each file starts from it; parsing them was a large
# part of each unit's time. Only headers that do not change: a project header
# here would rebuild every unit when it changes, and its warnings would be
# hidden (a precompiled header is a system header). base/fmt_extern.h is the
# one exception, a declaration that every unit formatting with fmt must see.
option(KEL_PCH "Precompile the standard library and fmt headers" ON)
set(KEL_PCH_HEADERS
  <algorithm> <array> <atomic> <cerrno> <charconv> <cstddef> <cstdint> <cstring> <functional>
  <limits> <memory> <mutex> <optional> <span> <string> <string_view> <utility> <variant> <vector>
  <fmt/format.h> "${KEL_SRC}/base/fmt_extern.h")

# LLVM's linker, where installed, links the same objects in about a third of
# the time of the default one; the test and fuzz builds link some two hundred
# executables against every library. The one-definition check merges the
# link-time forms with the compiler's own link and is not affected.
find_program(KEL_LLD ld.lld)
if(KEL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra)
# GCC collects its garbage whenever its heap has doubled past 128 MiB; a test
# unit's heap grows to 2-3 GiB, and the collections walking it were a seventh
# of the unit's CPU time (a tenth of a library unit's). Collecting first at
# 1 GiB, and then only once the heap has grown fivefold, generates the same
# code for some 600 MiB more at the largest unit's peak (2.7 GiB), which two
# compile jobs on a small CI machine still hold.
set(KEL_GCC_HEAP --param=ggc-min-heapsize=1048576 --param=ggc-min-expand=400)
add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,GNU>:${KEL_GCC_HEAP}>"
                    "$<$<COMPILE_LANG_AND_ID:C,GNU>:${KEL_GCC_HEAP}>")
if(KEL_WERROR)
  add_compile_options(-Werror)
endif()
# Link-time optimisation compares every type and inline definition across
# translation units: a name defined twice, differently, fails the link. The
# check rides on the objects the test build compiles anyway: each library
# object carries its link-time form beside its code ("fat"), the build's own
# links use the code, and kel_odr_check merges the forms of every object in
# one incremental link-time link, which compares them and generates no code.
set(KEL_ODR_FAT OFF)
if(KEL_ODR_CHECK)
  if(NOT KEL_TESTS)
    message(FATAL_ERROR "KEL_ODR_CHECK checks the test build's objects: it needs KEL_TESTS")
  endif()
  set(KEL_ODR_FAT ON)
  # The compiler would take the objects' link-time form for every link and
  # optimise the whole program there: the build's own links use the code.
  add_link_options(-fno-lto)
endif()
# UBSan's null, alignment and object-size checks instrument every memory
# access, a third of a library's sanitized compile time and most of UBSan's
# check records, and AddressSanitizer already stops a null or out-of-object
# access at the access; only misaligned accesses, which x86 and arm64 carry
# out, go unreported. Every other UBSan check stays.
set(KEL_UBSAN_SKIPPED -fno-sanitize=null,alignment,object-size)
if(KEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      ${KEL_UBSAN_SKIPPED} -fno-omit-frame-pointer)
  # AddressSanitizer would register every global of the process at its start
  # and give each a redzone: some 430,000 in kel, nearly all of them string
  # literals (each unit has its own copies) and UBSan's check records, against
  # a few thousand of kel's own. That was 40 ms of a sanitized kel's start and
  # half of its pages, and the tests start kel many thousand times. Indexing
  # a static table of kel's out of bounds is still UBSan's bounds check.
  add_compile_options(--param=asan-globals=0)
  # UBSan gives every check a record that points at its file name, several
  # million in all: as a position-independent executable each process would
  # relocate them all (about 100 MB of pages) before main, half of its
  # start-up, and on a loaded two-core machine enough to keep a test's watch
  # hub past its ready deadline. Fixed addresses cost the test build nothing;
  # the release build keeps PIE.
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()

if(KEL_FUZZ)
  # Every library of the fuzz build carries the fuzzer's coverage and the
  # sanitizers, so the fuzzer is guided by the code under test and an overflow
  # inside it is caught, not only one in the harness.
  if(KEL_FUZZ_UBSAN)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        ${KEL_UBSAN_SKIPPED} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  else()
    add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # libstdc++ 12 offers <expected> only above the concepts level clang
    # announces, though clang supports what it uses.
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
endif()

# Every library the folders define, in build order; `kel_all` links them all.
add_library(kel_all INTERFACE)

# kel_unity_groups(<target> sources...)
# Sets <out> when namespace <inner> is <outer> or lies inside it.
function(kel_namespace_within inner outer out)
  string(FIND "${inner}::" "${outer}::" at)
  if(at EQUAL 0)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# Sets <out> when joining <file> (which opens the namespaces <opens>) before
# or after <other> (which opens <other_opens>) could change what a name in
# <other> means. Opening `a::b::c` declares `c` in `a::b`; when <other>'s own
# namespaces lie in `a::b` (`kel` aside: every module's namespace is declared
# there already), its unqualified `c::` would find that namespace, where on
# its own it may have meant another `c`. That is harmless only when <other>
# already includes a header that opens `a::b::c` (so `c::` meant it) or never
# writes `c::`.
function(kel_unity_hides file opens other other_opens out)
  set(${out} OFF PARENT_SCOPE)
  set(text "")
  foreach(n IN LISTS opens)
    string(REPLACE "::" ";" parts "${n}")
    list(LENGTH parts count)
    if(count LESS 3)
      continue()
    endif()
    math(EXPR last "${count} - 1")
    foreach(i RANGE 2 ${last})
      list(SUBLIST parts 0 ${i} enclosing)
      list(JOIN enclosing "::" p)
      list(GET parts ${i} c)
      set(climbs OFF)
      set(declares OFF)
      foreach(o IN LISTS other_opens)
        kel_namespace_within(${o} ${p} in_p)
        kel_namespace_within(${o} ${p}::${c} in_c)
        if(in_p)
          set(climbs ON)
        endif()
        if(in_c)
          set(declares ON)
        endif()
      endforeach()
      if(NOT climbs OR declares)
        continue()
      endif()
      if(text STREQUAL "")
        file(READ ${other} text)
      endif()
      if(NOT text MATCHES "(^|[^:A-Za-z0-9_])${c}::")
        continue()
      endif()
      # The namespaces the headers <other> includes open.
      set(seen OFF)
      file(STRINGS ${other} includes REGEX "^#include \"[^\"]+\"")
      foreach(inc IN LISTS includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${inc}")
        if(NOT EXISTS ${KEL_SRC}/${header})
          continue()
        endif()
        file(STRINGS ${KEL_SRC}/${header} header_opens REGEX "^namespace [A-Za-z_][A-Za-z0-9_:]* {")
        foreach(line IN LISTS header_opens)
          string(REGEX REPLACE "^namespace ([A-Za-z_][A-Za-z0-9_:]*) {.*" "\\1" h "${line}")
          kel_namespace_within(${h} ${p}::${c} in_c)
          if(in_c)
            set(seen ON)
          endif()
        endforeach()
      endforeach()
      if(NOT seen)
        set(${out} ON PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
endfunction()

# Compiles the library in units of up to eight files, each unit paying once
# for the headers and the inline code its files would otherwise each compile
# again. Joining files must not change what any name means, so a unit only
# joins files where neither opens a namespace the other opens or lies in:
# every file's private names live in an anonymous namespace inside its own
# module's namespace, where code outside it cannot see them, and a module
# spread over several files keeps each file in a unit of its own. Modules
# side by side in one enclosing namespace (`kel::terminal::vt` and
# `kel::terminal::sgr`) may share a unit unless one's name would hide another
# name for the other (kel_unity_hides). `kel` itself is never shared, and a
# file that leaves anything at file scope outside a named namespace (an
# anonymous namespace, a static, a using-directive or alias, a macro) is
# compiled alone. So is a file that defines a nested class of a class its
# header declares (`struct Service::State {`): GCC holds a class defined in an
# included file to the rule for headers, that no member's type comes from an
# anonymous namespace, and such a private state usually holds the file's own
# types. Names are read from the lines that open and close
# namespaces (`namespace a::b {` and `}  // namespace a::b`, as the sources
# are formatted).
function(kel_unity_groups target)
  set(n 0)
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    file(STRINGS ${src} lines REGEX
         "^(namespace |}[ \t]*//[ \t]*namespace |static |using namespace |#define |(struct|class) [A-Za-z_][A-Za-z0-9_]*::|.*KEL_TEST_SEAMS|#include \"base/test_seams\\.h\")")
    set(alone OFF)
    set(depth 0)
    set(keys)
    foreach(line IN LISTS lines)
      if(line MATCHES "^(#define |(struct|class) [A-Za-z_][A-Za-z0-9_]*::)")
        set(alone ON)
      elseif(KEL_FUZZ AND line MATCHES "KEL_TEST_SEAMS|base/test_seams\\.h")
        # The fuzz targets link what they decode, a unit at a time: a file
        # that holds a test seam shares no unit there, so that a target links
        # no more of its folder than before.
        set(alone ON)
      elseif(line MATCHES "^namespace ([A-Za-z_][A-Za-z0-9_:]*) = ")
        if(depth EQUAL 0)
          set(alone ON)
        endif()
      elseif(line MATCHES "^namespace ([A-Za-z_][A-Za-z0-9_:]*) {")
        set(name ${CMAKE_MATCH_1})
        math(EXPR depth "${depth} + 1")
        if(name STREQUAL "kel")
          set(alone ON)
        endif()
        list(APPEND keys ${name})
      elseif(line MATCHES "^}[ \t]*//[ \t]*namespace [A-Za-z_]")
        if(depth GREATER 0)
          math(EXPR depth "${depth} - 1")
        endif()
      elseif(depth EQUAL 0)
        # An anonymous namespace, a static or a using-directive at file scope.
        set(alone ON)
      endif()
    endforeach()
    list(REMOVE_DUPLICATES keys)
    if(alone OR NOT keys)
      continue()
    endif()
    set(placed "")
    foreach(g RANGE ${n})
      if(g EQUAL n)
        break()
      endif()
      list(LENGTH group_${g}_files count)
      if(count GREATER_EQUAL 8)
        continue()
      endif()
      set(clash OFF)
      foreach(k IN LISTS keys)
        foreach(o IN LISTS group_${g}_keys)
          kel_namespace_within(${k} ${o} k_in_o)
          kel_namespace_within(${o} ${k} o_in_k)
          if(k_in_o OR o_in_k)
            set(clash ON)
            break()
          endif()
        endforeach()
        if(clash)
          break()
        endif()
      endforeach()
      if(NOT clash)
        foreach(other IN LISTS group_${g}_files)
          kel_unity_hides(${src} "${keys}" ${other} "${opened_${other}}" h1)
          kel_unity_hides(${other} "${opened_${other}}" ${src} "${keys}" h2)
          if(h1 OR h2)
            set(clash ON)
            break()
          endif()
        endforeach()
      endif()
      if(NOT clash)
        set(placed ${g})
        break()
      endif()
    endforeach()
    if(placed STREQUAL "")
      set(placed ${n})
      math(EXPR n "${n} + 1")
      set(group_${placed}_files)
      set(group_${placed}_keys)
    endif()
    list(APPEND group_${placed}_files ${src})
    list(APPEND group_${placed}_keys ${keys})
    set(opened_${src} ${keys})
  endforeach()
  if(n EQUAL 0)
    return()
  endif()
  # The units are written here rather than by CMake's own unity build, whose
  # units include each file by its absolute path: that path ends up in the
  # preprocessed text, so a clone in another folder (every CI run's) would
  # miss the compiler cache for every unit. These include each file by its
  # path below src/, which the include path resolves.
  math(EXPR last "${n} - 1")
  set(units)
  set(joined)
  foreach(g RANGE ${last})
    list(LENGTH group_${g}_files count)
    # A unit of one file is just that file.
    if(count GREATER 1)
      set(text "")
      foreach(f IN LISTS group_${g}_files)
        file(RELATIVE_PATH rel ${KEL_SRC} ${f})
        string(APPEND text "#include \"${rel}\"\n")
      endforeach()
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_units/u${g}.cpp)
      # Rewritten only when its text changes, so configuring again rebuilds nothing.
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
      list(APPEND units ${unit})
      list(APPEND joined ${group_${g}_files})
    endif()
  endforeach()
  if(joined)
    set_source_files_properties(${joined} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${units})
  endif()
endfunction()

# kel_library(<folder> [DEPS libs...] [EXCLUDE regex...])
# One static library per src/ folder from every .cpp below it (minus EXCLUDE).
# A folder with no sources yet is an interface library so dependants link.
function(kel_library folder)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  set(target kel_${folder})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${KEL_SRC})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
    set_property(GLOBAL APPEND PROPERTY KEL_STATIC_LIBRARIES ${target})
    # Every library compiles with the same options, so one precompiled header
    # (the first library's) serves them all: one of its own cost each library
    # about three seconds of a core, some two minutes of a cold build.
    if(KEL_PCH AND target STREQUAL "kel_base")
      target_precompile_headers(${target} PRIVATE ${KEL_PCH_HEADERS})
    elseif(KEL_PCH)
      target_precompile_headers(${target} REUSE_FROM kel_base)
    endif()
    if(KEL_UNITY)
      kel_unity_groups(${target} ${srcs})
    endif()
    if(KEL_ODR_FAT)
      target_compile_options(${target} PRIVATE -flto -ffat-lto-objects)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${KEL_SRC})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
  target_link_libraries(kel_all INTERFACE ${target})
endfunction()

# kel_test_seams(<folder>)
# The folder's library compiles its test seams (the code between
# KEL_TEST_SEAMS guards) in test builds only; a release tree compiles none,
# and its kel_seam_probe is what CI checks for them. A seam is read in the
# source file it changes, never in a header (configuring checks it where CI
# builds, KEL_ODR_CHECK), so a guard is seen beside the code it serves. Call
# it once the library's own settings are made.
function(kel_test_seams folder)
  if(NOT KEL_TESTS)
    return()
  endif()
  set(target kel_${folder})
  if(KEL_ODR_CHECK)
    get_property(checked GLOBAL PROPERTY KEL_SEAM_HEADERS_CHECKED)
    if(NOT checked)
      file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${KEL_SRC}/*.h)
      foreach(h IN LISTS headers)
        file(READ ${h} text)
        if(NOT h STREQUAL "${KEL_SRC}/base/test_seams.h" AND text MATCHES "KEL_TEST_SEAMS|base/test_seams\\.h")
          message(FATAL_ERROR "${h}: only base/test_seams.h and source files may hold test seams")
        endif()
      endforeach()
      set_property(GLOBAL PROPERTY KEL_SEAM_HEADERS_CHECKED ON)
    endif()
    get_target_property(srcs ${target} SOURCES)
    set(seamed OFF)
    foreach(src IN LISTS srcs)
      get_filename_component(path ${src} ABSOLUTE)
      file(READ ${path} text)
      if(text MATCHES "KEL_TEST_SEAMS|base/test_seams\\.h")
        set(seamed ON)
        break()
      endif()
    endforeach()
    if(NOT seamed)
      message(FATAL_ERROR "${target} asks for test seams but no source file of it holds one")
    endif()
  endif()
  target_compile_definitions(${target} PRIVATE KEL_TEST_SEAMS=1)
endfunction()

# kel_test_batches(<target> CAP <n> [SERIAL <gtest filter> LOCK <lock>] PROPERTIES ...)
# The ctest entries of a GoogleTest executable, each running up to CAP tests
# of one suite in one process: a sanitized test process costs 15 to 100 ms of
# CPU to start and exit, more than many tests take, and one process per test
# paid that some two thousand times a run. Like gtest_discover_tests' PRE_TEST
# mode, the executable lists its tests when ctest starts and it is newer than
# the entries written from its last listing (cmake/kel_test_batches.cmake
# writes them), so a new test runs without configuring again.
function(kel_test_batches target)
  cmake_parse_arguments(A "" "CAP;SERIAL;LOCK;PROCESSORS;BUSY" "PROPERTIES" ${ARGN})
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  set(props "")
  foreach(p IN LISTS A_PROPERTIES)
    string(APPEND props " [=[${p}]=]")
  endforeach()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches)
  set(script ${CMAKE_SOURCE_DIR}/cmake/kel_test_batches.cmake)
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${base}.cmake]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${script}]==])\n"
    "    set(KEL_TB_EXE [==[$<TARGET_FILE:${target}>]==])\n"
    "    set(KEL_TB_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(KEL_TB_FILE [==[${base}.cmake]==])\n"
    "    set(KEL_TB_CAP ${A_CAP})\n"
    "    set(KEL_TB_TIMEOUT 300)\n"
    "    set(KEL_TB_SERIAL [==[${A_SERIAL}]==])\n"
    "    set(KEL_TB_LOCK [==[${A_LOCK}]==])\n"
    "    set(KEL_TB_PROCESSORS ${A_PROCESSORS})\n"
    "    set(KEL_TB_BUSY [==[${A_BUSY}]==])\n"
    "    set(KEL_TB_CLOCK [==[$<TARGET_FILE:kel_batch_clock>]==])\n"
    "    set(KEL_TB_TIMES [==[${CMAKE_BINARY_DIR}/batch-times]==])\n"
    "    set(KEL_TB_PROPS [==[${props}]==])\n"
    "    include([==[${script}]==])\n"
    "  endif()\n"
    "  include([==[${base}.cmake]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# kel_test_folder(<folder> [RUNS_KEL] [SERIAL <gtest filter>] [PROCESSORS <n> [BUSY <gtest filter>]]
#                 [LIBS libs...])
# One GoogleTest executable per tests/ folder from every .cpp below it.
# RUNS_KEL: the tests run the built `kel` (its path is KEL_BINARY), so the
# executable is built after it; other folders do not wait for the whole tree.
# SERIAL: the tests the filter names hold one lock, so only one runs at once.
# PROCESSORS: how many of ctest's parallel slots each test takes (scripts/test
# runs three for every two cores). A test that runs a daemon, its watch hub,
# session hosts and shells keeps more than one core busy; counted as one, a
# two-core machine runs twice the processes it has cores for, and a daemon's
# fixed ready deadlines start to fail.
# BUSY: only a batch holding a test the filter names takes PROCESSORS slots;
# the others take one. Most tests that drive the real kel wait far more than
# they compute (a remote road's ssh rounds, a deadline, a look interval): the
# whole batch, its daemons and shells included, keeps a third of one core
# busy or less (scripts/test prints each batch's share), so three such
# batches side by side on two cores still leave the daemons room; a batch that
# keeps a core or more busy still runs with the cores to itself.
# Tests run with HOME at an empty directory of the build tree: the shells they
# start read no start-up files of the account running them, whose rc files may
# run slow tools (a version manager's rehash takes a lock every shell start
# waits on) and make a shell's first prompt late on a loaded machine. The
# birth ledger (one per account and boot, bounded) lives there too: the suites
# of other trees on one machine would otherwise fill the account's own.
set(KEL_TESTS_HOME_DIR ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${KEL_TESTS_HOME_DIR})
# A new watch hub gets ten seconds to answer instead of one: a sanitized hub
# starting beside a loaded suite can take longer than a second, and no test
# times that deadline. ctest reads this file before any test and every test
# inherits its environment, the kel processes they start included.
file(WRITE ${CMAKE_BINARY_DIR}/tests-environment.cmake "set(ENV{KEL_TEST_WATCH_HUB_READY_MS} 10000)\n")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_BINARY_DIR}/tests-environment.cmake)

# Most suites hold fewer than eight tests, so a larger cap saves few
# processes, while a batch of eight of the longest tests (remote roads, daemon
# homes) already takes about 90 s on a loaded machine, half the tests phase's
# wall time on many cores. 1 gives every test a process of its own, to tell
# whether a test fails only beside others.
set(KEL_TEST_BATCH 8 CACHE STRING "At most how many tests of one suite run in one test process")

function(kel_test_folder folder)
  cmake_parse_arguments(A "RUNS_KEL" "SERIAL;PROCESSORS;BUSY" "LIBS" ${ARGN})
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target kel_test_${folder})
  add_executable(${target} ${srcs})
  if(KEL_TEST_UNITY)
    # The test units spend most of their compile time on the headers and the
    # inline code every unit emits again; up to 32 files joined into one unit
    # pay for them once (against eight, about half the CPU of the test build's
    # units). Each test file keeps its names in the namespace named
    # after it (tests/lint/test_classes.sh), so joined files never collide.
    # A unit includes its files by their path below tests/ (the include path
    # resolves it), as the libraries' units do, so the compiler cache serves
    # it to a clone in another folder. Files with options of their own compile
    # alone; the folder's CMakeLists sets those before calling this.
    set(joinable)
    foreach(src IN LISTS srcs)
      get_source_file_property(opts ${src} COMPILE_OPTIONS)
      if(opts)
        continue()
      endif()
      list(APPEND joinable ${src})
    endforeach()
    set(units)
    set(joined)
    set(batch)
    set(u 0)
    list(LENGTH joinable left)
    foreach(src IN LISTS joinable)
      list(APPEND batch ${src})
      math(EXPR left "${left} - 1")
      list(LENGTH batch count)
      if(count EQUAL 32 OR left EQUAL 0)
        if(count GREATER 1)
          set(text "")
          foreach(f IN LISTS batch)
            file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${f})
            string(APPEND text "#include \"${rel}\"\n")
          endforeach()
          set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_units/u${u}.cpp)
          file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
          list(APPEND units ${unit})
          list(APPEND joined ${batch})
          math(EXPR u "${u} + 1")
        endif()
        set(batch)
      endif()
    endforeach()
    if(joined)
      set_source_files_properties(${joined} PROPERTIES HEADER_FILE_ONLY ON)
      target_sources(${target} PRIVATE ${units})
    endif()
  endif()
  target_link_libraries(${target} PRIVATE ${A_LIBS} kel_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM kel_test_support)
  if(A_RUNS_KEL)
    add_dependencies(${target} kel)
  endif()
  # Tests that copy, hash or rewrite the whole kel image (hundreds of MB in
  # a sanitizer build), such as the walks that deploy it to a host again and
  # again, run one at a time: side by side they starve each other's daemons
  # past the daemon's fixed ready and inspection deadlines. The rest of the
  # folder still runs in parallel with them, and they start first, so the
  # one at a time ends before the rest of the run does.
  add_dependencies(${target} kel_batch_clock)
  kel_test_batches(${target} CAP ${KEL_TEST_BATCH} SERIAL "${A_SERIAL}" LOCK kel_image
                   PROCESSORS ${A_PROCESSORS} BUSY "${A_BUSY}"
                   PROPERTIES ENVIRONMENT "HOME=${KEL_TESTS_HOME_DIR}"
                   ENVIRONMENT_MODIFICATION "KEL_TEST_BIRTH_LEDGER_HOME=set:${KEL_TESTS_HOME_DIR}")
endfunction()

# kel_static_runtime(<target>)
# Links libstdc++ and libgcc into the executable, so that with the static
# libraries above it needs only libc and libm at run time. The sanitized and
# fuzz builds keep the shared runtime: the sanitizers' run-time replaces
# operator new/delete and the exception entry points by interposing on the
# shared libstdc++, which a copy linked into the executable would override.
function(kel_static_runtime target)
  if(NOT KEL_SANITIZE AND NOT KEL_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
