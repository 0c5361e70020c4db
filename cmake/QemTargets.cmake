# Helpers that keep each subsystem folder's CMakeLists.txt short.

# qem_add_library(NAME <target> DEPS <libs...>): a static library of every
# *.cc in the calling folder (main.cc excluded), headers reachable as
# "<folder>/<file>.h" from src/.
function(qem_add_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(NOT sources)
    # A subsystem not written yet: an interface that only passes its deps on.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${ARG_NAME} PRIVATE ${QEM_WARNINGS})
  target_compile_definitions(${ARG_NAME} PUBLIC QEM_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QEM_ALL_LIBRARIES ${ARG_NAME})
endfunction()

# qem_add_tests(DEPS <libs...>): one test program per *_test.cc in the calling
# folder, named test_<folder>_<file>, each registered with CTest. A broken
# test file therefore never stops the others from building.
function(qem_add_tests)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  include(GoogleTest)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(target test_${folder}_${stem})
    add_executable(${target} ${src})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_compile_options(${target} PRIVATE ${QEM_WARNINGS})
    target_compile_definitions(${target} PRIVATE
      QEM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QEM_BIN_DIR="${QEM_BIN_DIR}")
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
    # Many tests format numbered messages from the built message file.
    if(TARGET qem_messages)
      add_dependencies(${target} qem_messages)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
