# Native Linux tree: the conversion server.
include(${CMAKE_CURRENT_LIST_DIR}/KelvoGTest.cmake)
find_package(Threads REQUIRED)
