# Native Linux tree: the conversion server.
find_package(Threads REQUIRED)

# Real HML documents for the corpus tests and the benchmarks: -DKELVO_CORPUS_DIR,
# else the environment's KELVO_CORPUS_DIR, else the shared corpus beside the
# project. Without one the tests run on the product's own documents
# (examples/); ./kelvo test says so in one line, read from the cache.
if(NOT KELVO_CORPUS_DIR)
  set(KELVO_CORPUS_DIR "$ENV{KELVO_CORPUS_DIR}")
endif()
if(NOT KELVO_CORPUS_DIR)
  set(KELVO_CORPUS_DIR ${PROJECT_SOURCE_DIR}/../shared/corpus/hml)
endif()
get_filename_component(KELVO_CORPUS_DIR "${KELVO_CORPUS_DIR}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
if(IS_DIRECTORY ${KELVO_CORPUS_DIR})
  set(KELVO_CORPUS_FOUND ON CACHE INTERNAL "")
else()
  set(KELVO_CORPUS_FOUND OFF CACHE INTERNAL "")
  message(STATUS "No HML corpus at ${KELVO_CORPUS_DIR}: the corpus tests use examples/ alone (set KELVO_CORPUS_DIR)")
endif()
set(KELVO_CORPUS_USED ${KELVO_CORPUS_DIR} CACHE INTERNAL "the HML corpus the tests read")
include(${CMAKE_CURRENT_LIST_DIR}/KelvoGTest.cmake)
