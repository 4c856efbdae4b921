# Project helpers: kf_library, kf_executable, kf_test, kf_add_subdirectories.
include_guard(GLOBAL)

set(KF_WARNINGS -Wall -Wextra -Werror=return-type -Werror=unused-result)

# The fastest linker Debian has (scripts/setup installs mold; lld when it is missing): a
# cold build links a few dozen test programs against the libraries and their debug
# information, which GNU ld does several times slower.
if(NOT DEFINED KF_LINKER)
  set(kf_linker_default "")
  foreach(candidate IN ITEMS mold lld)
    find_program(kf_ld_${candidate} ld.${candidate})
    if(kf_ld_${candidate})
      set(kf_linker_default ${candidate})
      break()
    endif()
  endforeach()
endif()
set(KF_LINKER "${kf_linker_default}" CACHE STRING "Linker given to -fuse-ld= (mold, lld; empty: the compiler's default)")
if(KF_LINKER)
  add_link_options(-fuse-ld=${KF_LINKER})
endif()

# Adds every direct subdirectory of DIR that has a CMakeLists.txt, in name order.
function(kf_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Precompiled headers for test units (KF_PCH, off by default): the standard library,
# standalone Asio, nlohmann-json, GoogleTest and GoogleMock. They paid at -O2, but test
# units are compiled at -O0 (below), where GCC spends longer loading the 180 MB header
# than parsing what a unit includes (tests/README.md, "CI time"). GCC loads the whole
# header into every unit, which made a small library unit about twice as slow: the
# libraries have a lighter header of their own (KF_PCH_LIBS, below). Every header compiles
# on its own either way.
option(KF_PCH "Precompiled headers for the tests' heavy third-party headers (GCC)" OFF)
set(KF_PCH_TEST_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <optional> <ranges> <span> <string> <string_view> <system_error> <unordered_map>
  <utility> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
  <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp>
  <asio/use_awaitable.hpp> <asio/use_future.hpp>
  <nlohmann/json.hpp> <gmock/gmock.h> <gtest/gtest.h>)

# The precompiled header of every unit GCC compiles with optimisation: the libraries, the
# programs, the fakes and the benchmarks (KF_PCH_LIBS, on with GCC). In C++23 the standard
# headers alone took GCC about 2 s to parse in every unit, and with Asio, nlohmann-json
# and fmt most of a typical library unit's time went on reading the same headers
# (tests/README.md, "CI time"); loading them precompiled takes under a second. It is built
# once for each optimisation level (kf_precompiled_headers). A unit whose settings differ
# from the header's (other definitions of the macros the header reads, -fPIC) is refused
# it with a warning (-Winvalid-pch) and reads the headers itself. So every such unit gets
# the settings the header was built with: Asio's and fmt's definitions
# (KF_ASIO_DEFINITIONS and fmt::fmt's, read in kf_precompiled_headers; they touch nothing
# but their own headers) and -pthread (the GTK and GLib flags bring it; it defines
# _REENTRANT, which the C library's headers read). Test units are clang's and never take
# it. -DKF_PCH_LIBS=OFF builds without it: every header still compiles on its own.
set(kf_pch_libs_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(kf_pch_libs_default ON)
endif()
option(KF_PCH_LIBS "A precompiled header of the third-party headers for the units GCC optimises" ${kf_pch_libs_default})
set(KF_PCH_LIB_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <deque> <expected>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility>
  <variant> <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
  <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp>
  <asio/use_awaitable.hpp> <asio/write.hpp>
  <nlohmann/json.hpp> <fmt/format.h>)
set(KF_PCH_LIB_OPTIONS -pthread)

# Standalone Asio's configuration: kf_asio (cmake/deps.cmake) gives it to the units that use
# Asio, and the precompiled headers are built with it. ASIO_HAS_STD_ALIGNED_ALLOC is set
# here rather than left to Asio's config.hpp, which defines it only where a standard header
# (libstdc++'s _GLIBCXX_HAVE_ALIGNED_ALLOC) came before it in the unit: the recycling
# allocator's aligned_new/aligned_delete are inline functions, so units that disagreed gave
# the program one copy that allocates with std::aligned_alloc and, through another unit's
# copy, frees with ::operator delete (AddressSanitizer's alloc-dealloc-mismatch). With the
# macro fixed every unit allocates and frees the same way.
set(KF_ASIO_DEFINITIONS ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
include(${CMAKE_CURRENT_LIST_DIR}/asio-allocation.cmake)
kf_check_asio_allocation("${KF_ASIO_DEFINITIONS}" "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}")

# Debug information: line tables and function names only (-g1) in every unit of the
# optimised build. A crash, a sanitizer report or a debugger still shows a full backtrace
# with files and lines; what goes is the description of local variables, which cost a
# fifth of a library unit's compile time and most of its object size.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

# GCC collects its own garbage whenever its heap has grown by its default minimum (128 MB on
# any machine of a gigabyte or more). A batch of our units allocates 1-2 GB, so it collected
# over and over: about a tenth of a test batch's time. Up to 1 GB it now does not collect
# at all: 5-6% less compile time, 25% more memory at a unit's peak (2.2 GB for the largest;
# scripts/setup runs fewer compiles at once on a machine short of memory).
add_compile_options($<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-heapsize=1048576>)

# Libraries off the measured hot paths are optimised at -O1 in the optimised builds. They
# are the commands, stores and glue between the page, the machines and the platform: their
# time goes on waiting for disks, sockets and the user, and -O2's extra passes took a
# fifth to a quarter of each of their units' compile time (tests/README.md, "CI time").
# The libraries below keep the build type's optimisation: the data paths that the
# benchmarks in bench/ measure (requests and frames to the gateway daemon, QUIC and the
# forwards, the history copy and its search, the IPC round trip, plugin calls and
# archives, images, the terminal's output, the bundle store, the redactor), the fake daemon
# those benchmarks measure against, and the core they all stand on. The
# program ships what the tests test: both are built from the same objects.
set(KF_HOT_LIBRARIES
  core url gw_protocol gw_process p2p gw_net gateway gateway_commands history history_index
  sqlite_db dispatch context webshell kestrafin_bridge gw_plugins plugin_assets
  kestrafin_plugin_host preview gw_oauth terminal web_update
  fake_gw fake_gw_lines)
set(KF_COLD_OPTIONS $<$<CONFIG:Release,RelWithDebInfo>:-O1>)

# Test units are compiled without optimisation: the code under test is the libraries',
# which keep the build type's optimisation, and a test's own code (its cases, its fakes'
# glue) runs for milliseconds. Optimising it was half of a test unit's compile time.
set(KF_TEST_OPTIONS -O0 $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)

# Test units are compiled by clang where it is installed (clang++-19, the Debian 12 package
# the fuzz build uses too); the libraries, programs, fakes and benchmarks by GCC as before.
# At -O0 clang compiled the test units in a fifth less CPU than GCC and half its memory
# (tests/README.md, "CI time"). Both follow the same C++ ABI with the same libstdc++, so
# their objects link into one program, and the code under test is GCC's, as shipped. The
# tests still compile under GCC: -DKF_TEST_CLANG=OFF, the sanitizer build (whose runtime
# is GCC's) and the precompiled header (GCC's format) turn it off.
find_program(KF_TEST_CLANG_CXX NAMES clang++-19)
set(kf_test_clang_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND KF_TEST_CLANG_CXX)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                  OUTPUT_VARIABLE kf_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kf_libgcc_rc)
  if(kf_libgcc_rc EQUAL 0 AND EXISTS "${kf_libgcc}")
    get_filename_component(KF_GCC_DIR "${kf_libgcc}" DIRECTORY)
    set(kf_test_clang_default ON)
  endif()
endif()
option(KF_TEST_CLANG "Compile the test units with clang (KF_TEST_CLANG_CXX)" ${kf_test_clang_default})
# Whether clang really compiles them: it needs GCC's folder, and the precompiled header is
# GCC's.
set(kf_tests_by_clang OFF)
if(KF_TEST_CLANG AND KF_GCC_DIR AND NOT KF_PCH)
  set(kf_tests_by_clang ON)
endif()

# Creates the targets that own the precompiled headers; called once the dependencies are
# found (cmake/deps.cmake).
function(kf_precompiled_headers)
  if(KF_PCH_LIBS)
    get_target_property(fmt_definitions fmt::fmt INTERFACE_COMPILE_DEFINITIONS)
    if(NOT fmt_definitions)
      set(fmt_definitions)
    endif()
    # What the header's targets give it, for the units that take it (kf_apply_lib_pch).
    set(KF_PCH_LIB_DEFINITIONS ${KF_ASIO_DEFINITIONS} ${fmt_definitions} PARENT_SCOPE)
    # One at the build type's optimisation, one at the libraries' off the hot paths: GCC
    # would take an -O2 header in an -O1 unit too, but then optimises the header's inline
    # functions at -O2 there.
    foreach(pch IN ITEMS kf_pch_lib kf_pch_lib_cold)
      add_library(${pch} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
      kf_apply_defaults(${pch})
      target_compile_options(${pch} PRIVATE ${KF_PCH_LIB_OPTIONS})
      target_link_libraries(${pch} PRIVATE kf_asio nlohmann_json::nlohmann_json fmt::fmt)
      target_precompile_headers(${pch} PRIVATE ${KF_PCH_LIB_HEADERS})
    endforeach()
    target_compile_options(kf_pch_lib_cold PRIVATE ${KF_COLD_OPTIONS})
  endif()
  if(NOT KF_PCH OR NOT KF_BUILD_TESTS)
    return()
  endif()
  add_library(kf_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_compile_features(kf_pch_test PUBLIC cxx_std_23)
  target_compile_options(kf_pch_test PRIVATE ${KF_TEST_OPTIONS})
  target_link_libraries(kf_pch_test PRIVATE kf_asio nlohmann_json::nlohmann_json GTest::gmock)
  target_precompile_headers(kf_pch_test PRIVATE ${KF_PCH_TEST_HEADERS})
endfunction()

function(kf_apply_defaults target)
  target_compile_options(${target} PRIVATE ${KF_WARNINGS})
  target_compile_features(${target} PUBLIC cxx_std_23)
endfunction()

# A library's, program's, fake's or benchmark's units take the precompiled header of their
# optimisation (KF_PCH_LIBS), with the settings it was built with; COLD for a library off
# the hot paths (KF_COLD_OPTIONS).
function(kf_apply_lib_pch target)
  cmake_parse_arguments(A "COLD" "" "" ${ARGN})
  if(KF_PCH_LIBS)
    target_compile_definitions(${target} PRIVATE ${KF_PCH_LIB_DEFINITIONS})
    target_compile_options(${target} PRIVATE ${KF_PCH_LIB_OPTIONS})
    if(A_COLD)
      target_precompile_headers(${target} REUSE_FROM kf_pch_lib_cold)
    else()
      target_precompile_headers(${target} REUSE_FROM kf_pch_lib)
    endif()
  endif()
endfunction()

# The optimisation of the library `lib` (KF_HOT_LIBRARIES, or KF_COLD_OPTIONS) and its
# precompiled header, for `target`: the library itself or a part of it built apart.
function(kf_apply_lib_optimisation target lib)
  if(lib IN_LIST KF_HOT_LIBRARIES)
    kf_apply_lib_pch(${target})
  else()
    target_compile_options(${target} PRIVATE ${KF_COLD_OPTIONS})
    kf_apply_lib_pch(${target} COLD)
  endif()
endfunction()

# The defaults of a test unit: no optimisation, and the precompiled header when asked for.
function(kf_apply_test_defaults target)
  kf_apply_defaults(${target})
  target_compile_options(${target} PRIVATE ${KF_TEST_OPTIONS})
  if(kf_tests_by_clang)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/test-cxx
      ${KF_TEST_CLANG_CXX} ${KF_GCC_DIR} ${CMAKE_CXX_COMPILER_LAUNCHER} --kf-compiler)
    # For the options that are GCC's alone (kf_asio).
    set_property(TARGET ${target} PROPERTY KF_COMPILED_BY_CLANG ON)
  endif()
  if(KF_PCH)
    # Asio's configuration macros are part of the precompiled header, so every test is
    # compiled with them (kf_asio gives the same to the units that use Asio).
    target_compile_definitions(${target} PRIVATE ${KF_ASIO_DEFINITIONS})
    target_precompile_headers(${target} REUSE_FROM kf_pch_test)
  endif()
endfunction()

# Unity builds of our own. A target given to kf_unity has its C++ sources compiled BATCH
# at a time as one unit (or, after kf_unity_split, one unit per group), through files that
# kf_write_unity_files writes once every directory is read. Each file includes its sources
# by a path relative to itself, where CMake's own unity files (3.25) name them by absolute
# path: a source's text is part of the compiler cache's key, so with absolute paths a clone
# in another folder missed the cache for every batch. Sources listed in the global property
# KF_UNITY_SKIP (absolute paths) are compiled alone.
function(kf_unity target)
  cmake_parse_arguments(A "" "BATCH" "" ${ARGN})
  set_property(TARGET ${target} PROPERTY KF_UNITY_BATCH ${A_BATCH})
  get_property(targets GLOBAL PROPERTY KF_UNITY_TARGETS)
  if(NOT target IN_LIST targets)
    set_property(GLOBAL APPEND PROPERTY KF_UNITY_TARGETS ${target})
  endif()
endfunction()

# Writes the unit files of every kf_unity target and puts them in place of the sources they
# include. Deferred to the end of the top directory (CMakeLists.txt),
# after kf_unify_tests has gathered each test program's files into its hosts.
#
# GCC takes every source a unit file includes for a header, and so warns of each class
# defined in one that holds a type of the unnamed namespace or a lambda
# (-Wsubobject-linkage), above all the frames of coroutines, which hold the lambdas and
# awaiters they wait on: a class of a header, defined in several units, would be defined
# differently in each. A source is compiled in one unit only, so its classes have a single
# definition; the warning is off in these units (a unit of one source keeps it). The units
# clang compiles (KF_TEST_CLANG) are written without it: clang has no such warning.
set(kf_unity_prologue [=[#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
]=])
function(kf_write_unity_files)
  get_property(targets GLOBAL PROPERTY KF_UNITY_TARGETS)
  get_property(alone GLOBAL PROPERTY KF_UNITY_SKIP)
  foreach(target IN LISTS targets)
    get_target_property(batch ${target} KF_UNITY_BATCH)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(bin ${target} BINARY_DIR)
    get_target_property(group_files ${target} KF_UNITY_GROUP_FILES)
    get_target_property(group_as ${target} KF_UNITY_GROUP_AS)
    get_target_property(group_rest ${target} KF_UNITY_GROUP_REST)
    set(grouped OFF)
    if(group_as)
      set(grouped ON)
    endif()
    set(kept)
    set(keys)
    foreach(src IN LISTS sources)
      if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
        list(APPEND kept "${src}")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
      if(path IN_LIST alone OR generated)
        list(APPEND kept "${src}")
        continue()
      endif()
      set(key batch)
      if(grouped)
        set(key ${group_rest})
        if(path IN_LIST group_files)
          set(key ${group_as})
        endif()
      endif()
      if(NOT key IN_LIST keys)
        list(APPEND keys ${key})
        set(members_${key})
      endif()
      list(APPEND members_${key} ${path})
    endforeach()
    set(out ${bin}/kf_unity/${target})
    set(prologue "${kf_unity_prologue}")
    get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
    if(launcher MATCHES "test-cxx")
      set(prologue "")
    endif()
    foreach(key IN LISTS keys)
      set(members ${members_${key}})
      list(LENGTH members count)
      set(size ${batch})
      if(grouped)
        set(size ${count})
      endif()
      set(index 0)
      math(EXPR last "${count} - 1")
      foreach(start RANGE 0 ${last} ${size})
        list(SUBLIST members ${start} ${size} chunk)
        list(LENGTH chunk chunk_count)
        if(chunk_count EQUAL 1)
          list(APPEND kept ${chunk})
          continue()
        endif()
        set(text "// Generated by cmake/kf.cmake: these sources compiled as one unit.\n${prologue}")
        foreach(member IN LISTS chunk)
          file(RELATIVE_PATH rel ${out} ${member})
          string(APPEND text "#include \"${rel}\"\n")
        endforeach()
        # Written only when its text changes, so a new configure recompiles nothing else.
        set(file ${out}/${key}_${index}.cpp)
        file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
        list(APPEND kept ${file})
        math(EXPR index "${index} + 1")
      endforeach()
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()

# Runs once every directory is read, before kf_unify_tests: the definitions of test units,
# and of the targets given to kf_relocate_paths, that give a path in the build folder or
# the source tree (`VAR="$<TARGET_FILE:program>"`, `VAR="${CMAKE_SOURCE_DIR}/tests/x"`)
# become calls that find that path when the test runs (test_support/tree_paths.hpp). An
# absolute path compiled into a unit is part of the compiler cache's key, so a clone in
# another folder missed the cache for every unit (and, through its merged definitions,
# every batch) that had one. Paths elsewhere (the machine's node, say) stay as they are.
function(kf_relocate_test_paths)
  get_property(targets GLOBAL PROPERTY KF_RELOCATE_TARGETS)
  get_property(programs GLOBAL PROPERTY KF_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    get_target_property(units ${program} KF_TEST_UNITS)
    if(units)
      list(APPEND targets ${units})
    endif()
  endforeach()
  foreach(target IN LISTS targets)
    foreach(property IN ITEMS COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(defs ${target} ${property})
      if(defs)
        kf_relocated_definitions(defs "${defs}")
        set_property(TARGET ${target} PROPERTY ${property} "${defs}")
      endif()
    endforeach()
  endforeach()
endfunction()

# kf_relocate_paths(target ...): a benchmark, fake or test library whose path definitions
# are found at run time like a test unit's; it must link kf_test_support. Its units take
# no precompiled header: kf_test_support's -include of tree_paths.hpp comes first on their
# command line, so GCC could not use the header there and read all of its text instead.
function(kf_relocate_paths)
  set_property(GLOBAL APPEND PROPERTY KF_RELOCATE_TARGETS ${ARGN})
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY DISABLE_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

function(kf_relocated_definitions out_var defs)
  get_filename_component(source_parent ${CMAKE_SOURCE_DIR} DIRECTORY)
  set(relocated)
  foreach(def IN LISTS defs)
    if(def MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
      set(name ${CMAKE_MATCH_1})
      set(value ${CMAKE_MATCH_2})
      if(value MATCHES "^\\$<TARGET_FILE:[^>]+>$")
        set(def "${name}=(::test_support::build_path(\"$<PATH:RELATIVE_PATH,${value},${CMAKE_BINARY_DIR}>\"))")
      elseif(value MATCHES "^/" AND NOT value MATCHES "[$\"\\]")
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${value}" NORMALIZE in_build)
        cmake_path(IS_PREFIX source_parent "${value}" NORMALIZE in_source)
        if(in_build)
          file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${value})
          set(def "${name}=(::test_support::build_path(\"${rel}\"))")
        elseif(in_source)
          file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${value})
          set(def "${name}=(::test_support::source_path(\"${rel}\"))")
        endif()
      endif()
    endif()
    list(APPEND relocated "${def}")
  endforeach()
  set(${out_var} "${relocated}" PARENT_SCOPE)
endfunction()

# Test units compiled together (KF_UNITY_TESTS, on by default): the test files of one test
# program are compiled KF_UNITY_BATCH at a time as one unit, so GoogleTest, Asio and
# nlohmann-json are parsed and instantiated once per batch rather than once per file. Nine
# gateway test files took 41 s as one unit and 137 s one by one (tests/README.md, "CI
# time"). A file's helpers in its unnamed namespace share that namespace with the other
# files of its batch, so their names must not clash; configure with -DKF_UNITY_TESTS=OFF to
# build every file alone (the check that each one still compiles by itself). Thirty-two
# files a unit when clang compiles them (KF_TEST_CLANG), which takes half the memory GCC
# took for sixteen; sixteen with GCC.
option(KF_UNITY_TESTS "Compile the test files of one test program a batch at a time" ON)
set(kf_unity_batch_default 16)
if(kf_tests_by_clang)
  set(kf_unity_batch_default 32)
endif()
set(KF_UNITY_BATCH ${kf_unity_batch_default} CACHE STRING "Test files per combined unit (KF_UNITY_TESTS)")
# Test files compiled alone, from the source root: their helpers' names clash with those of
# another file of their program (renaming the clash takes a file off this list), or they
# include X11's headers, whose macros (Status, Bool, None) rename what a neighbour declares.
set(KF_UNITY_ALONE
  libs/webshell/tests/desktop_window_gui_test.cpp
  libs/p2p/tests/fake_endpoint_test.cpp
  libs/p2p/tests/nat_integration_test.cpp
  libs/p2p/tests/path_message_test.cpp
  libs/p2p/tests/quic_integration_test.cpp
  libs/p2p/tests/quic_test.cpp
  libs/p2p/tests/relay_integration_test.cpp
  libs/p2p/tests/relay_protocol_test.cpp)

# Runs once, after every directory is read (so every property a CMakeLists.txt set on a
# test unit is known): in each test program, the units move their sources into a host unit,
# compiled as a unity build, which takes on their definitions, include directories,
# libraries and dependencies (the program links all of them anyway); the units keep an
# empty file. A unit joins the first host whose options match and none of whose
# definitions gives one of its macros another value.
function(kf_unify_tests)
  get_property(programs GLOBAL PROPERTY KF_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    get_target_property(units ${program} KF_TEST_UNITS)
    if(NOT units)
      continue()
    endif()
    set(hosts)
    foreach(unit IN LISTS units)
      get_target_property(srcs ${unit} SOURCES)
      get_target_property(dir ${unit} SOURCE_DIR)
      set(sources)
      foreach(src IN LISTS srcs)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE src_path)
        list(APPEND sources ${src_path})
        cmake_path(RELATIVE_PATH src_path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
        if(rel IN_LIST KF_UNITY_ALONE)
          set_property(GLOBAL APPEND PROPERTY KF_UNITY_SKIP ${src_path})
        endif()
      endforeach()
      set(options "")
      foreach(p IN ITEMS COMPILE_OPTIONS COMPILE_FEATURES PRECOMPILE_HEADERS_REUSE_FROM)
        get_target_property(v ${unit} ${p})
        string(APPEND options "${p}=${v}\n")
      endforeach()
      get_target_property(defs ${unit} COMPILE_DEFINITIONS)
      if(NOT defs)
        set(defs)
      endif()

      set(host "")
      foreach(candidate IN LISTS hosts)
        get_target_property(host_options ${candidate} KF_UNITY_OPTIONS)
        if(NOT host_options STREQUAL options)
          continue()
        endif()
        get_target_property(host_defs ${candidate} COMPILE_DEFINITIONS)
        set(clash OFF)
        foreach(def IN LISTS defs)
          string(REGEX REPLACE "=.*" "" name "${def}")
          foreach(host_def IN LISTS host_defs)
            string(REGEX REPLACE "=.*" "" host_name "${host_def}")
            if(name STREQUAL host_name AND NOT def STREQUAL host_def)
              set(clash ON)
            endif()
          endforeach()
        endforeach()
        if(NOT clash)
          set(host ${candidate})
          break()
        endif()
      endforeach()
      if(NOT host)
        set_property(TARGET ${unit} PROPERTY KF_UNITY_OPTIONS "${options}")
        list(APPEND hosts ${unit})
        continue()
      endif()

      target_sources(${host} PRIVATE ${sources})
      set_property(TARGET ${unit} PROPERTY SOURCES ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
      if(defs)
        target_compile_definitions(${host} PRIVATE ${defs})
      endif()
      get_target_property(includes ${unit} INCLUDE_DIRECTORIES)
      if(includes)
        target_include_directories(${host} PRIVATE ${includes})
      endif()
      get_target_property(libs ${unit} LINK_LIBRARIES)
      if(libs)
        target_link_libraries(${host} PRIVATE ${libs})
      endif()
      get_target_property(deps ${unit} MANUALLY_ADDED_DEPENDENCIES)
      if(deps)
        add_dependencies(${host} ${deps})
      endif()
      kf_unity(${host} BATCH ${KF_UNITY_BATCH})
    endforeach()
  endforeach()
endfunction()

# Library units compiled together (KF_UNITY_LIBS, on by default): the sources of one
# library are compiled KF_UNITY_LIBS_BATCH at a time as one unit, so the standard library,
# Asio, nlohmann-json and fmt are parsed once per batch. Names in one file's unnamed
# namespace are shared with the rest of its batch; files whose names clash are listed in
# KF_UNITY_LIBS_ALONE. -DKF_UNITY_LIBS=OFF builds every file alone.
option(KF_UNITY_LIBS "Compile the sources of one library a batch at a time" ON)
set(KF_UNITY_LIBS_BATCH 16 CACHE STRING "Library sources per combined unit (KF_UNITY_LIBS)")
# Library sources compiled alone, from the source root: a helper or constant in their
# unnamed namespace has the name of one in another file of the library (mostly the log
# target), or they include X11's headers, whose macros (Status, Bool, None, Window …) would
# rename what the rest of a batch declares. Renaming a clash takes a file off this list.
set(KF_UNITY_LIBS_ALONE
  libs/p2p/src/relay_datagrams.cpp
  libs/p2p/src/relay_link.cpp
  libs/webshell/src/desktop/device.cpp
  libs/webshell/src/desktop/event_loop.cpp
  libs/webshell/src/desktop/geometry.cpp
  libs/webshell/src/desktop/window.cpp
  src/history_index/src/writer.cpp
  tests/fakes/fake-gw/src/script.cpp)

# kf_library(name SOURCES ... [PUBLIC deps...] [PRIVATE deps...])
# A static library; headers in include/ are public, src/ is private.
function(kf_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(A_SOURCES)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    endif()
    kf_apply_defaults(${name})
    kf_apply_lib_optimisation(${name} ${name})
    target_link_libraries(${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
    if(KF_UNITY_LIBS)
      kf_unity(${name} BATCH ${KF_UNITY_LIBS_BATCH})
      foreach(src IN LISTS A_SOURCES)
        get_filename_component(src_path "${src}" ABSOLUTE)
        file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src_path}")
        if(rel IN_LIST KF_UNITY_LIBS_ALONE)
          set_property(GLOBAL APPEND PROPERTY KF_UNITY_SKIP ${src_path})
        endif()
      endforeach()
    endif()
  else()
    target_link_libraries(${name} INTERFACE ${A_PUBLIC})
  endif()
endfunction()

# kf_unity_split(target AS group FILES file... REST group)
# Compiles the given sources of a library (paths from the library's directory) as one
# unit and the rest as another (CMake unity groups). A program takes a whole unit from the
# archive for one symbol, so a library whose plain code shares a unit with code that calls
# GTK or WebKit makes every program using the plain part load WebKit too, about a tenth of
# a second of each process's start (tests/README.md, "CI time"). Nothing happens without
# KF_UNITY_LIBS, where every file is a unit of its own anyway.
function(kf_unity_split target)
  cmake_parse_arguments(A "" "AS;REST" "FILES" ${ARGN})
  if(NOT KF_UNITY_LIBS)
    return()
  endif()
  set(files)
  foreach(src IN LISTS A_FILES)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE src_path)
    list(APPEND files ${src_path})
  endforeach()
  set_target_properties(${target} PROPERTIES
    KF_UNITY_GROUP_FILES "${files}" KF_UNITY_GROUP_AS ${A_AS} KF_UNITY_GROUP_REST ${A_REST})
endfunction()

# kf_executable(name SOURCES ... [LIBS ...])
function(kf_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kf_apply_defaults(${name})
  kf_apply_lib_pch(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# kf_test(name SOURCES ... LIBS ... [LABELS unit|integration|gui] [TIMEOUT s])
# Every TEST becomes a CTest case with the given label. The sources are compiled as the
# object library `name` (so target_compile_definitions, target_include_directories,
# target_link_libraries and add_dependencies on `name` still reach them), and linked with
# the other tests of the same directory and label into one GoogleTest program
# (kf_test_program; the gui tests of all directories share one, and the directories of a
# kf_test_group share theirs); a cold build links a few dozen programs instead of one per
# test file.
# Each CTest case still runs in a process of its own.
function(kf_test name)
  if(NOT KF_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_library(${name} OBJECT ${A_SOURCES})
  kf_apply_test_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kf_test_support GTest::gmock GTest::gtest)
  kf_test_program(program LABELS ${A_LABELS} TIMEOUT ${A_TIMEOUT})
  target_link_libraries(${program} PRIVATE ${name})
  set_property(TARGET ${name} PROPERTY KF_TEST_PROGRAM ${program})
  set_property(TARGET ${program} APPEND PROPERTY KF_TEST_UNITS ${name})
  get_target_property(grouped ${program} KF_TEST_GROUPED)
  if(grouped)
    # The suites this file defines, which kf_discover_group_tests lists for this directory.
    foreach(src IN LISTS A_SOURCES)
      file(READ ${src} text)
      string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TYPED_)?TEST(_F|_P)?\\([ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*" tests "${text}")
      foreach(test IN LISTS tests)
        string(REGEX REPLACE ".*\\([ \t\r\n]*" "" suite "${test}")
        if(suite)
          set_property(DIRECTORY APPEND PROPERTY KF_TEST_SUITES_${program} ${suite})
        endif()
      endforeach()
    endforeach()
  endif()
endfunction()

# kf_test_group(group [LABELS label...])
# This directory's unit and integration tests (or those of the given labels) go into the
# test programs of GROUP, <group>_<labels>_tests, shared with the other directories that
# name it. An area with one or two test files of a label made a program of its own, its
# files compiled alone: GoogleTest, Asio and nlohmann-json parsed and instantiated for one
# file (about twice its share in a batch of eight) and a link of its own (tests/README.md,
# "CI time"). Every case of a program loads the shared libraries of all its directories and
# runs their static initialisers, so a group holds only directories whose programs load the
# same kind (WebKit, GTK without WebKit, GLib, the network libraries curl, gnutls and
# ngtcp2, or none of these), and an area whose program is much larger or builds large
# tables when it starts keeps its own. Every case keeps its name, label, time limit and
# working directory (its own directory's build folder): each directory lists its own cases
# of the shared program, by the suites its files define (kf_discover_group_tests), so two
# directories of a group must not share a suite name.
function(kf_test_group group)
  cmake_parse_arguments(A "" "" "LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit integration)
  endif()
  foreach(label IN LISTS A_LABELS)
    set_property(DIRECTORY PROPERTY KF_TEST_GROUP_${label} ${group})
  endforeach()
endfunction()

# Run at the end of each directory that has tests in a group's program: the CTest cases of
# this directory, found in the program when CTest starts (a program's own discovery after
# its link can only be declared in the directory that made it) by the suites of this
# directory's files (`Suite.*`, and `*/Suite.*` for the instances of a TEST_P).
function(kf_discover_group_tests)
  get_property(programs DIRECTORY PROPERTY KF_GROUP_PROGRAMS)
  foreach(program IN LISTS programs)
    get_property(suites DIRECTORY PROPERTY KF_TEST_SUITES_${program})
    if(NOT suites)
      # An empty filter would list every case of the program here.
      message(FATAL_ERROR "No TEST, TEST_F or TEST_P in the tests of ${CMAKE_CURRENT_SOURCE_DIR} for ${program}")
    endif()
    list(REMOVE_DUPLICATES suites)
    set(filter)
    foreach(suite IN LISTS suites)
      get_target_property(owner ${program} KF_SUITE_DIR_${suite})
      if(owner AND NOT owner STREQUAL CMAKE_CURRENT_SOURCE_DIR)
        message(FATAL_ERROR "Test suite ${suite} of ${CMAKE_CURRENT_SOURCE_DIR} is also one of "
          "${owner}: the two directories cannot share the program ${program}")
      endif()
      set_property(TARGET ${program} PROPERTY KF_SUITE_DIR_${suite} ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND filter "${suite}.*" "*/${suite}.*")
    endforeach()
    list(JOIN filter ":" filter)
    get_target_property(labels ${program} KF_TEST_LABELS)
    get_target_property(timeout ${program} KF_TEST_TIMEOUT)
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# kf_test_program(out_var LABELS ... [TIMEOUT s])
# The test program of this directory for these labels (and time limit, when one is given
# apart from the label's default), created on first use with its CTest discovery:
# <dir>_<labels>_tests, <group>_<labels>_tests when the directory is in a kf_test_group
# for these labels, or kf_gui_tests (kf_gui_<limit>s_tests) for the gui tests.
function(kf_test_program out_var)
  cmake_parse_arguments(A "" "TIMEOUT" "LABELS" ${ARGN})
  set(gui OFF)
  if("gui" IN_LIST A_LABELS)
    set(gui ON)
    set(default_timeout 120)
  elseif("integration" IN_LIST A_LABELS)
    set(default_timeout 60)
  else()
    set(default_timeout 20)
  endif()
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" module "${dir}")
  # The gui tests of every directory share one program (one per time limit): most areas
  # have a single gui test file, and a program of one file compiled GoogleTest, Asio and
  # the window code's headers for itself and was linked for itself (eight such files took
  # 92 s of CPU one by one, 21 s as one unit). Their cases load the union of the areas'
  # libraries, which for a gui test is WebKit anyway.
  list(JOIN A_LABELS "_" labels)
  get_property(group DIRECTORY PROPERTY KF_TEST_GROUP_${labels})
  if(gui)
    set(module kf)
    set(group "")
  elseif(group)
    set(module ${group})
  endif()
  set(program ${module}_${labels}_tests)
  if(A_TIMEOUT AND NOT A_TIMEOUT EQUAL default_timeout)
    set(program ${module}_${labels}_${A_TIMEOUT}s_tests)
  else()
    set(A_TIMEOUT ${default_timeout})
  endif()
  set(${out_var} ${program} PARENT_SCOPE)
  if(group)
    # Each directory of a group lists its own cases (kf_discover_group_tests).
    get_property(programs DIRECTORY PROPERTY KF_GROUP_PROGRAMS)
    if(NOT programs)
      cmake_language(DEFER CALL kf_discover_group_tests)
    endif()
    if(NOT program IN_LIST programs)
      set_property(DIRECTORY APPEND PROPERTY KF_GROUP_PROGRAMS ${program})
    endif()
  endif()
  if(TARGET ${program})
    return()
  endif()
  # Slower builds (the sanitizer run) stretch every limit alike.
  if(KF_TEST_TIMEOUT_SCALE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${KF_TEST_TIMEOUT_SCALE}")
  endif()
  add_executable(${program})
  target_link_libraries(${program} PRIVATE kf_test_support GTest::gmock GTest::gtest_main)
  set(working_directory ${CMAKE_CURRENT_BINARY_DIR})
  if(gui)
    # Not in the folder of whichever directory happened to declare the first of its tests.
    set(working_directory ${CMAKE_BINARY_DIR}/tests)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${working_directory})
  endif()
  set_property(GLOBAL APPEND PROPERTY KF_TEST_PROGRAMS ${program})
  get_property(unify_pending GLOBAL PROPERTY KF_UNIFY_PENDING)
  if(NOT unify_pending)
    set_property(GLOBAL PROPERTY KF_UNIFY_PENDING ON)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kf_relocate_test_paths)
    if(KF_UNITY_TESTS)
      cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kf_unify_tests)
    endif()
  endif()
  # Each gui case runs on an X server of its own, started by the program before main
  # (tests/support/src/private_display.cpp), so gui cases run side by side like the
  # others; a case counts as two of CTest's parallel jobs, since it starts a real program
  # or webview (WebKit's processes) and spends its time on the CPU where most other cases
  # wait on sockets and timers. On a first run CTest has no record of the tests' times
  # and starts them in the order they were declared, which puts most gui tests
  # (src/preview, tests/e2e) near the end; a cost starts them first, and once CTest has
  # measured times it orders by those.
  set(extra_properties)
  if(gui)
    target_sources(${program} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/src/private_display.cpp)
    set(extra_properties ENVIRONMENT KF_TEST_PRIVATE_DISPLAY=1 PROCESSORS 2 COST 10)
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
      # The sanitizer build: a leak's stack is followed through the desktop's libraries,
      # which keep no frame pointers, so that the leaks of theirs that
      # tests/sanitize/lsan.supp names are known by it (twice the time, so not for the
      # other cases, some of which time themselves).
      list(APPEND extra_properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
    endif()
  else()
    set_property(GLOBAL APPEND PROPERTY KF_NON_GUI_TESTS ${program})
  endif()
  if(group)
    set_target_properties(${program} PROPERTIES KF_TEST_GROUPED ON
      KF_TEST_LABELS "${A_LABELS}" KF_TEST_TIMEOUT ${A_TIMEOUT})
    return()
  endif()
  gtest_discover_tests(${program}
    WORKING_DIRECTORY ${working_directory}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${extra_properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kf_runs_programs(target VAR program [VAR program ...])
# A test or benchmark that starts programs of this build: each VAR is defined to the
# program's path, and the programs are built before the target. Nothing happens when the
# target does not exist (tests or benchmarks left out).
function(kf_runs_programs target)
  if(NOT TARGET ${target})
    return()
  endif()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs var program)
    target_compile_definitions(${target} PRIVATE ${var}="$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endwhile()
endfunction()

# The test program (src/CMakeLists.txt: kestrafin_testing, tests/README.md) is the program
# a user runs plus the test seams that environment variables turn on. A seam is never
# compiled into the program a user runs, whatever KF_BUILD_TESTS says; everything else the
# two programs share, compiled once.
#
# kf_link_by_program(<lib> PLAIN <target> SEAMS <target>)
# <lib> links SEAMS in a program whose property KF_TEST_SEAMS is on (the test program) and
# PLAIN in every other program and test: the choice is made for the program being linked,
# through every library between it and <lib>.
function(kf_link_by_program lib)
  cmake_parse_arguments(A "" "PLAIN;SEAMS" "" ${ARGN})
  if(KF_BUILD_TESTS)
    target_link_libraries(${lib} PUBLIC "$<IF:$<BOOL:$<TARGET_PROPERTY:KF_TEST_SEAMS>>,${A_SEAMS},${A_PLAIN}>")
  else()
    target_link_libraries(${lib} PUBLIC ${A_PLAIN})
  endif()
endfunction()

# kf_test_seams(<lib> SOURCES <file>...)
# The units of <lib> that hold its test seams, kept out of its other sources (in
# <dir>/seams/). They are compiled twice, each build a library of its own: <lib>_seams
# with KF_TEST_SEAMS defined, for the test program only, and <lib>_no_seams without it,
# for everything else (kf_link_by_program). A unit tests `#ifdef KF_TEST_SEAMS` around
# what reads the environment and, without it, gives the program's own behaviour.
function(kf_test_seams lib)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  set(variants ${lib}_no_seams)
  if(KF_BUILD_TESTS)
    list(APPEND variants ${lib}_seams)
  endif()
  foreach(variant IN LISTS variants)
    add_library(${variant} STATIC ${A_SOURCES})
    kf_apply_defaults(${variant})
    kf_apply_lib_optimisation(${variant} ${lib})
    # The library's headers and dependencies (a cycle of static libraries, which CMake
    # repeats on the link line as needed).
    target_link_libraries(${variant} PRIVATE ${lib})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_include_directories(${variant} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    endif()
  endforeach()
  if(KF_BUILD_TESTS)
    target_compile_definitions(${lib}_seams PRIVATE KF_TEST_SEAMS=1)
  endif()
  kf_link_by_program(${lib} PLAIN ${lib}_no_seams SEAMS ${lib}_seams)
endfunction()

# kf_glob_library(name [PUBLIC deps...] [PRIVATE deps...])
# For libraries that several people grow at once: every src/**/*.cpp is a source.
function(kf_glob_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  kf_library(${name} SOURCES ${srcs} ${ARGN})
endfunction()

# kf_glob_tests(lib [LIBS extra...] [TIMEOUTS unit seconds ...])
# One test binary per tests/<unit>_test.cpp, linked with LIB and LIBS. The label comes
# from the file name: *_integration_test.cpp -> integration, *_gui_test.cpp -> gui,
# anything else -> unit. TIMEOUTS gives a unit (its file name without .cpp) a time limit
# of its own per case (kf_test's TIMEOUT).
function(kf_glob_tests lib)
  cmake_parse_arguments(A "" "" "LIBS;TIMEOUTS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    if(stem MATCHES "_gui_test$")
      set(label gui)
    elseif(stem MATCHES "_integration_test$")
      set(label integration)
    else()
      set(label unit)
    endif()
    set(timeout)
    list(FIND A_TIMEOUTS ${stem} at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET A_TIMEOUTS ${at} seconds)
      set(timeout TIMEOUT ${seconds})
    endif()
    kf_test(${lib}_${stem} SOURCES ${t} LIBS ${lib} ${A_LIBS} LABELS ${label} ${timeout})
  endforeach()
endfunction()

# kf_app_library(name ...): an application area library (src/<area>/), linked into the
# kestrafin executable automatically.
function(kf_app_library name)
  kf_library(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KF_APP_LIBS ${name})
endfunction()
