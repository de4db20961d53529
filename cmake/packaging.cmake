# Packages made with CPack from the install() rules.
#
# Linux: `cpack -G DEB` in a build directory (scripts/build-deb does it all)
# makes hearth_VERSION_ARCH.deb: /usr/bin/hearth, the example site and
# Hearth.toml in /usr/share/hearth, the systemd unit in /lib/systemd/system
# and the copyright file and changelog in /usr/share/doc/hearth.
# deploy/check-deb tests the package.
#
# Windows: `cpack -G ZIP` in build/windows (scripts/build-windows does it)
# makes hearth-VERSION-windows-x64.zip, one folder of that name holding
# hearth.exe, the example site in www/, the commented example Hearth.toml and
# README.txt (deploy/windows/README.txt). deploy/check-zip tests the zip.

set(CPACK_PACKAGE_NAME hearth)
set(CPACK_PACKAGE_VENDOR "Hearth maintainers")
set(CPACK_PACKAGE_CONTACT "Hearth maintainers <maintainers@users.noreply.c-seed-69a6254b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web server for one static website")
set(CPACK_PACKAGE_DESCRIPTION
    "Hearth serves the files below www/static of its working directory over\n"
    "HTTP/1.1 and cleartext HTTP/2, answers errors with the site's own pages\n"
    "from www/error, is configured by Hearth.toml and HEARTH_ environment\n"
    "variables, and shuts down in order on SIGTERM. The package ships an example\n"
    "site and configuration in /usr/share/hearth and a systemd unit that serves\n"
    "them.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")

if(WIN32)
  # Everything at the top of the folder: unzipped, the folder is the working
  # directory hearth.exe serves www/ from and finds Hearth.toml in.
  install(TARGETS hearth RUNTIME DESTINATION .)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/www/ DESTINATION www)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/Hearth.toml ${PROJECT_SOURCE_DIR}/deploy/windows/README.txt
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME hearth-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # Without its debugging sections hearth.exe is a few MB instead of some 60;
  # the addresses in its call traces are the same as in build/windows/hearth.exe,
  # whose symbols addr2line reads.
  set(CPACK_STRIP_FILES ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Debian's name for the file: hearth_0.1.0_amd64.deb.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: from the libraries the binary links (dpkg-shlibdeps), never by hand.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
  set(CPACK_STRIP_FILES ON)
  # Only the one component that holds everything: the unit and the Debian
  # documents below are excluded from a plain `cmake --install`, whose prefix
  # (/usr/local by default) is no place for them.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL Unspecified debian)

  # The unit of deploy/ from its [Unit] line on, with the package's paths in
  # place of /usr/local: its opening comment tells how to install it by hand.
  file(READ ${PROJECT_SOURCE_DIR}/deploy/hearth.service hearth_unit)
  string(FIND "${hearth_unit}" "[Unit]" hearth_unit_start)
  string(SUBSTRING "${hearth_unit}" ${hearth_unit_start} -1 hearth_unit)
  string(REPLACE "/usr/local/" "/usr/" hearth_unit "${hearth_unit}")
  string(REPLACE "Documentation=" "Documentation=man:hearth(1) " hearth_unit "${hearth_unit}")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/hearth.service
       "# systemd unit of the hearth package: serves the example site in /usr/share/hearth.\n"
       "# For your own site, point WorkingDirectory= at it with `systemctl edit hearth`\n"
       "# (a directory with www/static, www/error and an optional Hearth.toml).\n\n"
       "${hearth_unit}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/deploy/hearth.service)
  install(FILES ${PROJECT_BINARY_DIR}/debian/hearth.service
          DESTINATION /lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)

  # Debian wants the changelog and the manual page compressed with gzip -9n
  # (no name, no time in the header, so that the bytes never change).
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(hearth_debian_docs)
  foreach(doc changelog hearth.1)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/${doc}.gz
                       COMMAND ${GZIP_PROGRAM} -9nc ${PROJECT_SOURCE_DIR}/deploy/debian/${doc}
                               > ${PROJECT_BINARY_DIR}/debian/${doc}.gz
                       DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/${doc} VERBATIM)
    list(APPEND hearth_debian_docs ${PROJECT_BINARY_DIR}/debian/${doc}.gz)
  endforeach()
  add_custom_target(hearth_debian_docs ALL DEPENDS ${hearth_debian_docs})
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/hearth COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/debian/hearth.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
endif()

include(CPack)
