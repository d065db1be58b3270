# tarn_library(NAME <target> [SOURCES ...] [DEPS ...])
#   A folder's library: public headers in include/, code in src/.
function(tarn_library)
  cmake_parse_arguments(ARG "" "NAME;ALIAS" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${ARG_NAME})
  endif()
endfunction()

# tarn_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [SERIAL])
#   A GoogleTest binary whose cases ctest runs one by one, so they spread
#   over the cores.
function(tarn_test)
  if(NOT TARN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  # Each case is labelled with its binary too, so that a run can pick
  # suites (ctest -L), as the Windows stage does. The labels are set by a
  # file ctest reads after the discovered cases: a list of them cannot pass
  # through gtest_discover_tests' properties, which it flattens.
  list(APPEND ARG_LABELS ${ARG_NAME})
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_labels.cmake)
  file(WRITE ${labels_file}
       "foreach(t IN LISTS ${ARG_NAME}_TESTS)\n"
       "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
       "endforeach()\n")
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${ARG_NAME}
    TEST_LIST ${ARG_NAME}_TESTS
    DISCOVERY_MODE PRE_TEST
    # Listing the cases runs the binary, under an emulator in a cross build.
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props})
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# tarn_fuzz(NAME <target> SOURCES ... [DEPS ...] [INSTRUMENT ...] [SECONDS s]
#           [CORPUS dir])
#   A libFuzzer target, built only when TARN_FUZZ is on (clang). The libraries
#   named in INSTRUMENT get libFuzzer's coverage instrumentation, so that the
#   fuzzer sees the paths it takes through the code under test and not only
#   through its own entry point. ctest runs it for SECONDS (default 10) from
#   the seed inputs in CORPUS, if given; the inputs it finds go to a corpus
#   folder in the build tree, never into the sources.
function(tarn_fuzz)
  if(NOT TARN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;SECONDS;CORPUS" "SOURCES;DEPS;INSTRUMENT" ${ARGN})
  foreach(lib ${ARG_INSTRUMENT})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 10)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  set(found ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_corpus)
  file(MAKE_DIRECTORY ${found})
  set(dirs ${found})
  if(ARG_CORPUS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  endif()
  add_test(NAME ${ARG_NAME}
    COMMAND ${ARG_NAME} -max_total_time=${ARG_SECONDS} -timeout=5 -rss_limit_mb=1024 ${dirs})
  math(EXPR limit "${ARG_SECONDS} + 120")
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()
