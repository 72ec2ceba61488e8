# Fuzzing the record readers with libFuzzer. The targets are built with clang (the rest of the
# project may use another compiler) with the address and undefined-behaviour sanitizers, and each
# runs as a ctest test for a bounded time, starting from the seeds in tests/fuzz/seeds.
find_program(CORVANE_FUZZ_CXX NAMES clang++ clang++-14)
if(NOT CORVANE_FUZZ_CXX)
  message(STATUS "fuzz: no clang++, fuzz targets not built")
  return()
endif()

# clang without its fuzzer runtime can't link the targets: check once, at configure time.
set(_fuzz_probe_dir ${CMAKE_BINARY_DIR}/fuzz/probe)
file(MAKE_DIRECTORY ${_fuzz_probe_dir})
file(WRITE ${_fuzz_probe_dir}/probe.cpp
  "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
execute_process(COMMAND ${CORVANE_FUZZ_CXX} -fsanitize=fuzzer,address,undefined ${_fuzz_probe_dir}/probe.cpp
    -o ${_fuzz_probe_dir}/probe
  RESULT_VARIABLE _fuzz_probe_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT _fuzz_probe_rc EQUAL 0)
  message(STATUS "fuzz: ${CORVANE_FUZZ_CXX} can't link -fsanitize=fuzzer (libclang-rt missing?), fuzz targets not built")
  return()
endif()

set(CORVANE_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs under ctest")

# Runs a fuzz target as a test. Each run starts from its seeds alone, in an emptied work folder
# for the inputs it finds: libFuzzer first runs every input of its folders, outside its time
# limit, so a work folder kept from run to run would make every run slower than the last until
# the test timed out with nothing changed. Longer fuzzing keeps a folder of its own: run the
# target by hand with that folder first.
function(corvane_fuzz_test name exe seeds)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/${name}_corpus)
  add_test(NAME fuzz_${name}
    COMMAND sh -c [[dir=$1; shift; rm -rf "$dir" && mkdir -p "$dir" && exec "$@"]] fuzz-run ${corpus}
      ${exe} -max_total_time=${CORVANE_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
      -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${name}- -print_final_stats=1 ${corpus} ${seeds})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
set(_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
file(MAKE_DIRECTORY ${_fuzz_dir})
find_package(nlohmann_json 3 REQUIRED)
get_target_property(_fuzz_json_inc nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)

set(_fuzz_flags -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -I${CMAKE_SOURCE_DIR}/host)
foreach(inc IN LISTS _fuzz_json_inc)
  list(APPEND _fuzz_flags -I${inc})
endforeach()

# name -> the sources it links (the readers have no other dependencies)
set(_fuzz_records_sources
  ${CMAKE_CURRENT_LIST_DIR}/records_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/host/store/json_scan.cpp
  ${CMAKE_SOURCE_DIR}/host/store/block.cpp
  ${CMAKE_SOURCE_DIR}/host/store/shot_meta.cpp)

foreach(name records)
  set(_exe ${_fuzz_dir}/${name}_fuzz)
  add_custom_command(OUTPUT ${_exe}
    COMMAND ${CORVANE_FUZZ_CXX} ${_fuzz_flags} ${_fuzz_${name}_sources} -o ${_exe}
    DEPENDS ${_fuzz_${name}_sources}
      ${CMAKE_SOURCE_DIR}/host/store/json_scan.hpp ${CMAKE_SOURCE_DIR}/host/store/block.hpp
      ${CMAKE_SOURCE_DIR}/host/store/shot_store.hpp
    COMMENT "Building fuzz target ${name}_fuzz with clang"
    VERBATIM)
  add_custom_target(${name}_fuzz ALL DEPENDS ${_exe})
  # New inputs go to a work folder in the build tree; the seeds in the source tree are only read.
  corvane_fuzz_test(${name} ${_exe} ${CMAKE_CURRENT_LIST_DIR}/seeds)
endforeach()

# The dev backend's text readers (time texts, time-zone offsets, the JSON nesting check), with
# their own seeds. util.cpp needs libsodium for its other helpers.
set(_fuzz_devserver_text_sources
  ${CMAKE_CURRENT_LIST_DIR}/devserver_text_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/devserver/src/util.cpp)
set(_exe ${_fuzz_dir}/devserver_text_fuzz)
add_custom_command(OUTPUT ${_exe}
  COMMAND ${CORVANE_FUZZ_CXX} ${_fuzz_flags} -I${CMAKE_SOURCE_DIR}/devserver/src ${_fuzz_devserver_text_sources}
    -lsodium -o ${_exe}
  DEPENDS ${_fuzz_devserver_text_sources} ${CMAKE_SOURCE_DIR}/devserver/src/util.hpp
  COMMENT "Building fuzz target devserver_text_fuzz with clang"
  VERBATIM)
add_custom_target(devserver_text_fuzz ALL DEPENDS ${_exe})
corvane_fuzz_test(devserver_text ${_exe} ${CMAKE_CURRENT_LIST_DIR}/devserver_text_seeds)
