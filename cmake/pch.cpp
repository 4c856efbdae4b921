// The one unit of each target that owns a precompiled header (cmake/kf.cmake).
