# Installation and the Debian package: the programs, their manual pages, the desktop
# entry, icons and AppStream metadata under one application id, built by CPack.
#
#   cmake --preset package && cmake --build --preset package --target package
#
# (scripts/package does that and runs lintian on the result.)
include(GNUInstallDirs)

set(BRINDLOW_APP_ID "com.pelnore.Brindlow")
set(BRINDLOW_PACKAGE_MAINTAINER "Pelnore <packages@pelnore.com>" CACHE STRING "Maintainer field of the package")

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_out ${PROJECT_BINARY_DIR}/packaging)
# Directories made by the installation get these, whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(_programs ryxc ryxs)
if(TARGET brindlow)
  list(APPEND _programs brindlow)
endif()
install(TARGETS ${_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants manual pages and the changelog compressed, without a time stamp in
# the gzip header so that two builds give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_compressed)
foreach(page ${_programs})
  list(APPEND _compressed ${_pkg_out}/${page}.1.gz)
  add_custom_command(OUTPUT ${_pkg_out}/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}
    COMMAND ${GZIP_PROGRAM} -9nc ${_pkg_src}/man/${page}.1 > ${_pkg_out}/${page}.1.gz
    DEPENDS ${_pkg_src}/man/${page}.1
    VERBATIM)
  install(FILES ${_pkg_out}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
list(APPEND _compressed ${_pkg_out}/changelog.Debian.gz)
add_custom_command(OUTPUT ${_pkg_out}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}
  COMMAND ${GZIP_PROGRAM} -9nc ${_pkg_src}/changelog > ${_pkg_out}/changelog.Debian.gz
  DEPENDS ${_pkg_src}/changelog
  VERBATIM)
add_custom_target(package_files ALL DEPENDS ${_compressed})

set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/brindlow)
install(FILES ${_pkg_src}/copyright ${_pkg_out}/changelog.Debian.gz DESTINATION ${_docdir})

# The agent unit for the user's systemd manager (installed, not enabled).
install(FILES ${_pkg_src}/systemd/brindlow-agent.service DESTINATION lib/systemd/user)

# Shell completions where Debian's bash-completion and zsh look for them.
install(FILES ${_pkg_src}/completions/bash/ryxc ${_pkg_src}/completions/bash/ryxs
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${_pkg_src}/completions/zsh/_ryxc ${_pkg_src}/completions/zsh/_ryxs
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

if(TARGET brindlow)
  install(FILES ${_pkg_src}/${BRINDLOW_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${_pkg_src}/${BRINDLOW_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(DIRECTORY ${_pkg_src}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
    FILES_MATCHING PATTERN "*.png")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindlow)
set(CPACK_PACKAGE_VENDOR Pelnore)
set(CPACK_PACKAGE_VERSION ${BRINDLOW_VERSION})
set(CPACK_PACKAGE_CONTACT ${BRINDLOW_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop and terminal tunnel client")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.pelnore.com/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description under the summary line; CPack indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
Brindlow signs in to a hosted tunnelling platform, fetches the account's
tunnel configuration over HTTPS and runs one tunnel client per server node.
.
This package holds the desktop program brindlow (a window with every node,
tunnel and a live log, and a tray icon), the terminal client ryxc, which does
the same without a display or runs tunnels from configuration files, and the
tunnel server ryxs.")
include(CPack)
