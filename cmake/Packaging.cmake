# Installing Tolvane like a desktop program, with its command line's manual page and service, and its
# Debian package.
include(GNUInstallDirs)

install(TARGETS Marlet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tolvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 64 128 256)
  set(icon ${CMAKE_SOURCE_DIR}/app/resources/icons/tolvane-${size}.png)
  if(EXISTS ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME tolvane.png)
  endif()
endforeach()

# The manual page is written from the same text as --help, and the changelog is the package's; both
# compressed as Debian wants them (gzip -9, no name or time inside).
set(TOLVANE_MANPAGE ${CMAKE_BINARY_DIR}/packaging/Marlet.1)
set(TOLVANE_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${TOLVANE_MANPAGE} ${TOLVANE_MANPAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND tolvane_manpage > ${TOLVANE_MANPAGE}
  COMMAND gzip -9nf -k ${TOLVANE_MANPAGE}
  DEPENDS tolvane_manpage
  COMMENT "Writing the manual page Marlet.1"
  VERBATIM)
add_custom_command(
  OUTPUT ${TOLVANE_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${TOLVANE_CHANGELOG}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(tolvane_docs ALL DEPENDS ${TOLVANE_MANPAGE}.gz ${TOLVANE_CHANGELOG})
install(FILES ${TOLVANE_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TOLVANE_CHANGELOG} ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvane)

# The service unit names the installed executable, so it is written when installing, for the prefix
# installed to (/usr in the package). Installed, not enabled.
install(CODE "
  set(TOLVANE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/tolvane.service.in\" \"${CMAKE_BINARY_DIR}/packaging/tolvane.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/packaging/tolvane.service\")
")

set(CPACK_PACKAGE_NAME "tolvane")
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvane developers <dev@tolvane.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP server and client tester with chat and file transfer")
# The extended description, after the summary: lines under 80 characters, paragraphs apart.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tolvane tries out a TCP server and a TCP client against each other. One
window has a Server tab and a Client tab that exchange chat lines and files
over one line-based protocol with raw file bodies; any line-based TCP client
such as nc or socat can take part.

Its program, Marlet, also runs without a window: 'Marlet serve' and
'Marlet connect' drive the same server and client from a terminal or a
script, and a systemd unit (off until enabled) runs the server as a service.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tolvane.org/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries come from dpkg-shlibdeps; the X11 platform plugin and a Korean font are
# loaded at run time, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n, fonts-nanum | fonts-noto-cjk")
# Announcing and finding servers go through the system's daemon; without it everything else works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon")
include(CPack)

# On Windows the executable carries the version block and the icon.
if(WIN32)
  set(TOLVANE_ICO ${CMAKE_SOURCE_DIR}/app/resources/icons/tolvane.ico)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/Marlet.rc.in ${CMAKE_BINARY_DIR}/Marlet.rc @ONLY)
  target_sources(Marlet PRIVATE ${CMAKE_BINARY_DIR}/Marlet.rc)
endif()
