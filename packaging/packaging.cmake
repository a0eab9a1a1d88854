# Desktop integration and the Debian package: `cmake --install` puts the
# program, its desktop entry (the handler of mailto: and lumora: links), its
# AppStream metadata and its icons in place; `cpack` (or the `package`
# target) makes a .deb of the same files.
include(GNUInstallDirs)

set(LUMORA_DESCRIPTION "Native shell (desktop and mobile) for the Lumora web app")
# The date of the release named by the project version, for the metadata.
set(LUMORA_RELEASE_DATE "2026-12-14")
set(LUMORA_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(LUMORA_DESKTOP_FILE ${LUMORA_PACKAGING_DIR}/${LUMORA_APP_ID}.desktop)
set(LUMORA_METAINFO_FILE ${LUMORA_PACKAGING_DIR}/${LUMORA_APP_ID}.metainfo.xml)
configure_file(${CMAKE_CURRENT_LIST_DIR}/lumora-shell.desktop.in ${LUMORA_DESKTOP_FILE} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/lumora-shell.metainfo.xml.in ${LUMORA_METAINFO_FILE} @ONLY)

install(FILES ${LUMORA_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${LUMORA_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Icons in the hicolor theme, named after the application identifier.
set(_icons ${CMAKE_SOURCE_DIR}/manifest/icons)
set(_hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(_pair
    "${_icons}/32x32.png|32x32"
    "${_icons}/128x128.png|128x128"
    "${_icons}/128x128@2x.png|128x128@2"
    "${_icons}/128x128@2x.png|256x256"
    "${CMAKE_SOURCE_DIR}/pages/icon.png|512x512")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _file)
  list(GET _pair 1 _dir)
  install(FILES ${_file} DESTINATION ${_hicolor}/${_dir}/apps RENAME ${LUMORA_APP_ID}.png)
endforeach()
install(FILES ${_icons}/icon.svg DESTINATION ${_hicolor}/scalable/apps RENAME ${LUMORA_APP_ID}.svg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora-shell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${LUMORA_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "Lumora")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

# Checks of the packaging, run by ctest. The tools come with tools/install-deps;
# a missing one fails its test rather than skipping it.
add_test(NAME packaging.desktop_file_validates COMMAND desktop-file-validate ${LUMORA_DESKTOP_FILE})
add_test(NAME packaging.metainfo_validates
         COMMAND appstreamcli validate --no-net --explain ${LUMORA_METAINFO_FILE})
add_test(NAME packaging.install_and_package
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-package ${CMAKE_BINARY_DIR} ${LUMORA_APP_ID} ${PROJECT_VERSION})
