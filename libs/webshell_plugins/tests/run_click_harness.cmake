# Writes the opener's page script to a file and runs the click harness on it under node.
execute_process(COMMAND ${DUMP} OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/opener_click_script.js RESULT_VARIABLE dumped)
if(NOT dumped EQUAL 0)
  message(FATAL_ERROR "could not write the opener script")
endif()
execute_process(COMMAND ${NODE} ${HARNESS} ${CMAKE_CURRENT_BINARY_DIR}/opener_click_script.js RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the opener click harness failed")
endif()
