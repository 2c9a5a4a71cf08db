// Web seat pages on their way out of their rooms. A closed web seat keeps its view until its page
// has said goodbye to the server; the quit waits for those pages, so a quit right after a close
// does not leave the seat to the server's resume window. Main thread.
#pragma once

#include <functional>

namespace kovra::viewer::web {

/// One more page on its way out; the returned call marks it gone (only its first call counts).
std::function<void()> pageLeaving();
/// Calls `done` once no page is on its way out: at once when none is, else when the last goes.
void whenPagesHaveLeft(std::function<void()> done);

} // namespace kovra::viewer::web
