# Helpers shared by every folder's CMakeLists.txt.

# Flags of the libraries we ship: hidden symbols (only what a public header
# marks BT_EXPORT is visible), no exceptions, no RTTI.
function(bt_library_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fvisibility-inlines-hidden>
    -fvisibility=hidden)
  target_compile_definitions(${target} PRIVATE BT_BUILDING_LIBRARY=1)
endfunction()

# bt_add_gtest(NAME n SOURCES a.cpp ... LIBS l ... [LABELS x ...] [WHOLE] [PREFIX p])
# One GoogleTest executable. Each test case runs in its own process (the hosts
# keep process-wide state, as in a device); WHOLE runs the executable once.
# PREFIX goes in front of each test case's name (a source built twice).
function(bt_add_gtest)
  cmake_parse_arguments(T "WHOLE" "NAME;TIMEOUT;PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BT_BUILD_TESTS OR BT_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # The test program's own code is not optimised: it compiles in three
  # quarters of the time of -O1 (a quarter less again under the sanitizers),
  # and its work is waiting on the code under test, which keeps its flags.
  target_compile_options(${T_NAME} PRIVATE -O0)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # The shared precompiled header: built once with the same flags, it saves
  # each test program the parse of GoogleTest and the standard library.
  if(TARGET bt_gtest_pch)
    target_precompile_headers(${T_NAME} REUSE_FROM bt_gtest_pch)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_WHOLE)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${T_PREFIX}"
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  endif()
endfunction()

# bt_add_fuzzer(NAME n SOURCES a.cpp ... LIBS l ... [ARGS flag ...] [SEEDS dir] [DICT file])
# A libFuzzer target; ctest runs it for BT_FUZZ_SECONDS. The seeds, the
# dictionary and the target's own libFuzzer flags (one per line, e.g.
# -max_len=) default to tests/fuzz_corpus/<n>/, <n>.dict and <n>.options.
# The run reads the seeds but writes new inputs only into the build's corpus
# folder (fuzz-corpus/<n>), and findings into fuzz-findings/<n>/. The same
# command line is written to fuzz-targets/<n>.args for scripts/fuzz-campaign.
set(BT_FUZZ_CORPUS_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz_corpus)
function(bt_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SEEDS;DICT" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT BT_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  if(NOT F_SEEDS AND IS_DIRECTORY ${BT_FUZZ_CORPUS_DIR}/${F_NAME})
    set(F_SEEDS ${BT_FUZZ_CORPUS_DIR}/${F_NAME})
  endif()
  if(NOT F_DICT AND EXISTS ${BT_FUZZ_CORPUS_DIR}/${F_NAME}.dict)
    set(F_DICT ${BT_FUZZ_CORPUS_DIR}/${F_NAME}.dict)
  endif()
  set(flags "")
  if(F_DICT)
    list(APPEND flags -dict=${F_DICT})
  endif()
  set(options_file ${BT_FUZZ_CORPUS_DIR}/${F_NAME}.options)
  if(EXISTS ${options_file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${options_file})
    file(STRINGS ${options_file} options REGEX "^-")
    list(APPEND flags ${options})
  endif()
  list(APPEND flags ${F_ARGS})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${F_NAME})
  set(findings ${CMAKE_BINARY_DIR}/fuzz-findings/${F_NAME})
  file(MAKE_DIRECTORY ${corpus} ${findings})
  add_test(NAME ${F_NAME}
    COMMAND ${F_NAME} -max_total_time=${BT_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1
            -artifact_prefix=${findings}/ ${flags} ${corpus} ${F_SEEDS})
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 600 LABELS fuzz)
  list(JOIN flags "\n" flag_lines)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${F_NAME}.args
    CONTENT "binary $<TARGET_FILE:${F_NAME}>\nseeds ${F_SEEDS}\n${flag_lines}\n")
endfunction()

find_package(Threads REQUIRED)

# bt_add_c_test(NAME n SOURCES a.c ... LIBS l ...)
# A plain C11 program (its main returns non-zero on failure): proves that the
# public headers compile as C and that the exported functions link from C.
function(bt_add_c_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT BT_BUILD_TESTS OR BT_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 120)
endfunction()
