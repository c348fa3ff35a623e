# The Windows build (cmake/mingw-w64-x86_64.cmake): the same core against the real
# <windows.h> and <ddraw.h>, show.exe, the tools that run on Windows, the audio
# library as bass.dll, and the tests that run under Wine. The libraries come from
# SHOW_WINDOWS_PREFIX (scripts/windows-deps).

# GCC does not align 32-byte stack slots on 64-bit Windows; AVX code spilling to
# the stack must not use aligned moves there.
add_compile_options(-Wa,-muse-unaligned-vector-move)
# Wine 8's debugger reads DWARF 4, not GCC 12's default 5: with it a crash's
# backtrace under Wine names our functions and lines.
add_compile_options(-gdwarf-4)
# C99 formatting (%zu and the like) from mingw-w64's own printf, not msvcrt's.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1)

find_package(PkgConfig REQUIRED)
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
# The static library's own needs (its .pc file's Libs.private).
set_property(TARGET PkgConfig::MPG123 APPEND PROPERTY INTERFACE_LINK_LIBRARIES shlwapi)
find_package(JPEG REQUIRED)
find_package(Freetype REQUIRED)

set(SHOW_SRC ${CMAKE_SOURCE_DIR}/src)

# The operations the core is written against: on Windows the system's own, but for
# the file operations of platform/files.h (src/platform/windows/files.cpp).
add_library(platform_api INTERFACE)
show_layer_includes(platform_api platform INTERFACE)
add_library(platform_win32 STATIC ${SHOW_SRC}/platform/windows/files.cpp)
target_link_libraries(platform_win32 PUBLIC platform_api)
add_library(platform_descriptors STATIC ${SHOW_SRC}/platform/common/descriptors.cpp)
target_link_libraries(platform_descriptors PUBLIC platform_api)

# The audio library: what the asset "bass.dll" holds on Windows.
add_library(audio_interface INTERFACE)
show_layer_includes(audio_interface audio INTERFACE)
# The tune's decoding (also stuffpack's), then the stream core and the clock
# device, as on Linux; windows/ holds the waveOut device and the choice of it.
add_library(audio_decode STATIC ${SHOW_SRC}/audio/decode.cpp)
target_link_libraries(audio_decode PUBLIC audio_interface PkgConfig::MPG123)
add_library(show_audio SHARED ${SHOW_SRC}/audio/stream.cpp ${SHOW_SRC}/audio/clock.cpp
            ${SHOW_SRC}/audio/windows/waveout.cpp ${SHOW_SRC}/audio/windows/exports.def)
target_include_directories(show_audio PRIVATE ${SHOW_SRC}/audio)
target_link_libraries(show_audio PRIVATE audio_interface audio_decode winmm)
set_target_properties(show_audio PROPERTIES OUTPUT_NAME bass PREFIX "")

# The core's layers and show.exe, as on Linux (src/CMakeLists.txt).
add_subdirectory(${SHOW_SRC} ${CMAKE_BINARY_DIR}/src)

# The asset tools for Windows, with the same options and messages.
foreach(tool common stuffpack fontgen)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/${tool} ${CMAKE_BINARY_DIR}/tools/${tool})
endforeach()

# Programs the tests run under Wine.
add_executable(audio_check ${CMAKE_SOURCE_DIR}/tests/windows/audio_check.cpp)
add_executable(null_pointer ${CMAKE_SOURCE_DIR}/tests/windows/null_pointer.cpp)

# The core's kernel, converter and asset-reader tests, cross-built with Debian's
# GoogleTest sources, run under Wine.
if(SHOW_TESTS)
  set(SHOW_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest's sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${SHOW_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own code is not held to the project's warnings.
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)

  set(SHOW_TESTS_DIR ${CMAKE_SOURCE_DIR}/tests)
  add_library(test_support STATIC ${SHOW_TESTS_DIR}/windows/fixtures_win32.cpp
              ${SHOW_TESTS_DIR}/support/fixtures.cpp ${SHOW_TESTS_DIR}/support/asset_fixtures.cpp)
  target_include_directories(test_support PUBLIC ${SHOW_TESTS_DIR})
  target_link_libraries(test_support PUBLIC show_core platform_win32 gtest JPEG::JPEG)
  target_compile_definitions(test_support PUBLIC SHOW_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                             SHOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(SHOW_WINDOWS_TESTS pixels convert text archive font jpeg)
  foreach(name ${SHOW_WINDOWS_TESTS})
    add_executable(test_${name} ${SHOW_TESTS_DIR}/test_${name}.cpp)
    target_link_libraries(test_${name} PRIVATE test_support gtest_main)
  endforeach()
endif()
