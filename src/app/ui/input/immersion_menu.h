// The session ribbon's keyboard control: the capture chip with its hover help; a click opens the
// immersion panel under it, where the person picks another capture level.
#pragma once

#include "app/ui/input/immersion_chip.h"
#include "app/ui/input/immersion_panel.h"
#include "platform/defaults.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::ui {

/// What the control reads of the key tap and asks of it (the app fills it from the shared tap).
struct ImmersionKeys {
    std::function<viewer::CaptureLevel()> level;
    std::function<std::optional<std::string>()> degradeReason;
    std::function<std::optional<std::string>()> withheldReason;
    std::function<std::string()> tapPointLabel;
    /// Keys may be taken on this display (unset: yes).
    std::function<bool()> trusted;
    /// Calls back at each change of the level or the pause reasons; lasts as long as the handle.
    std::function<std::shared_ptr<void>(std::function<void()> changed)> watch;
    std::function<void(viewer::CaptureLevel)> setLevel;
    std::function<void()> handKeyboardBack;
    /// Re-syncs the live session's input after the panel changed "viewer.capture.gestures".
    std::function<void()> syncGestures;
    std::function<void(const std::string&)> log;
    std::optional<platform::Defaults> defaults; ///< default: the standard settings
    std::optional<std::string> localName; ///< this computer's name; default: its host name
};

class ImmersionMenu : public QWidget {
    Q_OBJECT
public:
    struct Session {
        std::string deviceName;
        std::function<void()> sendClipboard;
        std::function<void()> fullscreen;
        std::function<void()> disconnect;
        /// Records "ribbon.keys" on every click.
        std::function<void()> recordClick;
        /// The popover is showing (the bar keeps its labels off it).
        std::function<void(QWidget* popover)> popupShown;
    };
    ImmersionMenu(ThemeStore& theme, std::shared_ptr<const ImmersionKeys> keys, Session session, bool compact,
        bool iconOnly, QWidget* parent = nullptr);
    ~ImmersionMenu() override;
    ImmersionChip* chip() const { return chip_; }
    /// The panel while its popover shows.
    ImmersionPanel* panel() const { return panel_; }
    /// The hover help as it stands now.
    std::string helpText() const;
    /// Opens the popover, or closes it when it shows (a click on the chip).
    void toggle();
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void close();
    std::string shortDevice() const;

    ThemeStore& theme_;
    std::shared_ptr<const ImmersionKeys> keys_;
    Session session_;
    ImmersionChip* chip_;
    QPointer<QWidget> popover_;
    QPointer<ImmersionPanel> panel_;
    std::shared_ptr<void> watch_;
    bool gestures_ = false;
    QElapsedTimer closedAt_; // when the popover last went away
};

} // namespace kovra::ui
