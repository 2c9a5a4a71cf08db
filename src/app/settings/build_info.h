// The running copy's version, build and shipping date, for the settings window's build label: read
// from the install's bundle information, else the version built into the program. Computed afresh
// on every use; any thread.
#pragma once

#include "app/update/bundle_info.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace kovra::settings {

struct BuildInfo {
    /// The short version: the bundle information's, else the built-in one; "?" when none.
    static QString version();
    /// The build number, likewise.
    static QString build();
    /// The executable's modification time in words ("Dec 29, 2026 at 3:05pm"); empty when
    /// unreadable.
    static QString shipped();

    /// The rules above over given inputs: `bundle` none means the file is missing; an empty field
    /// of a present file gives "?".
    static QString versionFrom(const std::optional<update::BundleInfo>& bundle, const QString& builtIn);
    static QString buildFrom(const std::optional<update::BundleInfo>& bundle, const QString& builtIn);
    /// A time in words: medium date, " at ", the hour on the twelve-hour clock with ":mm" unless on
    /// the full hour, then the lower-case am/pm marker. Empty for an invalid time.
    static QString shippedText(const QDateTime& modified);
};

} // namespace kovra::settings
