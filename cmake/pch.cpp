// The one unit of the target that owns the tests' precompiled header (cmake/kf.cmake).
