# Helpers that make a new library, test, fuzz target or benchmark a few lines.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tl-expected REQUIRED)
if(VORN_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()
if(VORN_BENCH)
  find_package(benchmark REQUIRED)
endif()

# CI builds every test from scratch and compiles the tests' own code without
# debug information, which saves about a tenth of each test file's compile; a
# sanitizer report still gives file and line inside the libraries, and names
# the test's functions.
option(VORN_TEST_DEBUG_INFO "Compile the tests' own code with the build type's debug information" ON)

# Most of a file's compile goes to the headers that every file of a library or
# test program shares (nlohmann's JSON, fmt, Asio, GoogleTest and the code they
# instantiate, which a sanitized build instruments again in every object), not
# to its own few functions. A unity build compiles each library's and test
# program's files together, in batches of VORN_UNITY_BATCH files, so those
# headers are read and their code generated once per batch. Off by default, so
# that changing one file recompiles only that file; CI turns it on. A file that
# cannot share a translation unit with its neighbours says so with the
# SKIP_UNITY_BUILD_INCLUSION source property.
option(VORN_UNITY "Compile each library's and test program's files together (unity build)" OFF)
set(VORN_UNITY_BATCH 8 CACHE STRING "Files per unity translation unit")

set(VORN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
# GCC 12 falsely reports overlapping copies (-Wrestrict) inside the standard
# library's string insert once "literal" + std::string&& is inlined in an
# optimised build; the construct is correct and common, so that one warning is
# off for GCC 12's optimised builds alone (Debug keeps its flags, and so its
# compiler cache).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VORN_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
if(VORN_WERROR)
  list(APPEND VORN_WARNINGS -Werror)
endif()

if(VORN_SANITIZE)
  # GCC's flow analysis under the sanitizers reports uninitialised reads deep in
  # the standard library (std::regex, std::function) that are not there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VORN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORN_FUZZ needs clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Header-only third-party settings shared by every target.
# ASIO_DISABLE_STD_ALIGNED_ALLOC: asio otherwise picks its allocator by whether a
# standard header came first, so two files could allocate and free differently.
add_compile_definitions(TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0 SPDLOG_FMT_EXTERNAL=1 ASIO_DISABLE_STD_ALIGNED_ALLOC=1)

# vorn_unity(TARGET sources...): with VORN_UNITY, compiles the target's files
# together in batches (see VORN_UNITY above).
function(vorn_unity name)
  list(LENGTH ARGN source_count)
  if(NOT VORN_UNITY OR source_count LESS 2)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VORN_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes every file a unity source includes for a header, and so warns
    # of each type that uses another file's anonymous namespace (a test's
    # fixture, say); within one target that is what the file means.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# vorn_library(NAME SOURCES a.cpp b.cpp DEPS lib... [INCLUDE dir])
# A static library whose public headers live in INCLUDE (default: ./include).
function(vorn_library name)
  cmake_parse_arguments(A "" "INCLUDE" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_INCLUDE)
    set(A_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${A_INCLUDE})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  vorn_unity(${name} ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} tl::expected Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# vorn_executable(NAME SOURCES ... DEPS ...)
function(vorn_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tl::expected Threads::Threads)
endfunction()

# vorn_test(NAME SOURCES a_test.cpp DEPS lib... [LABELS root;e2e] [TIMEOUT s] [COST s])
# One GoogleTest binary; every TEST becomes its own CTest entry. COST, about
# the seconds its longest test takes, lets a parallel ctest start the program's
# tests first: a clean checkout has no timings of earlier runs, and a test of
# two minutes started last keeps the run going on one processor that long.
function(vorn_test name)
  if(NOT VORN_TESTS OR VORN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  vorn_unity(${name} ${A_SOURCES})
  if(NOT VORN_TEST_DEBUG_INFO)
    target_compile_options(${name} PRIVATE -g0)
  endif()
  target_compile_definitions(${name} PRIVATE
    VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_COST)
    list(APPEND props COST ${A_COST})
  endif()
  list(LENGTH A_LABELS label_count)
  if(label_count EQUAL 1)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  # The listing runs when ctest starts the program's first test; a sanitized
  # program on a loaded 2-core machine can take far longer than the default
  # 5 s to start and list its tests, and a listing cut short runs none.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES ${props})
  if(label_count GREATER 1)
    # Test discovery passes properties on as a flat list, which splits a list
    # of labels; they are set on the discovered tests by a script that ctest
    # reads after the discovery's own.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${script}
      "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${A_LABELS}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# vorn_fuzz(NAME SOURCE f.cpp CORPUS dir DEPS lib...)
# The target defines LLVMFuzzerTestOneInput. With VORN_FUZZ it is a libFuzzer
# binary; otherwise it is linked with a replay driver that feeds it every file
# of its corpus, registered as an ordinary test.
function(vorn_fuzz name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(VORN_FUZZ)
    add_executable(${name} ${A_SOURCE})
    target_link_libraries(${name} PRIVATE ${A_DEPS} -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
    set_property(GLOBAL APPEND PROPERTY VORN_FUZZ_TARGETS "${name}|${A_CORPUS}")
  elseif(VORN_TESTS)
    if(NOT TARGET vorn_fuzz_replay_main)
      # One object for all replay programs rather than a compile in each.
      add_library(vorn_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/common/src/fuzz_replay_main.cpp)
      target_compile_options(vorn_fuzz_replay_main PRIVATE ${VORN_WARNINGS})
    endif()
    add_executable(${name}_replay ${A_SOURCE} $<TARGET_OBJECTS:vorn_fuzz_replay_main>)
    target_compile_options(${name}_replay PRIVATE ${VORN_WARNINGS})
    target_link_libraries(${name}_replay PRIVATE ${A_DEPS})
    add_test(NAME ${name}_corpus_replay COMMAND ${name}_replay ${A_CORPUS})
    set_tests_properties(${name}_corpus_replay PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# vorn_bench(NAME SOURCES ... DEPS ...): a benchmark program; never a test.
function(vorn_bench name)
  if(NOT VORN_BENCH OR VORN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  if(VORN_SANITIZE)
    # A benchmark measures an optimised build and never runs in a sanitized
    # one, where it is built only so that it keeps compiling and linking;
    # its own code is left uninstrumented and without debug information,
    # which makes it a good deal cheaper to compile. It still links against
    # the sanitized libraries.
    target_compile_options(${name} PRIVATE -fno-sanitize=all -g0)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt, in name order, so
# that a new module is picked up without editing its parent.
function(vorn_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
