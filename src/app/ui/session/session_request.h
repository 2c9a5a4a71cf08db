// The value a session window is opened with: the viewer model's request.
#pragma once

#include "app/viewer/model/session_request.h"

namespace kovra::ui {

/// What opens a session window; two requests that differ in any field are two windows.
using SessionRequest = viewer::SessionRequest;

} // namespace kovra::ui
