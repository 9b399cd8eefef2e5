# Precompiled headers. Parsing the standard library, fmt, JSON and Asio is much of a heavy unit's
# compile time, so every C++ target reuses a header compiled once per build: the engine's
# targets one with Asio, the desktop's (shell, native host, what they share, tools) one without
# it, since loading a header costs more than it saves in units that never parse Asio. Test
# programs get GoogleTest in theirs. A reused header is only taken when the unit's flags and
# macros match its own, so every target also gets the usage requirements of the header's
# libraries.

add_library(zorv_pch_deps INTERFACE)
target_link_libraries(zorv_pch_deps INTERFACE Boost::boost fmt::fmt nlohmann_json::nlohmann_json
  Threads::Threads)
# Libraries differ in whether they bring -pthread, which defines a macro; and a header that
# stops matching must show rather than silently cost the time it saves.
target_compile_options(zorv_pch_deps INTERFACE -pthread -Winvalid-pch)
# g++ 12 flags its own std::string inlines as reading or writing out of bounds (known false
# positives) once they come from a precompiled header, which loses their system-header exemption.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zorv_pch_deps INTERFACE -Wno-array-bounds -Wno-stringop-overread
    -Wno-stringop-overflow -Wno-restrict)
endif()

foreach(family engine desktop)
  foreach(kind lib test)
    set(pch zorv_pch_${family}_${kind})
    add_library(${pch} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
    target_include_directories(${pch} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${pch} PRIVATE zorv_pch_deps)
    if(family STREQUAL "engine")
      set(headers ${PROJECT_SOURCE_DIR}/cmake/pch/asio.h)
    else()
      set(headers ${PROJECT_SOURCE_DIR}/cmake/pch/common.h)
    endif()
    if(kind STREQUAL "test")
      list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
      target_link_libraries(${pch} PRIVATE GTest::gmock GTest::gtest)
    endif()
    target_precompile_headers(${pch} PRIVATE ${headers})
  endforeach()
endforeach()

function(zorv_collect_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zorv_collect_targets(sub_targets ${sub})
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# zorv_precompile_all(EXCLUDE ...): called once every target exists.
function(zorv_precompile_all)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  zorv_collect_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(t ${targets})
    if(t MATCHES "^zorv_pch_" OR t IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.cpp$")
    if(NOT srcs)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
    set(family engine)
    if(dir MATCHES "^(desktop_common|shell|nativehost|tools)(/|$)")
      set(family desktop)
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(kind lib)
    if(libs MATCHES "GTest::")
      set(kind test)
      target_link_libraries(${t} PRIVATE GTest::gmock GTest::gtest)
    endif()
    target_link_libraries(${t} PRIVATE zorv_pch_deps)
    if(family STREQUAL "engine")
      # Asio's headers name its error categories at static initialisation.
      target_link_libraries(${t} PRIVATE zorv_asio)
    endif()
    target_precompile_headers(${t} REUSE_FROM zorv_pch_${family}_${kind})
  endforeach()
endfunction()
