// The Account pane's blocks: whether this computer is signed in (signed in, a sign-in that has run
// out, signed out), the colour scheme, and where the app shows itself (tray, taskbar, both).
#pragma once

#include "app/account/account_overview.h"
#include "app/settings/blocks/block_view.h"

#include <optional>
#include <string_view>

namespace kovra::settings {

/// The account overview in words, for the fetch's state: what the account holds, a loading or
/// failure sentence, or the sign-in invitation.
QString overviewWords(
    bool signedIn, account::OverviewState state, const std::optional<account::AccountOverview>& overview);

class BrandButton;
class SchemeSwatch;

class AccountBlock : public SettingsBlockView {
    Q_OBJECT
public:
    AccountBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    void render(const SettingsBindings& b) override;
    enum class State { signedIn, lapsed, signedOut };
    static State stateOf(const SettingsBindings& b);
    /// The sign-in (or sign-out) button shown now.
    BrandButton* button() const { return button_; }
    /// The overview line and its "Try again" while signed in; else null.
    SettingsLine* overviewLine() const { return overview_; }
    BrandButton* retryButton() const { return retry_; }

private:
    BrandButton* button_ = nullptr;
    SettingsLine* overview_ = nullptr;
    BrandButton* retry_ = nullptr;
};

class AppearanceBlock : public SettingsBlockView {
    Q_OBJECT
public:
    AppearanceBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    void render(const SettingsBindings& b) override;
    QList<SchemeSwatch*> swatches() const { return swatches_; }

private:
    QList<SchemeSwatch*> swatches_;
};

class PresenceBlock : public SettingsBlockView {
    Q_OBJECT
public:
    PresenceBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    void render(const SettingsBindings& b) override;
    static const std::vector<SettingsBindings::Option>& options();
    /// A written tag as a decimal integer (optional sign, digits only, within 64 bits).
    static std::optional<long long> parseTag(std::string_view text);
};

} // namespace kovra::settings
