// The end of every test process: once gtest has run and reported every test, the async
// runtime is stopped and its threads joined, so that the static destructors that follow
// main meet no task still running. Linked into every test through kf_test_support (the
// anchor below is named in its link options).
#include <core/runtime_shutdown.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
// Referenced from kf_test_support's link options, so that the linker keeps this file.
int kf_test_support_runtime_end = 0;
}

namespace {

class RuntimeEnd : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        if (core::runtime::shutdown()) return;
        // A task never gave its thread back: the destructors would race it, so the process
        // ends here with the tests' outcome instead.
        std::fprintf(stderr, "the async runtime's threads did not end; exiting without static destructors\n");
        std::fflush(nullptr);
        std::_Exit(unit.Passed() ? 0 : 1);
    }
};

const bool s_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RuntimeEnd);
    return true;
}();

} // namespace
