# Helpers that every package's CMakeLists.txt uses.
#
#   dpx_library(NAME <name> SOURCES ... [DEPS ...])      -> static library dpx_<name>
#   dpx_test(NAME <name> SOURCES ... [DEPS ...] [LABELS ...])
#   dpx_benchmark(NAME <name> SOURCES ... [DEPS ...])
#   dpx_fuzz(NAME <name> SOURCES ... [DEPS ...])           -> libFuzzer target (DPX_FUZZ=ON only)
#
# Include paths are relative to the repository root: #include "pkg/errors/error.h".

set(DPX_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual
                 -Wimplicit-fallthrough)
if(DPX_WERROR)
  list(APPEND DPX_WARNINGS -Werror)
endif()

# Log lines name source files relative to the repository.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(DPX_SANITIZE)
  add_compile_options(-fsanitize=${DPX_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${DPX_SANITIZE})
endif()

# Fuzzing: clang, with the sanitizers and libFuzzer's coverage on every
# library; only the fuzz targets link the fuzzer's main. A fuzz build is a
# build of its own (scripts/fuzz.sh), with the tests and benchmarks off.
option(DPX_FUZZ "Build the libFuzzer targets (*_fuzz.cpp); needs clang" OFF)
if(DPX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "DPX_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Compiler hardening, as Debian builds its packages (dpkg-buildflags with
# hardening=+all): a stack protector, bounds-checked libc calls, control-flow
# protection, a read-only relocation table bound at start-up, and a
# position-independent executable. FORTIFY needs the optimiser and gets in the
# way of the sanitizers' own checks, so Debug, sanitizer and fuzz builds go
# without it.
option(DPX_HARDENING "Build with the compiler's hardening flags" ON)
if(DPX_HARDENING)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  check_cxx_compiler_flag(-fcf-protection DPX_HAVE_CF_PROTECTION)
  if(DPX_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  if(NOT DPX_SANITIZE AND NOT DPX_FUZZ)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

function(_dpx_common target)
  target_compile_options(${target} PRIVATE ${DPX_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

function(dpx_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(dpx_${ARG_NAME} STATIC ${ARG_SOURCES})
  _dpx_common(dpx_${ARG_NAME})
  target_link_libraries(dpx_${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

function(dpx_test)
  if(NOT DPX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  _dpx_common(${ARG_NAME})
  # The test code itself is built unoptimised and with line tables only: that
  # halves the time to compile the tests (most of a build), while the libraries
  # under test keep the build's own flags.
  target_compile_options(${ARG_NAME} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0> -g1)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Tests that share the broker, or the multicast groups and the service
  # binary's ports (multicast and end-to-end tests), run one at a time.
  set(_locks "")
  if("amqp" IN_LIST ARG_LABELS)
    list(APPEND _locks amqp)
  endif()
  if("multicast" IN_LIST ARG_LABELS OR "e2e" IN_LIST ARG_LABELS)
    list(APPEND _locks network)
  endif()
  set(_props LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(_locks)
    list(APPEND _props RESOURCE_LOCK "${_locks}")
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()

function(dpx_benchmark)
  if(NOT DPX_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  _dpx_common(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# A libFuzzer target. Its seed corpus is the folder fuzz/<name>/ beside the
# package's CMakeLists.txt, its dictionary fuzz/<name>.dict when there is one.
# Every target is listed in <build>/fuzz-targets.tsv (name, binary, corpus,
# dictionary), which scripts/fuzz.sh reads.
function(dpx_fuzz)
  if(NOT DPX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  _dpx_common(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${ARG_NAME})
  if(NOT IS_DIRECTORY ${_corpus})
    message(FATAL_ERROR "fuzz target ${ARG_NAME} has no seed corpus in ${_corpus}")
  endif()
  set(_dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${ARG_NAME}.dict)
  if(NOT EXISTS ${_dict})
    set(_dict "-")
  endif()
  set_property(GLOBAL APPEND PROPERTY DPX_FUZZ_ROWS
               "${ARG_NAME}\t$<TARGET_FILE:${ARG_NAME}>\t${_corpus}\t${_dict}\n")
endfunction()

function(_dpx_write_fuzz_targets)
  get_property(_rows GLOBAL PROPERTY DPX_FUZZ_ROWS)
  list(SORT _rows)
  string(JOIN "" _content ${_rows})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.tsv CONTENT "${_content}")
endfunction()
if(DPX_FUZZ)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _dpx_write_fuzz_targets)
endif()
