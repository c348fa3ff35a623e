# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads).
# SHOW_WINDOWS_PREFIX names the prefix that holds the libraries built for Windows
# (scripts/windows-deps); everything is found there or in the compiler's own tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(SHOW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SHOW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SHOW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SHOW_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${SHOW_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${SHOW_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT SHOW_WINDOWS_PREFIX AND DEFINED ENV{SHOW_WINDOWS_PREFIX})
  set(SHOW_WINDOWS_PREFIX $ENV{SHOW_WINDOWS_PREFIX})
endif()
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SHOW_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${SHOW_MINGW_TRIPLE} ${SHOW_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files only, never the build machine's.
if(SHOW_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${SHOW_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# libgcc, libstdc++ and winpthread go into every program and library: what they
# import are Windows system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
