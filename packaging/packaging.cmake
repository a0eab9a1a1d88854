# Desktop integration and the Debian package: `cmake --install` puts the
# program, its desktop entry (the handler of mailto: and lumora: links), its
# AppStream metadata and its icons in place; `cpack` (or the `package`
# target) makes a .deb of the same files.
include(GNUInstallDirs)

# What the user does with the program: the desktop entry's comment and the
# package's summary.
set(LUMORA_SUMMARY "Read and write mail, plan your calendar and keep your contacts")
# The date of the release named by the project version, for the metadata.
set(LUMORA_RELEASE_DATE "2026-12-14")
set(LUMORA_UPDATE_CONTACT "desktop@lumora.app")
set(LUMORA_MAINTAINER "Lumora Labs <${LUMORA_UPDATE_CONTACT}>")
set(LUMORA_HOMEPAGE "https://lumora.app/")
set(LUMORA_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(LUMORA_DESKTOP_FILE ${LUMORA_PACKAGING_DIR}/${LUMORA_APP_ID}.desktop)
set(LUMORA_METAINFO_FILE ${LUMORA_PACKAGING_DIR}/${LUMORA_APP_ID}.metainfo.xml)
configure_file(${CMAKE_CURRENT_LIST_DIR}/lumora-shell.desktop.in ${LUMORA_DESKTOP_FILE} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/lumora-shell.metainfo.xml.in ${LUMORA_METAINFO_FILE} @ONLY)

# The changelog's newest entry must be the version being built.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog _newest LIMIT_COUNT 1)
if(NOT _newest MATCHES "^lumora-shell \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${_newest}', not an entry for ${PROJECT_VERSION}")
endif()

# The copyright file carries the font's licence text, in the file format's
# continuation lines (blank lines become " .").
file(READ ${CMAKE_SOURCE_DIR}/pages/fonts/GEIST-LICENSE.txt LUMORA_FONT_LICENSE)
string(REGEX REPLACE "[ \t\r]+\n" "\n" LUMORA_FONT_LICENSE "${LUMORA_FONT_LICENSE}")
string(REGEX REPLACE "\n+$" "" LUMORA_FONT_LICENSE "${LUMORA_FONT_LICENSE}")
string(REPLACE "\n" "\n " LUMORA_FONT_LICENSE " ${LUMORA_FONT_LICENSE}")
foreach(_pass 1 2)  # twice: neighbouring blank lines share their line ends
  string(REPLACE "\n \n" "\n .\n" LUMORA_FONT_LICENSE "${LUMORA_FONT_LICENSE}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${LUMORA_PACKAGING_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/lumora-shell.1.in ${LUMORA_PACKAGING_DIR}/lumora-shell.1 @ONLY)

# Debian wants the changelog and the manual page compressed, without a time
# stamp in the gzip header so that rebuilds give the same package.
foreach(_doc changelog lumora-shell.1)
  if(_doc STREQUAL "changelog")
    set(_in ${CMAKE_CURRENT_LIST_DIR}/changelog)
  else()
    set(_in ${LUMORA_PACKAGING_DIR}/${_doc})
  endif()
  add_custom_command(OUTPUT ${LUMORA_PACKAGING_DIR}/${_doc}.gz
    COMMAND gzip -9nc ${_in} > ${LUMORA_PACKAGING_DIR}/${_doc}.gz
    DEPENDS ${_in})
  list(APPEND _compressed_docs ${LUMORA_PACKAGING_DIR}/${_doc}.gz)
endforeach()
add_custom_target(lumora_package_docs ALL DEPENDS ${_compressed_docs})

set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/lumora-shell)
install(FILES ${LUMORA_PACKAGING_DIR}/copyright ${LUMORA_PACKAGING_DIR}/changelog.gz DESTINATION ${_docdir})
install(FILES ${LUMORA_PACKAGING_DIR}/lumora-shell.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${LUMORA_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${LUMORA_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Icons in the hicolor theme, named after the application identifier.
set(_icons ${CMAKE_SOURCE_DIR}/manifest/icons)
set(_hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(_pair
    "${_icons}/16x16.png|16x16"
    "${_icons}/24x24.png|24x24"
    "${_icons}/32x32.png|32x32"
    "${_icons}/48x48.png|48x48"
    "${_icons}/64x64.png|64x64"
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lumora mail, calendar and contacts on the desktop")
set(CPACK_PACKAGE_DESCRIPTION "Read and write mail, plan your calendar and keep your contacts with Lumora,
in a window of its own. Lumora tells you of new mail with desktop
notifications and their sounds, saves attachments and other downloads through
the desktop's save dialog, and opens a new message when you click a mail link
in another program.")
set(CPACK_PACKAGE_CONTACT "${LUMORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LUMORA_HOMEPAGE}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The program goes in stripped. (CPack's dbgsym packages are not used: the
# version in Debian 12 writes build paths into their md5sums.)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/remove-comment.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-time.cmake)
set(CPACK_LUMORA_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# Packing takes what is built and builds nothing (`make deb` builds what it
# packs first): the packaging test's cpack runs must not rebuild the tree
# while other tests run from it, as a new commit id alone would.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)

# Checks of the packaging, run by ctest. The tools come with tools/install-deps;
# a missing one fails its test rather than skipping it.
add_test(NAME packaging.desktop_file_validates COMMAND desktop-file-validate ${LUMORA_DESKTOP_FILE})
add_test(NAME packaging.install_and_package
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-package ${CMAKE_BINARY_DIR} ${LUMORA_APP_ID} ${PROJECT_VERSION})
