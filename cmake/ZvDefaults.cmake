# Build options and helpers shared by every module.
#
#   zv_target_defaults(target)           warnings, include root, sanitizers
#   zv_add_gtest(name SOURCES ... LIBS ...)   a GoogleTest executable registered with CTest,
#                                        built on the tests' shared precompiled header (clang)
#   zv_add_fuzzer(name SOURCES ... LIBS ... [SEEDS dir])  a libFuzzer target (clang + ZV_FUZZ)
#                                        or, with any other build, a short randomised smoke run
#                                        under CTest; both start from the seed folder (default
#                                        fuzz_seeds/<name> beside the first source), which must
#                                        exist
#   zv_add_bench(name SOURCES ... LIBS ...)   a Google Benchmark executable (ZV_BUILD_BENCH)

option(ZV_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
option(ZV_FUZZ "Build libFuzzer targets (clang only)" OFF)
option(ZV_BUILD_BENCH "Build the benchmarks" OFF)

find_package(Threads REQUIRED)
include(GNUInstallDirs)
# GoogleTest is needed only to build the tests: without it (scripts/install-deps.sh without
# --test) the programs build alone; ZV_BUILD_TESTS=ON asks for the tests and fails without it.
find_package(GTest QUIET)
option(ZV_BUILD_TESTS "Build the tests (needs GoogleTest)" ${GTest_FOUND})
if(ZV_BUILD_TESTS AND NOT GTest_FOUND)
  message(FATAL_ERROR "ZV_BUILD_TESTS needs GoogleTest: scripts/install-deps.sh --test")
endif()

get_filename_component(ZV_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

if(ZV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZV_FUZZ)
  # A UBSan finding ends the run like an ASan one, instead of scrolling past as a print.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_compile_definitions(ZV_FUZZ_LIBFUZZER)
  add_link_options(-fsanitize=address,undefined)
endif()

function(zv_target_defaults target)
  target_include_directories(${target} PUBLIC ${ZV_ROOT})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 reports -Wrestrict inside libstdc++'s own std::string::insert when optimising
  # (a known false positive of that release); the warning stays on with other compilers.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  target_compile_definitions(${target} PUBLIC _FILE_OFFSET_BITS=64)
endfunction()

# GoogleTest and the standard headers most tests include, parsed once into one precompiled
# header that every GoogleTest executable reuses: the sanitizer build's test compiles take about
# a quarter less. The flags that shape it are the ones every test has: the defaults, GoogleTest's
# definitions and the source root. Clang only: GCC 12 compiling through a precompiled header
# reports its false -Warray-bounds and -Wstringop-overflow findings inside libstdc++'s
# std::string as if they were the test's, so the Release compile reads the headers as they are.
function(zv_test_precompiled_headers target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  if(NOT TARGET zv_test_pch)
    add_library(zv_test_pch OBJECT ${ZV_ROOT}/tests/common_headers.cpp)
    zv_target_defaults(zv_test_pch)
    target_link_libraries(zv_test_pch PRIVATE GTest::gtest Threads::Threads)
    target_compile_definitions(zv_test_pch PRIVATE ZV_SOURCE_ROOT="${ZV_ROOT}")
    target_precompile_headers(zv_test_pch PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map>
      <memory> <set> <sstream> <string> <thread> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM zv_test_pch)
endfunction()

function(zv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  zv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Fixtures are found from the source tree whether the program runs under CTest (which also
  # sets ZV_SOURCE_DIR) or by itself.
  target_compile_definitions(${name} PRIVATE ZV_SOURCE_ROOT="${ZV_ROOT}")
  zv_test_precompiled_headers(${name})
  # Each test runs in its own process with a fresh working folder under the build tree.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "ZV_SOURCE_DIR=${ZV_ROOT}")
endfunction()

function(zv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SEEDS)
    list(GET ARG_SOURCES 0 first)
    get_filename_component(first "${first}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(dir "${first}" DIRECTORY)
    set(ARG_SEEDS "${dir}/fuzz_seeds/${name}")
  endif()
  if(NOT IS_DIRECTORY "${ARG_SEEDS}")
    message(FATAL_ERROR "fuzz target ${name}: no seed folder ${ARG_SEEDS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  zv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  if(ZV_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # `make fuzz` reads the seed folder of each target from here.
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}.seeds" "${ARG_SEEDS}\n")
  else()
    # Without libFuzzer the same entry point is driven by the seeds and a short run of random
    # and mutated inputs, so every build exercises the parsers under the sanitizers.
    if(NOT TARGET zv_fuzz_smoke_main)
      add_library(zv_fuzz_smoke_main STATIC ${ZV_ROOT}/tests/fuzz/fuzz_smoke_main.cpp)
      zv_target_defaults(zv_fuzz_smoke_main)
    endif()
    target_link_libraries(${name} PRIVATE zv_fuzz_smoke_main)
    add_test(NAME ${name} COMMAND ${name} 3000 "${ARG_SEEDS}")
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

function(zv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ZV_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  zv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
