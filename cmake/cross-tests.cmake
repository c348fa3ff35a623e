# What the Windows and the browser builds share for the core's tests: GoogleTest built
# from Debian's sources (its own code is not held to the project's warnings) and the
# tests' support library on that build's fixtures and platform.
macro(show_cross_test_support fixtures platform)
  set(SHOW_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest's sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${SHOW_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)

  set(SHOW_TESTS_DIR ${CMAKE_SOURCE_DIR}/tests)
  add_library(test_support STATIC ${fixtures} ${SHOW_TESTS_DIR}/support/fixtures.cpp
              ${SHOW_TESTS_DIR}/support/asset_fixtures.cpp)
  target_include_directories(test_support PUBLIC ${SHOW_TESTS_DIR})
  target_link_libraries(test_support PUBLIC show_core ${platform} gtest JPEG::JPEG)
  target_compile_definitions(test_support PUBLIC SHOW_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                             SHOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endmacro()
