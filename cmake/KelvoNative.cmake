# Native Linux tree: the conversion server.
find_package(Threads REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/KelvoGTest.cmake)
