# Native Linux tree: the conversion server.
include(${CMAKE_CURRENT_LIST_DIR}/KelvoGTest.cmake)
find_package(Threads REQUIRED)

# kelvo_native_test(NAME SOURCES ... LIBS ...): a GoogleTest program run by CTest.
function(kelvo_native_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
