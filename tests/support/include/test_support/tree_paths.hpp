// Paths of the build's programs and of the source tree's fixtures, found when a test runs
// rather than compiled in: a test names a path by where it lies below the build folder or
// the source folder, so the same object file serves a clone in any folder (the compiler
// cache reuses it). Every unit that links kf_test_support has this header included first,
// and the build gives such paths as definitions that call these functions.
#pragma once

namespace test_support {

// `relative` below the build folder of the running program: the nearest folder above the
// executable that holds a CMakeCache.txt. Aborts with a message when there is none.
const char* build_path(const char* relative);

// `relative` below the source folder of that build (its CMAKE_HOME_DIRECTORY); it may
// start with "../" for what lies beside the source folder.
const char* source_path(const char* relative);

} // namespace test_support
