# Every outside library comes from a Debian 12 package (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(EXPAT REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Debian's libqpid-proton-cpp.pc requires .pc files that the package does not
# ship, so the library is found directly.
find_library(PROTON_CPP_LIBRARY qpid-proton-cpp REQUIRED)
find_path(PROTON_CPP_INCLUDE proton/container.hpp REQUIRED)
add_library(proton::cpp INTERFACE IMPORTED)
target_link_libraries(proton::cpp INTERFACE ${PROTON_CPP_LIBRARY})
target_include_directories(proton::cpp INTERFACE ${PROTON_CPP_INCLUDE})
# Standalone asio (header-only) drives the control loop; only pkg/async's
# sources include it.
find_path(ASIO_INCLUDE asio.hpp REQUIRED)
add_library(asio::asio INTERFACE IMPORTED)
target_include_directories(asio::asio SYSTEM INTERFACE ${ASIO_INCLUDE})
target_compile_definitions(asio::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# ThreadSanitizer does not model the fences asio puts around a handler's
# call (and g++ refuses them under -fsanitize=thread); the io_context's own
# mutex already orders what they would, and that mutex is what it sees.
if(DPX_SANITIZE MATCHES "thread")
  target_compile_definitions(asio::asio INTERFACE ASIO_DISABLE_FENCED_BLOCK)
endif()
if(DPX_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(DPX_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
