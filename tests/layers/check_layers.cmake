# Builds each layer probe and checks the outcome: a probe that includes a header of
# its own layer or one below builds; one that includes a header of a layer above
# fails, because that header is not found. Run by ctest with BUILD_DIR, GOOD and BAD
# (lists of probe targets).
set(status 0)
foreach(probe ${GOOD})
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${probe}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${probe} should build but does not:\n${output}")
  endif()
endforeach()
foreach(probe ${BAD})
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${probe}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(SEND_ERROR "${probe} includes a header of a layer above it, and builds")
  elseif(NOT output MATCHES "No such file or directory")
    message(SEND_ERROR "${probe} fails for another reason than a header not found:\n${output}")
  endif()
endforeach()
