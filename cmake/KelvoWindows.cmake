# Windows i686 tree: everything lands in one folder so that test programs
# find host.dll beside them, and runs under Wine in the build's own prefix.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# Boost is header-only for what we use; expose only boost/, never /usr/include.
set(KELVO_BOOST_DIR ${CMAKE_BINARY_DIR}/_deps/boost-include)
file(MAKE_DIRECTORY ${KELVO_BOOST_DIR})
if(NOT EXISTS ${KELVO_BOOST_DIR}/boost)
  file(CREATE_LINK /usr/include/boost ${KELVO_BOOST_DIR}/boost SYMBOLIC)
endif()
add_library(kelvo_boost INTERFACE)
target_include_directories(kelvo_boost SYSTEM INTERFACE ${KELVO_BOOST_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/KelvoGTest.cmake)

# The Wine prefix, the runner every Windows program goes through, and the
# fixture that keeps one wineserver up for a whole test run.
set(KELVO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
foreach(script wine-run wine-server wine-prefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${script}.in ${CMAKE_BINARY_DIR}/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
add_custom_command(OUTPUT ${KELVO_WINEPREFIX}/.kelvo-prefix-ready
                   COMMAND ${CMAKE_BINARY_DIR}/wine-prefix
                   COMMENT "Creating the Wine prefix")
add_custom_target(wineprefix ALL DEPENDS ${KELVO_WINEPREFIX}/.kelvo-prefix-ready)

add_test(NAME wine.start COMMAND ${CMAKE_BINARY_DIR}/wine-server start)
add_test(NAME wine.stop COMMAND ${CMAKE_BINARY_DIR}/wine-server stop)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)


# The native tree whose conversion server the end-to-end tests run: ./kelvo
# names it; a configure by hand takes the folder "native" beside this one.
get_filename_component(KELVO_NATIVE_DEFAULT ${CMAKE_BINARY_DIR}/../native ABSOLUTE)
set(KELVO_NATIVE_BUILD ${KELVO_NATIVE_DEFAULT} CACHE PATH "Native build tree with the conversion server")
