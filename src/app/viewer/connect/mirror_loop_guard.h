// Before a session window opens onto a host, ask that host (its gateway's "/showing") whether it is
// showing this machine already: two screens inside each other are refused. Every failure of the
// question lets the session open.
#pragma once

#include <QByteArray>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace kovra::MirrorLoopGuard {

/// "http://<host>:7883/showing?device=<id without "kovra-">&release=1" for an http session on port
/// 7883; none for other sessions or an empty id.
std::optional<QUrl> probeURL(const QUrl& sessionURL, const std::string& myDeviceId);
/// {"showing": <bool>} → the bool; anything else none.
std::optional<bool> parse(const QByteArray& body);
/// One GET within 0.8 s; none on any failure.
QCoro::Task<std::optional<bool>> targetIsShowingMe(QUrl sessionURL, std::string myDeviceId);

} // namespace kovra::MirrorLoopGuard
