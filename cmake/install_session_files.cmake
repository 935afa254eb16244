# Run by `cmake --install`: writes the systemd user unit and the D-Bus activation files with the
# path of the binary under the prefix in effect now, which may differ from the configure-time
# one (`cmake --install --prefix P`), and installs the Sailjail permission. The install(CODE)
# before this script sets QUELMAR_*.
foreach(dir IN ITEMS QUELMAR_BINDIR QUELMAR_DATADIR QUELMAR_SYSCONFDIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_FULL "${${dir}}")
  else()
    set(${dir}_FULL "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
# The system's own packages keep their configuration in /etc, not /usr/etc (as GNUInstallDirs).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND QUELMAR_SYSCONFDIR STREQUAL "etc")
  set(QUELMAR_SYSCONFDIR_FULL "/etc")
endif()
# The templates name the binary by this variable.
set(QUELMARD_PATH "${QUELMAR_BINDIR_FULL}/quelmard")

set(generated "${QUELMAR_BINARY_DIR}/session-files")
foreach(file IN ITEMS quelmard.service org.unifiedpush.Distributor.Quelmar.service
                      org.quelmar.Manager.service)
  configure_file("${QUELMAR_SOURCE_DIR}/packaging/${file}.in" "${generated}/${file}" @ONLY)
endforeach()
# file(INSTALL) honours DESTDIR and records the files in install_manifest.txt.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     FILES "${generated}/quelmard.service")
file(INSTALL DESTINATION "${QUELMAR_DATADIR_FULL}/dbus-1/services" TYPE FILE
     FILES "${generated}/org.unifiedpush.Distributor.Quelmar.service"
           "${generated}/org.quelmar.Manager.service")
# Sailjail reads permissions from here; an application names it in its desktop file.
file(INSTALL DESTINATION "${QUELMAR_SYSCONFDIR_FULL}/sailjail/permissions" TYPE FILE
     FILES "${QUELMAR_SOURCE_DIR}/packaging/UnifiedPush.permission")
