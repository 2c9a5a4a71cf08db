// The base of every settings block's view and what a block is given: the window's theme, tips and
// settings, the host controller, the presence controller, and a way to ask for a redraw. A block
// is made once per showing (pane or search hit) and render() is called with every new bindings
// record. Main thread.
#pragma once

#include "app/settings/chrome/settings_rows.h"
#include "app/settings/settings_bindings.h"
#include "app/settings/settings_ia.h"
#include "platform/defaults.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace kovra {
class AppPresence;
class HostController;
class ThemeStore;
} // namespace kovra

namespace kovra::settings {

/// What every block view is made with.
struct SettingsBlockInputs {
    SettingsEnv env;
    /// The window's settings (the standard defaults in the app, a temporary file in tests).
    platform::Defaults defaults;
    /// The window's host controller; null where none is given (tests).
    HostController* host = nullptr;
    /// The app's presence controller; null where none exists.
    AppPresence* presence = nullptr;
    /// Asks the window to build a new record and render every block again (after a block changed
    /// a stored value of its own).
    std::function<void()> changed {};
};

class SettingsBlockView : public QWidget {
    Q_OBJECT
public:
    SettingsBlockView(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    SettingsBlock block() const { return block_; }
    /// Shows the record: called once after the view is made and on every change after.
    virtual void render(const SettingsBindings& b) = 0;

protected:
    const SettingsBlockInputs& inputs() const { return inputs_; }
    const SettingsEnv& env() const { return inputs_.env; }
    ThemeStore& theme() const { return inputs_.env.theme; }
    /// The block's column: groups are added here.
    QVBoxLayout* body() const { return body_; }
    /// True (and the body emptied) on the first call and whenever `shape` differs from the last
    /// call's: the block then builds its groups anew. Otherwise the widgets stay and only follow
    /// their bindings (syncControls()).
    bool reshape(const QString& shape);
    /// sync() on every control of the block.
    void syncControls();

private:
    SettingsBlock block_;
    SettingsBlockInputs inputs_;
    QVBoxLayout* body_;
    std::optional<QString> shape_;
};

/// Takes a widget out of the window at once and deletes it when control returns to the event loop
/// (it may be running the click that replaced it).
void retire(QWidget* widget);

/// A block whose view is not in this build: a card that names it, so a pane still shows its order.
class PlaceholderBlockView : public SettingsBlockView {
    Q_OBJECT
public:
    PlaceholderBlockView(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    void render(const SettingsBindings&) override { }
};

/// The view of `block`: the pane's own maker, else a placeholder. Never null.
SettingsBlockView* makeBlockView(
    SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent = nullptr);

// One maker per pane's blocks, each in its own file (blocks/<pane>_blocks.cpp); each returns null
// for a block it does not draw (the caller then shows a placeholder).
SettingsBlockView* makeAccountBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent);
SettingsBlockView* makeConnectBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent);
SettingsBlockView* makePictureBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent);
SettingsBlockView* makeHelpBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent);
SettingsBlockView* makeKeyboardBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent);
SettingsBlockView* makeOpeningBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent);
SettingsBlockView* makeAccessBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent);
SettingsBlockView* makeTarnwellBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent);
SettingsBlockView* makeLockBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent);
SettingsBlockView* makeUsageBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent);

} // namespace kovra::settings
