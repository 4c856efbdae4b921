// Sets the process's file-creation mask for the life of one object, for tests of the
// modes that files are created with.
#pragma once

#include <sys/stat.h>

namespace test_support {

class Umask {
public:
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t m_old;
};

} // namespace test_support
