# The Debian package: with VANT_PACKAGE=ON the tree installs, besides the two
# programs, the service unit and the sample site under <datadir>/vant, and
# filedump reads the image there; cpack -G DEB packs what cmake --install of
# this tree installs (scripts/package builds it so, with the prefix /usr).

# The unit as shipped in contrib/, its ExecStart naming the installed server.
file(READ ${PROJECT_SOURCE_DIR}/contrib/vant.service VANT_UNIT)
string(REPLACE "ExecStart=/usr/local/bin/vant_server"
       "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/vant_server" VANT_UNIT "${VANT_UNIT}")
file(WRITE ${PROJECT_BINARY_DIR}/vant.service "${VANT_UNIT}")
install(FILES ${PROJECT_BINARY_DIR}/vant.service DESTINATION lib/systemd/system)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/static_site ${PROJECT_SOURCE_DIR}/cgi
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vant USE_SOURCE_PERMISSIONS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vant)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small HTTP/1.1 origin server, one connection at a time")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vant serves static files, CGI/1.1 programs and a POST echo on
port 9999, and logs to a ring of three small files. The sample site is in
${CMAKE_INSTALL_FULL_DATADIR}/vant, and the service unit (vant.service, not
enabled) runs the server in /srv/vant as a user of its own.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vant developers <vant@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link, as dpkg-shlibdeps finds them; the sample
# programs are sh and awk scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mawk | awk")
include(CPack)
