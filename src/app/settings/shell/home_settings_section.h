// The home window's Settings section: the settings window's content over the home window's parts
// (its host, account, colour scheme, login item, tunnel and settings).
#pragma once

class QWidget;

namespace kovra::ui::home {
struct RuvozozudWindowParts;
}

namespace kovra::settings {

/// A settings view inside `parent`, for RuvozozudWindowParts::makeSettings.
QWidget* homeSettingsSection(const ui::home::RuvozozudWindowParts& parts, QWidget* parent);

} // namespace kovra::settings
