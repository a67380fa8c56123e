# Installing Tolvane like a desktop program, and its Debian package.
include(GNUInstallDirs)

install(TARGETS Marlet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tolvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 64 128 256)
  set(icon ${CMAKE_SOURCE_DIR}/app/resources/icons/tolvane-${size}.png)
  if(EXISTS ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME tolvane.png)
  endif()
endforeach()

set(CPACK_PACKAGE_NAME "tolvane")
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tolvane")
set(CPACK_PACKAGE_DESCRIPTION "Tolvane: try a TCP server and a TCP client against each other, with chat lines and file transfers.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvane developers <tolvane@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries come from dpkg-shlibdeps; the X11 platform plugin and a Korean font are
# loaded at run time, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-nanum | fonts-noto-cjk")
include(CPack)

# On Windows the executable carries the version block and the icon.
if(WIN32)
  set(TOLVANE_ICO ${CMAKE_SOURCE_DIR}/app/resources/icons/tolvane.ico)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/Marlet.rc.in ${CMAKE_BINARY_DIR}/Marlet.rc @ONLY)
  target_sources(Marlet PRIVATE ${CMAKE_BINARY_DIR}/Marlet.rc)
endif()
