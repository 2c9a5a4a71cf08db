// Every setting of one settings file at once (what a one-time carry of old settings reads).
#pragma once

#include "platform/defaults.h"

#include <QVariantMap>

namespace kovra::platform {

/// Every key (as the setters take it) and value in the file; empty when there is no file.
QVariantMap settingsContents(const Defaults& defaults);

} // namespace kovra::platform
