# Install layout, the one the Debian packages of debian/ take their files from
# (prefix /usr):
#
#   bin/quarn-whois, bin/quarnd       the server and the stand-in daemon
#   lib/quarn-whois/libquarnmq.so*    the messaging library, private to the server
#   share/man/man8/*.8.gz             their manual pages
#   QUARN_SYSTEMD_UNITDIR             their systemd units (the socket unit too), and
#                                     quarn-whois@.service: more servers on the one socket
#   lib/sysusers.d/quarn-whois.conf   the group quarn
#   lib/tmpfiles.d/quarn-whois.conf   the daemon's socket folder /var/lib/quarn
#
# The library lives in a private folder rather than the system library folder
# because nothing outside this package links it. The server finds it through a
# RUNPATH relative to its own folder, so an installed tree also runs where it was
# unpacked (dpkg -x into any root).

set(QUARN_PRIVATE_LIBDIR lib/quarn-whois)

# quarnd speaks ZeroMQ directly and needs no RUNPATH.
set_target_properties(quarn-whois PROPERTIES INSTALL_RPATH "$ORIGIN/../${QUARN_PRIVATE_LIBDIR}")

install(TARGETS quarn-whois quarnd RUNTIME DESTINATION bin)
install(TARGETS quarnmq LIBRARY DESTINATION ${QUARN_PRIVATE_LIBDIR} NAMELINK_SKIP)

# Debian ships manual pages compressed; -n keeps the archive free of time stamps.
find_program(QUARN_GZIP gzip REQUIRED)
set(quarn_man_pages "")
foreach(page quarn-whois.8 quarnd.8)
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${QUARN_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND quarn_man_pages ${compressed})
endforeach()
add_custom_target(quarn-man-pages ALL DEPENDS ${quarn_man_pages})
install(FILES ${quarn_man_pages} DESTINATION share/man/man8)

# Debian 12 keeps packaged units in /lib/systemd/system (debian/rules says so);
# relative to the prefix elsewhere.
set(QUARN_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "Where the systemd units go")
file(GLOB quarn_units CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/*.service ${PROJECT_SOURCE_DIR}/packaging/*.socket)
install(FILES ${quarn_units} DESTINATION ${QUARN_SYSTEMD_UNITDIR})
# The instances are the packaged service itself; their drop-in hands them its socket.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quarn-whois.service
  DESTINATION ${QUARN_SYSTEMD_UNITDIR} RENAME quarn-whois@.service)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/quarn-whois@.service.d
  DESTINATION ${QUARN_SYSTEMD_UNITDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quarn.sysusers
  DESTINATION lib/sysusers.d RENAME quarn-whois.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quarn.tmpfiles
  DESTINATION lib/tmpfiles.d RENAME quarn-whois.conf)
