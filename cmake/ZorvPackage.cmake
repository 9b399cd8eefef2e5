# zorv_package(<library> DEPS ...): a package folder whose *.cpp (less *_windows.cpp) form the
# library and whose tests/*_test.cpp form one test binary. Dependencies that are not targets yet
# (packages still to come) are skipped.
function(zorv_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_windows\\.cpp$")
  set(deps "")
  foreach(d ${ARG_DEPS})
    if(TARGET ${d} OR d MATCHES "::")
      list(APPEND deps ${d})
    endif()
  endforeach()
  zorv_library(${name} SOURCES ${srcs} DEPS ${deps})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    zorv_test(${name}_tests SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()
