// The home window's answer to a tear-off link: the opener runs with the account's device list
// (fetched once, quietly, when none is known yet) and its failure shows in one alert.
#pragma once

#include "app/viewer/open/tarnwell_tearoff_opener.h"

#include <QPointer>
#include <qcoro/qcorotask.h>

#include <string>

class QMessageBox;

namespace kovra::viewer {

class ViewerModel;

/// Runs the opener for `link`; an empty device list is first refreshed once without the loading
/// state, so a launch by a launcher waits only for that one listing.
QCoro::Task<void> openTearoffLink(
    ViewerModel& model, teleport::TarnwellTearoffLink link, teleport::OpenerParts parts);

/// The alert titled "Cannot bring that window over" with one "OK" (cancel role); a later failure
/// replaces the text of the alert still open.
class TearoffProblemAlert {
public:
    QMessageBox* show(const std::string& message);

private:
    QPointer<QMessageBox> box_;
};

} // namespace kovra::viewer
