# kelvo_settings: the plug-in's global settings object and its registry read.
add_library(kelvo_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/iGlobal.cpp ${CMAKE_CURRENT_LIST_DIR}/RegistryString.cpp)
target_include_directories(kelvo_settings PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelvo_settings PUBLIC host rpcrt4)
kelvo_test(settings_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/settings_test.cpp LIBS kelvo_settings advapi32)
