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

# The version resources and show.exe's icon (windres).
enable_language(RC)

find_package(PkgConfig REQUIRED)
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
# The static library's own needs (its .pc file's Libs.private).
set_property(TARGET PkgConfig::MPG123 APPEND PROPERTY INTERFACE_LINK_LIBRARIES shlwapi)
find_package(JPEG REQUIRED)
find_package(Freetype REQUIRED)

set(SHOW_SRC ${CMAKE_SOURCE_DIR}/src)

# The operations the core is written against: on Windows the system's own, but for
# the file operations of platform/files.h, the folder's lock of platform/instance.h,
# the presents' pace of platform/pacing.h and the idle peeks of platform/idle.h
# (src/platform/windows/).
add_library(platform_api INTERFACE)
show_layer_includes(platform_api platform INTERFACE)
add_library(platform_win32 STATIC ${SHOW_SRC}/platform/windows/files.cpp
            ${SHOW_SRC}/platform/windows/instance.cpp ${SHOW_SRC}/platform/windows/pacing.cpp
            ${SHOW_SRC}/platform/windows/idle.cpp)
target_link_libraries(platform_win32 PUBLIC platform_api show_base ntdll)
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
target_link_libraries(show_audio PRIVATE audio_interface platform_api audio_decode winmm ntdll)
set_target_properties(show_audio PROPERTIES OUTPUT_NAME bass PREFIX "")

# The core's layers and show.exe, as on Linux (src/CMakeLists.txt).
add_subdirectory(${SHOW_SRC} ${CMAKE_BINARY_DIR}/src)

# The asset tools for Windows, with the same options and messages.
foreach(tool common stuffpack fontgen)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/${tool} ${CMAKE_BINARY_DIR}/tools/${tool})
endforeach()

# Each program and the audio library carry a version resource with the project's
# version (the one the tools' --version prints); show.exe also its icon, drawn by
# cmake/make-icon.pl.
set(SHOW_RC_MINOR 0)
set(SHOW_RC_PATCH 0)
if(PROJECT_VERSION_MINOR)
  set(SHOW_RC_MINOR ${PROJECT_VERSION_MINOR})
endif()
if(PROJECT_VERSION_PATCH)
  set(SHOW_RC_PATCH ${PROJECT_VERSION_PATCH})
endif()
set(SHOW_ICON ${CMAKE_BINARY_DIR}/resources/show.ico)
# Drawn when the build is configured (again when the script changes).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/resources)
execute_process(COMMAND perl ${CMAKE_SOURCE_DIR}/cmake/make-icon.pl ${SHOW_ICON}
                RESULT_VARIABLE icon_status)
if(NOT icon_status EQUAL 0)
  message(FATAL_ERROR "cannot draw show.exe's icon (cmake/make-icon.pl)")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/cmake/make-icon.pl)
function(show_windows_resources target file type description)
  set(SHOW_RC_NAME ${target})
  set(SHOW_RC_FILE ${file})
  set(SHOW_RC_TYPE ${type})
  set(SHOW_RC_DESCRIPTION ${description})
  set(SHOW_RC_ICON "")
  if(ARGV4 STREQUAL "ICON")
    set(SHOW_RC_ICON "1 ICON \"${SHOW_ICON}\"")
  endif()
  set(rc ${CMAKE_BINARY_DIR}/resources/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows-version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  if(ARGV4 STREQUAL "ICON")
    set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS ${SHOW_ICON})
  endif()
endfunction()
show_windows_resources(show show.exe VFT_APP "Results show" ICON)
show_windows_resources(stuffpack stuffpack.exe VFT_APP "Packs, lists, unpacks and checks stuff.dat")
show_windows_resources(fontgen fontgen.exe VFT_APP "Renders a font into font.bmp and font.bmp.fan")
show_windows_resources(show_audio bass.dll VFT_DLL "The results show's audio library")

# Programs the tests run under Wine.
add_executable(audio_check ${CMAKE_SOURCE_DIR}/tests/windows/audio_check.cpp)
target_link_libraries(audio_check PRIVATE platform_api ntdll)
add_executable(null_pointer ${CMAKE_SOURCE_DIR}/tests/windows/null_pointer.cpp)
add_executable(window_tool ${CMAKE_SOURCE_DIR}/tests/windows/window_tool.cpp)
target_link_libraries(window_tool PRIVATE version shell32)

# The core's kernel, converter and asset-reader tests, cross-built with Debian's
# GoogleTest sources, run under Wine.
if(SHOW_TESTS)
  include(${CMAKE_SOURCE_DIR}/cmake/cross-tests.cmake)
  show_cross_test_support(${CMAKE_SOURCE_DIR}/tests/windows/fixtures_win32.cpp platform_win32)
  set(SHOW_WINDOWS_TESTS pixels convert text archive font jpeg)
  foreach(name ${SHOW_WINDOWS_TESTS})
    add_executable(test_${name} ${SHOW_TESTS_DIR}/test_${name}.cpp)
    target_link_libraries(test_${name} PRIVATE test_support gtest_main)
  endforeach()
  # The show.exe entry's own: the idle peeks...
  add_executable(test_idle ${CMAKE_SOURCE_DIR}/tests/windows/test_idle.cpp)
  target_link_libraries(test_idle PRIVATE platform_win32 gtest_main)
  # ... and its presents' device.
  add_executable(test_pacing ${CMAKE_SOURCE_DIR}/tests/windows/test_pacing.cpp)
  target_link_libraries(test_pacing PRIVATE platform_win32 gtest_main)
endif()
