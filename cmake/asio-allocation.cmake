# Standalone Asio's aligned allocation is fixed for every unit (KF_ASIO_DEFINITIONS,
# cmake/kf.cmake): without ASIO_HAS_STD_ALIGNED_ALLOC=1, units that included a standard
# header before Asio's config allocate the recycling allocator's blocks with
# std::aligned_alloc and the others free them with ::operator delete. AddressSanitizer
# stops such a program at its first allocation and release (alloc-dealloc-mismatch), so a
# sanitizer or fuzz build without it is refused here, at configure time; every fuzz target
# checks it again where it is compiled (tests/fuzz/fuzz.hpp).
#
# Included by cmake/kf.cmake; also run on its own, as the CTest cases AsioAllocation.* do:
#   cmake -DKF_ASIO_DEFINITIONS="A;B=1" -DKF_CHECK_FLAGS="-fsanitize=address" -P cmake/asio-allocation.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(kf_check_asio_allocation definitions flags)
  if(flags MATCHES "-fsanitize=[^ ]*address" AND NOT "ASIO_HAS_STD_ALIGNED_ALLOC=1" IN_LIST definitions)
    message(FATAL_ERROR "A sanitizer or fuzz build needs ASIO_HAS_STD_ALIGNED_ALLOC=1 in "
      "KF_ASIO_DEFINITIONS (cmake/kf.cmake): without it Asio's recycling allocator frees "
      "blocks another way than it allocated them, which AddressSanitizer stops at once.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kf_check_asio_allocation("${KF_ASIO_DEFINITIONS}" "${KF_CHECK_FLAGS}")
endif()
