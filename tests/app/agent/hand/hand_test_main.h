#pragma once
// For the test program built with hand_test_main.cpp.

#include <string>

namespace kovra::test {
/// The socket of the X server's test pointer (a person's hand: support/xorg_test_hand.h); empty
/// where the server did not start (the application then runs offscreen).
const std::string& handSocket();
/// The socket of the X server's test touchscreen (empty where the server did not start).
const std::string& touchSocket();
/// Whether openbox manages the server's windows (started with it; the panel then has a frame).
bool windowManager();
} // namespace kovra::test
