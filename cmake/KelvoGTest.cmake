# GoogleTest from Debian's sources, built inside our tree.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -O1 -w)
  endif()
endforeach()

# GoogleTest's main with a watchdog that names a hung test (TestMain.cpp).
add_library(kelvo_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/src/TestMain.cpp)
target_include_directories(kelvo_test_main PUBLIC ${PROJECT_SOURCE_DIR}/tests/support/include)
target_link_libraries(kelvo_test_main PUBLIC GTest::gtest)
if(NOT CMAKE_CROSSCOMPILING)
  target_link_libraries(kelvo_test_main PUBLIC Threads::Threads)
  # The native tests' shared helpers (NativeTest.h).
  target_include_directories(kelvo_test_main PUBLIC ${PROJECT_SOURCE_DIR}/tests/support/native)
endif()

# kelvo_test(NAME SOURCES ... LIBS ... [TIMEOUT S]): a GoogleTest program run
# by CTest under its own name, in either tree. Under the cross build it runs
# through Wine and needs the prefix the "wine" fixture starts; natively it
# links the thread library the server's tests use.
function(kelvo_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kelvo_test_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT KELVO_TEST_NAME=${name})
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  else()
    target_link_libraries(${name} PRIVATE Threads::Threads)
  endif()
endfunction()
