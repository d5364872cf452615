# The Debian package (cpack -G DEB): the program, its launcher and icons, the engine's
# installer script, the copyright file and the changelog. Configure the package build with
# -DQB_INSTALL_KIND=deb so the program knows it updates through dpkg.
include(GNUInstallDirs)

if(QB_BUILD_DESKTOP)
  install(TARGETS quillberg-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quillberg-desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/quillberg-desktop.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/${size}x${size}/quillberg-desktop.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/engine/install.sh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quillberg-desktop/engine)
# Debian's place for the package's copyright and licence (machine-readable form).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillberg-desktop)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quillberg-desktop")
set(CPACK_PACKAGE_VENDOR "Quillberg")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop control panel for running large language models locally")
# The extended description, below the summary line (CPack puts the summary first); lines
# of at most 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Quillberg Desktop keeps a library of model weights, tells which models fit\n"
       "this machine, downloads models from the model hub and converts them to the\n"
       "engine's checkpoint format. It starts and stops models through the local\n"
       "engine daemon and shows the engine's live statistics, its logs, token usage\n"
       "and a chat page.")
set(CPACK_PACKAGE_CONTACT "Quillberg Desktop maintainers <desktop@quillberg.dev>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "quillberg-desktop")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Debian sorts "~" before everything, so 0.2.0~beta.18 comes before 0.2.0 as it should.
string(REPLACE "-" "~" QB_DEB_VERSION "${QB_VERSION}")
set(CPACK_PACKAGE_VERSION "${QB_DEB_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${QB_DEB_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "1")
# Debian's changelog (a package with a revision of its own has changelog.Debian.gz), one entry
# for the version built; its date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP QB_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(QB_DEB_CHANGELOG "${CMAKE_BINARY_DIR}/packaging/changelog.Debian")
file(WRITE "${QB_DEB_CHANGELOG}"
     "quillberg-desktop (${QB_DEB_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium\n\n"
     "  * Release ${QB_VERSION}.\n\n"
     " -- Quillberg Desktop maintainers <desktop@quillberg.dev>  ${QB_DEB_DATE}\n")
find_program(QB_GZIP gzip REQUIRED)
execute_process(COMMAND ${QB_GZIP} -9nf "${QB_DEB_CHANGELOG}" COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${QB_DEB_CHANGELOG}.gz" DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillberg-desktop)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillberg.dev")
# Library dependencies are read from the program itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The engine installer (engine/install.sh) builds a Python virtual environment: without
# python3 and its venv module it stops with code 3.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, python3, python3-venv")
# pkexec installs updates; a terminal shows the companion tools.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec | policykit-1, xterm | x-terminal-emulator")
set(CPACK_STRIP_FILES ON)
include(CPack)
