# Third-party dependencies, all from Debian 12 packages (scripts/setup installs them).
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
if(KF_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Standalone Asio is header-only.
add_library(kf_asio INTERFACE)
target_compile_definitions(kf_asio INTERFACE ${KF_ASIO_DEFINITIONS})
target_link_libraries(kf_asio INTERFACE Threads::Threads)
# GCC 12 reports -Wmismatched-new-delete wherever it inlines the allocation and release of
# an Asio coroutine's frame: awaitable_frame_base's own operator new and operator delete,
# which take their blocks from the thread's recycling allocator (aligned_new) and give them
# back to it (aligned_delete), are taken for a mismatched pair. A known false positive of
# GCC, off in the units GCC compiles that use Asio; clang, which compiles the test units
# (KF_TEST_CLANG), keeps its own check of that name (new[] freed by delete).
target_compile_options(kf_asio INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<BOOL:$<TARGET_PROPERTY:KF_COMPILED_BY_CLANG>>>>:-Wno-mismatched-new-delete>)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# ICU: UTS #46 processing of international domain names for the URL parser.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
# libsecret: the desktop's Secret Service, which holds the key that protects stored secret values.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Xlib and XInput2: the window layer's raw-key thread loads them at run time (headers only);
# the tests drive the display through XTest.
pkg_check_modules(XI REQUIRED IMPORTED_TARGET xi x11)
if(KF_BUILD_TESTS)
  pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)
endif()
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
# PNG and JPEG for the preview pages' captures: decoding snapshots, encoding images.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
# Vectorscan: the redactor's matcher for secret sets whose patterns begin in many ways.
pkg_check_modules(HS REQUIRED IMPORTED_TARGET libhs)
# Vectorised UTF-8 validation for the line reader and the JSON reader and writer.
find_package(simdjson REQUIRED)

kf_precompiled_headers()
