# Installs the build into a scratch prefix and runs the installed zkt, so that
# `cmake --install` keeps placing a working executable.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE install_result OUTPUT_QUIET)
if(NOT install_result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${install_result}")
endif()
execute_process(COMMAND ${PREFIX}/bin/zkt --version
  RESULT_VARIABLE run_result OUTPUT_VARIABLE run_output ERROR_VARIABLE run_error)
file(REMOVE_RECURSE ${PREFIX})
if(NOT run_result EQUAL 0 OR NOT run_output MATCHES "zkt")
  message(FATAL_ERROR "the installed zkt did not run: ${run_result} ${run_output} ${run_error}")
endif()
