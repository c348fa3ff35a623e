# The browser build (emcmake, Debian's emscripten): the same core, the page's backend
# (src/platform/web), the audio library linked in with its Web Audio output, and the
# program as show.js + show.wasm for web/index.html. The libraries come from
# SHOW_WEB_PREFIX (scripts/web-deps).
set(SHOW_WEB_PREFIX "" CACHE PATH "libjpeg-turbo and mpg123 built with emcc (scripts/web-deps)")
if(NOT EXISTS "${SHOW_WEB_PREFIX}/lib/libjpeg.a" OR NOT EXISTS "${SHOW_WEB_PREFIX}/lib/libmpg123.a")
  message(FATAL_ERROR "SHOW_WEB_PREFIX (${SHOW_WEB_PREFIX}) lacks libjpeg.a or libmpg123.a: run scripts/web-deps")
endif()
foreach(library JPEG MPG123)
  string(TOLOWER ${library} file)
  add_library(${library}::${library} STATIC IMPORTED)
  set_target_properties(${library}::${library} PROPERTIES
                        IMPORTED_LOCATION ${SHOW_WEB_PREFIX}/lib/lib${file}.a
                        INTERFACE_INCLUDE_DIRECTORIES ${SHOW_WEB_PREFIX}/include)
endforeach()

set(SHOW_SRC ${CMAKE_SOURCE_DIR}/src)

# emcc's link runs JavaScript tools under node, which finds Debian's node-acorn
# only on this path.
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "env NODE_PATH=/usr/share/nodejs")

add_library(platform_api INTERFACE)
show_layer_includes(platform_api platform INTERFACE)
add_library(audio_interface INTERFACE)
show_layer_includes(audio_interface audio INTERFACE)

# The audio library, linked into the program: the stream core over the Web Audio
# device (audio/web). Its entry points are found by name through GetProcAddress as
# elsewhere, but no library file is written or loaded.
add_library(audio_decode STATIC ${SHOW_SRC}/audio/decode.cpp)
target_link_libraries(audio_decode PUBLIC audio_interface MPG123::MPG123)
add_library(show_audio STATIC ${SHOW_SRC}/audio/stream.cpp ${SHOW_SRC}/audio/clock.cpp
            ${SHOW_SRC}/audio/web/web_device.cpp)
target_include_directories(show_audio PRIVATE ${SHOW_SRC}/audio)
target_link_libraries(show_audio PUBLIC audio_interface audio_decode)

file(GLOB PLATFORM_WEB_SOURCES CONFIGURE_DEPENDS ${SHOW_SRC}/platform/web/*.cpp)
add_library(platform_web STATIC ${PLATFORM_WEB_SOURCES} ${SHOW_SRC}/platform/common/messages.cpp
            ${SHOW_SRC}/platform/common/descriptors.cpp ${SHOW_SRC}/platform/common/direct_draw.cpp)
target_link_libraries(platform_web PUBLIC platform_api audio_interface show_base show_audio)

add_subdirectory(${SHOW_SRC} ${CMAKE_BINARY_DIR}/src)

# ASYNCIFY: the show's busy loops hand the page its turn at every frame (and in
# every wait), and go on where they were. The page starts the program itself once
# its assets are in place (callMain), and reads the files into FS first. The wasm
# is carried inside show.js (SINGLE_FILE): a page opened from the disk may not
# fetch a file beside it.
target_link_options(show PRIVATE -sASYNCIFY=1 -sASYNCIFY_STACK_SIZE=65536
                    -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 -sINVOKE_RUN=0
                    -sEXIT_RUNTIME=0 -sENVIRONMENT=web -sFORCE_FILESYSTEM=1 -sSINGLE_FILE=1
                    "-sEXPORTED_RUNTIME_METHODS=['FS','callMain']")
set_target_properties(show PROPERTIES SUFFIX ".js")

# The core's kernel, converter and asset-reader tests, built with Debian's GoogleTest
# sources and run under node (scripts/test-web), on the real files (NODERAWFS). The
# page's backend serves them: without a page its files are the working folder's.
if(SHOW_TESTS)
  include(${CMAKE_SOURCE_DIR}/cmake/cross-tests.cmake)
  show_cross_test_support(${CMAKE_SOURCE_DIR}/tests/support/fixtures_posix.cpp platform_web)
  set(SHOW_WEB_TESTS pixels convert text archive font jpeg)
  foreach(name ${SHOW_WEB_TESTS})
    add_executable(test_${name} ${SHOW_TESTS_DIR}/test_${name}.cpp)
    target_link_libraries(test_${name} PRIVATE test_support gtest_main)
    target_link_options(test_${name} PRIVATE -sENVIRONMENT=node -sNODERAWFS=1 -sSINGLE_FILE=1
                        -sALLOW_MEMORY_GROWTH=1 -sEXIT_RUNTIME=1)
    set_target_properties(test_${name} PROPERTIES SUFFIX ".js")
  endforeach()
endif()
