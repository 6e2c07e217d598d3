# Debian package quarn-whois, built by `cpack` in the build folder from what
# install.cmake installs, under /usr.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarn-whois)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quarn developers <maintainers@quarn.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WHOIS server for the quarn name service")
set(CPACK_PACKAGE_DESCRIPTION
  "quarn-whois answers WHOIS queries on TCP port 43 with the records that the quarn\n\
name-service daemon holds for the queried name. It asks the daemon over a local\n\
socket or over CURVE-encrypted TCP, decrypts each record value with the name and\n\
answers in plain text: zorvel account ids in hex, vesknet addresses in z-base-32.\n\
\n\
The package also holds quarnd, a stand-in daemon that serves records from a JSON\n\
file, and systemd units for both.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships binaries without debug symbols; the build tree keeps them.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies (libuv1, libsodium23, libzmq5, libstdc++6, ...) come
# from dpkg-shlibdeps; the maintainer scripts need groupadd from passwd.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
