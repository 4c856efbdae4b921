# Project helpers: kf_library, kf_executable, kf_test, kf_add_subdirectories.
include_guard(GLOBAL)

set(KF_WARNINGS -Wall -Wextra -Werror=return-type -Werror=unused-result)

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

function(kf_apply_defaults target)
  target_compile_options(${target} PRIVATE ${KF_WARNINGS})
  target_compile_features(${target} PUBLIC cxx_std_23)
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
# One GoogleTest binary; every TEST becomes a CTest case with the given label.
function(kf_test name)
  if(NOT KF_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    if("gui" IN_LIST A_LABELS)
      set(A_TIMEOUT 120)
    elseif("integration" IN_LIST A_LABELS)
      set(A_TIMEOUT 60)
    else()
      set(A_TIMEOUT 20)
    endif()
  endif()
  # Slower builds (the sanitizer run) stretch every limit alike.
  if(KF_TEST_TIMEOUT_SCALE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${KF_TEST_TIMEOUT_SCALE}")
  endif()
  add_executable(${name} ${A_SOURCES})
  kf_apply_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kf_test_support GTest::gmock GTest::gtest_main)
  # GUI tests each start a real program on the one virtual display; running them one at a
  # time (beside the other tests) keeps a loaded machine from starving their start-up.
  set(extra_properties)
  if("gui" IN_LIST A_LABELS)
    set(extra_properties RESOURCE_LOCK kf_x_display)
  endif()
  if(NOT "gui" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY KF_NON_GUI_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${extra_properties}
    DISCOVERY_TIMEOUT 30)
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
