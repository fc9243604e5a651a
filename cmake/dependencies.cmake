# System libraries, all from Debian packages installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)

# asio is header-only; use it standalone (no Boost).
add_library(asio INTERFACE)
# One allocator for every file: whether asio picks aligned_alloc otherwise
# depends on include order, and mixing the two is a mismatch ASan reports.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(asio INTERFACE Threads::Threads)

if(QUILLON_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUILLON_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()
