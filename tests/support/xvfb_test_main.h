#pragma once
// For test programs built with xvfb_test_main.cpp.

namespace kovra::test {
// The Qt application runs on a private Xvfb (false: offscreen, the server did not start).
bool onXvfbDisplay();
} // namespace kovra::test
