# Third-party packages, all from Debian 12 (scripts/packages.txt).

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network WebSockets Gui Widgets Test HttpServer DBus OpenGL OpenGLWidgets)
# Qt's test library puts each consuming target's absolute build and source folders on its compile
# lines (for QFINDTESTDATA, unused here): every test object would then differ between clones and
# miss the compiler cache.
get_target_property(_kovra_qt_test_defs Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER _kovra_qt_test_defs EXCLUDE REGEX "^QT_TESTCASE_")
set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${_kovra_qt_test_defs}")
# The web seat's Chromium view and the page's message channel (only the app_web library uses them).
find_package(Qt6 6.4 REQUIRED COMPONENTS WebEngineWidgets WebChannel)
find_package(QCoro6 REQUIRED COMPONENTS Core Network WebSockets)
find_package(Protobuf 3.21 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0>=1.22 gstreamer-base-1.0 gstreamer-app-1.0 gstreamer-video-1.0
  gstreamer-rtp-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale libswresample)
# libx265 directly: its run-time reconfiguration (rate changes without a new stream) and thread pools
pkg_check_modules(X265 REQUIRED IMPORTED_TARGET x265)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET
  xcb xcb-shm xcb-xfixes xcb-damage xcb-randr xcb-xtest xcb-composite xcb-xinput xcb-screensaver
  xcb-dpms xcb-xkb xcb-keysyms xcb-res xcb-shape)
# The host lock: the account password through PAM, key characters of held keys through xkbcommon.
pkg_check_modules(PAM REQUIRED IMPORTED_TARGET pam)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon xkbcommon-x11)
# The desktop keyring (Secret Service); without it secrets go to the owner-only file store.
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
# The desktop's own settings (GSettings): the banner hold, the desktop's screenshot shortcuts.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# Property lists of usbmuxd and the devices on the USB cable.
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# QR codes of the pairing link.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)

qcoro_enable_coroutines()
