# Package configuration for programs that link d2ad: find_package(d2ad) gives d2ad::d2ad.
# Every library that its targets link is found first, so that their imported targets exist.
include(CMakeFindDependencyMacro)
find_dependency(CURL)
find_dependency(OpenSSL)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/d2adTargets.cmake")
