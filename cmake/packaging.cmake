# The release package for the bench PC: `cpack` in the windows build folder
# makes qm462-<version>-win64.zip with the monitor, the headless test, the
# unit simulator and the bench README at its top, and nothing else.

# Line ends that every Notepad shows.
configure_file(${PROJECT_SOURCE_DIR}/docs/package/README.txt.in ${PROJECT_BINARY_DIR}/package/README.txt
  @ONLY NEWLINE_STYLE CRLF)

install(TARGETS qm462 qm462-watch qm462-sim RUNTIME DESTINATION .)
install(FILES ${PROJECT_BINARY_DIR}/package/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qm462)
set(CPACK_PACKAGE_VENDOR "QM-462 test bench")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QM-462 quality-test monitor")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Kept apart: including CPack leaves its own variable at the source package's name.
set(QM462_PACKAGE_NAME qm462-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_FILE_NAME ${QM462_PACKAGE_NAME})
# The files at the archive's top, no folder around them, and only what the
# install rules above name.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
