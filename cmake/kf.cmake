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
# than parsing what a unit includes (tests/README.md, "CI time"). Library units never get
# one: GCC loads the whole header into every unit, which made a small library unit about
# twice as slow. Every header compiles on its own either way.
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

# Debug information: line tables and function names only (-g1) in every unit of the
# optimised build. A crash, a sanitizer report or a debugger still shows a full backtrace
# with files and lines; what goes is the description of local variables, which cost a
# fifth of a library unit's compile time and most of its object size.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

# Test units are compiled without optimisation: the code under test is the libraries',
# which keep the build type's optimisation, and a test's own code (its cases, its fakes'
# glue) runs for milliseconds. Optimising it was half of a test unit's compile time.
set(KF_TEST_OPTIONS -O0 $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)

# Creates the target that owns the tests' precompiled header; called once the
# dependencies are found (cmake/deps.cmake).
function(kf_precompiled_headers)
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

# The defaults of a test unit: no optimisation, and the precompiled header when asked for.
function(kf_apply_test_defaults target)
  kf_apply_defaults(${target})
  target_compile_options(${target} PRIVATE ${KF_TEST_OPTIONS})
  if(KF_PCH)
    # Asio's configuration macros are part of the precompiled header, so every test is
    # compiled with them (kf_asio gives the same to the units that use Asio).
    target_compile_definitions(${target} PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
    target_precompile_headers(${target} REUSE_FROM kf_pch_test)
  endif()
endfunction()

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
    target_link_libraries(${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  else()
    target_link_libraries(${name} INTERFACE ${A_PUBLIC})
  endif()
endfunction()

# kf_executable(name SOURCES ... [LIBS ...])
function(kf_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kf_apply_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# kf_test(name SOURCES ... LIBS ... [LABELS unit|integration|gui] [TIMEOUT s])
# Every TEST becomes a CTest case with the given label. The sources are compiled as the
# object library `name` (so target_compile_definitions, target_include_directories,
# target_link_libraries and add_dependencies on `name` still reach them), and linked with
# the other tests of the same directory and label into one GoogleTest program
# (kf_test_program); a cold build links a few dozen programs instead of one per test file.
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
endfunction()

# kf_test_program(out_var LABELS ... [TIMEOUT s])
# The test program of this directory for these labels (and time limit, when one is given
# apart from the label's default), created on first use with its CTest discovery.
function(kf_test_program out_var)
  cmake_parse_arguments(A "" "TIMEOUT" "LABELS" ${ARGN})
  if("gui" IN_LIST A_LABELS)
    set(default_timeout 120)
  elseif("integration" IN_LIST A_LABELS)
    set(default_timeout 60)
  else()
    set(default_timeout 20)
  endif()
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" module "${dir}")
  list(JOIN A_LABELS "_" labels)
  set(program ${module}_${labels}_tests)
  if(A_TIMEOUT AND NOT A_TIMEOUT EQUAL default_timeout)
    set(program ${module}_${labels}_${A_TIMEOUT}s_tests)
  else()
    set(A_TIMEOUT ${default_timeout})
  endif()
  set(${out_var} ${program} PARENT_SCOPE)
  if(TARGET ${program})
    return()
  endif()
  # Slower builds (the sanitizer run) stretch every limit alike.
  if(KF_TEST_TIMEOUT_SCALE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${KF_TEST_TIMEOUT_SCALE}")
  endif()
  add_executable(${program})
  target_link_libraries(${program} PRIVATE kf_test_support GTest::gmock GTest::gtest_main)
  # GUI tests each start a real program on the one virtual display; running them one at a
  # time (beside the other tests) keeps a loaded machine from starving their start-up.
  set(extra_properties)
  if("gui" IN_LIST A_LABELS)
    set(extra_properties RESOURCE_LOCK kf_x_display)
  else()
    set_property(GLOBAL APPEND PROPERTY KF_NON_GUI_TESTS ${program})
  endif()
  gtest_discover_tests(${program}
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

# kf_glob_library(name [PUBLIC deps...] [PRIVATE deps...])
# For libraries that several people grow at once: every src/**/*.cpp is a source.
function(kf_glob_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  kf_library(${name} SOURCES ${srcs} ${ARGN})
endfunction()

# kf_glob_tests(lib [LIBS extra...])
# One test binary per tests/<unit>_test.cpp, linked with LIB and LIBS. The label comes
# from the file name: *_integration_test.cpp -> integration, *_gui_test.cpp -> gui,
# anything else -> unit.
function(kf_glob_tests lib)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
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
    kf_test(${lib}_${stem} SOURCES ${t} LIBS ${lib} ${A_LIBS} LABELS ${label})
  endforeach()
endfunction()

# kf_app_library(name ...): an application area library (src/<area>/), linked into the
# kestrafin executable automatically.
function(kf_app_library name)
  kf_library(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KF_APP_LIBS ${name})
endfunction()
