# Installs the build into TREE afresh, so that the tests see exactly what
# the install rules give.
file(REMOVE_RECURSE ${TREE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${TREE} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing the build into ${TREE} failed (${rc})")
endif()
