// Small checks shared by the host leg tests.
#pragma once

#include "support/scripted_viewer.h"

#include <algorithm>
#include <string>

namespace kovra::test {

/// Whether the viewer has received a message of `type`.
inline bool viewerGot(const ScriptedViewer& viewer, const std::string& type)
{
    const auto types = viewer.types();
    return std::find(types.begin(), types.end(), type) != types.end();
}

} // namespace kovra::test
