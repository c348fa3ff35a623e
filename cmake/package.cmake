# What `cmake --install` puts under the prefix for the Linux package (scripts/package-linux):
# the programs and the audio library in lib/results-show/, the commands on the PATH in
# bin/ under names of their own (`show` is another program's on Debian). The programs
# stay together in one folder because make-demo-assets takes the library from its own.
set(SHOW_PACKAGE_DIR lib/results-show)
install(TARGETS show stuffpack fontgen make-demo-assets show-render
        RUNTIME DESTINATION ${SHOW_PACKAGE_DIR})
install(TARGETS show_audio LIBRARY DESTINATION ${SHOW_PACKAGE_DIR})
# show-render finds the library it preloads into ffmpeg beside itself.
install(TARGETS show-render-launcher LIBRARY DESTINATION ${SHOW_PACKAGE_DIR})

# The show reads no command line, so its command is a wrapper that answers --help and
# --version for it; the tools answer those themselves and go on the PATH as links.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/results-show.in
               ${CMAKE_BINARY_DIR}/package/results-show @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/package/results-show DESTINATION bin)
foreach(tool stuffpack fontgen make-demo-assets show-render)
  string(REGEX REPLACE "^show-" "" command ${tool})
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../${SHOW_PACKAGE_DIR}/${tool}
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/results-show-${command}\" SYMBOLIC)")
endforeach()

# The package's version is the project's, the one --version prints.
file(WRITE ${CMAKE_BINARY_DIR}/package/version "${PROJECT_VERSION}\n")
