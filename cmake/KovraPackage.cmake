# The Debian package (CPack's DEB generator): everything `cmake --install` puts down, under /usr.
# Built by scripts/package (the target kovra-package-contents, cmake/KovraInstall.cmake, then
# CPack); its install is tested by tests/e2e/package_install_test.cpp (label "package").
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kovra-desktop")
set(CPACK_PACKAGE_VENDOR "Kovra")
set(CPACK_PACKAGE_CONTACT "Kovra Desktop <desktop@kovra.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "See and drive your own computers from your other computers")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
# The libraries the programs link (Qt, GStreamer, PAM, …) become the package's dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The GStreamer plugins the media pipelines load at run time are not linked, so they are named; so
# are Qt's SVG icon engine and the icon theme the app's symbols fall back on.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, libqt6svg6, adwaita-icon-theme")
set(CPACK_STRIP_FILES ON)
# Makes the group kovra-privd's socket is open to and enables the socket; prerm disables it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_SOURCE_DIR}/programs/kovra-privd/postinst;${CMAKE_SOURCE_DIR}/programs/kovra-privd/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package's own signing key (an Ed25519 private key in PEM form, kept outside the tree;
# scripts/package makes one): the installed kovra-desktop and kovra-mictool and the plug-in bundle
# are signed with it as the last install step, after stripping, so kovra-privd (built with its
# public key as KOVRA_BUILD_SIGNING_KEY) serves the package's own clients.
set(KOVRA_PACKAGE_SIGNING_KEY "" CACHE FILEPATH "Ed25519 private key (PEM) the install signs its programs with")
if(KOVRA_PACKAGE_SIGNING_KEY)
  install(CODE "set(SIGNING_KEY \"${KOVRA_PACKAGE_SIGNING_KEY}\")
    set(SIGNER \"${CMAKE_SOURCE_DIR}/scripts/sign-file\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/KovraSignInstalled.cmake\")")
endif()
