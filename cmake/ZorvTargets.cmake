# Warnings apply to our own targets only; third-party headers come in as SYSTEM.
set(ZORV_WARNINGS -Wall -Wextra)
# g++ 12 wrongly pairs Asio's coroutine frame allocator with the global delete when inlining.
list(APPEND ZORV_WARNINGS -Wno-mismatched-new-delete)
# clang warns inside the netlink macros, which compare across signs; g++ checks our own code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND ZORV_WARNINGS -Wno-sign-compare)
endif()
if(ZORV_WERROR)
  list(APPEND ZORV_WARNINGS -Werror)
endif()

# zorv_library(<name> SOURCES ... [DEPS ...])
function(zorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zorv_test(<name> SOURCES ... [DEPS ...] [LABELS ...]) builds one GoogleTest binary
# and registers each of its tests with CTest.
function(zorv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
