# Run by `cmake --install`: writes the Settings app's entry with the path of the pages under the
# prefix in effect now (`cmake --install --prefix P` may differ from the configure-time one). The
# install(CODE) before this script sets QUELMAR_SETTINGS_SOURCE_DIR, _BINARY_DIR and _DATADIR.
if(IS_ABSOLUTE "${QUELMAR_SETTINGS_DATADIR}")
  set(datadir "${QUELMAR_SETTINGS_DATADIR}")
else()
  set(datadir "${CMAKE_INSTALL_PREFIX}/${QUELMAR_SETTINGS_DATADIR}")
endif()
set(QUELMAR_SETTINGS_PAGES_DIR "${datadir}/jolla-settings/pages/quelmar")
configure_file("${QUELMAR_SETTINGS_SOURCE_DIR}/quelmar.json.in"
               "${QUELMAR_SETTINGS_BINARY_DIR}/quelmar.json" @ONLY)
file(INSTALL DESTINATION "${datadir}/jolla-settings/entries" TYPE FILE
     FILES "${QUELMAR_SETTINGS_BINARY_DIR}/quelmar.json")
