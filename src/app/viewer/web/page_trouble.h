// What a web seat shows when its session page did not load: its own trouble card with the cause
// (never the browser's error page, which names neither the host nor what to do).
#pragma once

#include "app/viewer/picture/link_trouble.h"

#include <string>

namespace kovra::viewer::web::PageTrouble {

/// Where the load failed, as the web engine reports it.
enum class Failure {
    connection, ///< no network, a refused connection, a failed name lookup, a timeout
    certificate, ///< the page's certificate was refused
    http, ///< the server answered with an error status
    other,
};

/// Whether a failed load is the seat's page not loading: one of the seat's own origin (a refused
/// move elsewhere leaves the seat's page as it was) and not a load cut short for another (code -3).
bool failedForTheSeat(const std::string& seatUrl, const std::string& failedUrl, int errorCode);

/// The card for a session page of `hostName` at `pageHost` that did not load; `detail` is the
/// engine's words for the error (shown in brackets when not empty). Its button reloads the page.
TroubleCard card(
    const std::string& hostName, const std::string& pageHost, Failure failure, const std::string& detail);

} // namespace kovra::viewer::web::PageTrouble
