# tarn_apple_syntax_check(SOURCES ... SDK dir INCLUDES ... MISUSE file CASES ...)
#   Without an Apple SDK the Apple platform files cannot be compiled, only
#   parsed: clang -fsyntax-only against the declarations kept in SDK (each
#   one as Apple documents it), with warnings as errors. One test per source.
#   MISUSE is a fixture of wrong uses, one per case number, each listed in
#   CASES as "number|expected diagnostic": it shows the declarations refuse
#   what the SDK refuses.
function(tarn_apple_syntax_check)
  if(NOT TARN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SDK;MISUSE" "SOURCES;INCLUDES;CASES" ${ARGN})
  find_program(TARN_CLANG_SYNTAX NAMES clang++-14 clang++ REQUIRED)
  set(flags -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${ARG_SDK}
            -include ${ARG_SDK}/memorystatus_control.h)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND flags -I${dir})
  endforeach()
  foreach(source ${ARG_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    add_test(NAME apple_syntax.${name}
             COMMAND ${TARN_CLANG_SYNTAX} ${flags} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    set_tests_properties(apple_syntax.${name} PROPERTIES LABELS apple TIMEOUT 120)
  endforeach()
  foreach(case ${ARG_CASES})
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 number)
    list(GET parts 1 expected)
    add_test(NAME apple_syntax.misuse_${number}
             COMMAND ${TARN_CLANG_SYNTAX} ${flags} -DTARN_CASE=${number}
                     ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_MISUSE})
    # Passes only when refused for the expected reason: a broken set-up
    # fails too, but with another message.
    set_tests_properties(apple_syntax.misuse_${number} PROPERTIES
      LABELS apple TIMEOUT 120 PASS_REGULAR_EXPRESSION "${expected}")
  endforeach()
endfunction()
