// The media stack (its pipeline and peer-connection factory) built ahead of a join: the first
// join of a process otherwise builds it inside its own time, while the person looks at black.
#pragma once

#include <chrono>

namespace kovra::viewer {

/// Builds the media stack on the main thread `after` from now, once per process; later calls
/// (and calls once it is built) do nothing. Main thread.
void warmMediaStack(std::chrono::milliseconds after = std::chrono::milliseconds(0));

} // namespace kovra::viewer
