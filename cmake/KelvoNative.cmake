# Native Linux tree: the conversion server.
include(${CMAKE_CURRENT_LIST_DIR}/KelvoGTest.cmake)
find_package(Threads REQUIRED)

# The native folders still call their tests by this name; it is kelvo_test.
function(kelvo_native_test name)
  kelvo_test(${name} ${ARGN})
endfunction()
