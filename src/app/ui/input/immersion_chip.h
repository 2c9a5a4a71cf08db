// The session ribbon's capture chip: how much of the keyboard goes to the viewed computer and
// whether capture works at all, with its hover help. The look and the help are pure functions.
#pragma once

#include "app/viewer/input/capture_level.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

struct ChipLook {
    enum class Ink { ink2, label, warn };
    enum class Border { line, accent, warn };
    std::string symbol; // the symbol's name
    std::optional<std::string> name; // shown unless compact or icon-only
    bool showsChord = false;
    Ink ink = Ink::ink2;
    Border border = Border::line;
    int padX = 8;
    friend bool operator==(const ChipLook&, const ChipLook&) = default;
};

ChipLook chipLook(viewer::CaptureLevel level, bool trusted, const std::optional<std::string>& degraded,
    bool compact, bool iconOnly);

struct ChipHelpFacts {
    viewer::CaptureLevel level = viewer::CaptureLevel::off;
    bool trusted = true;
    std::optional<std::string> degradeReason;
    std::optional<std::string> withheldReason;
    std::string device; // the short name of the viewed computer
    std::string localShortName; // this computer's short name
    std::string chord; // the printed release chord
};
std::string chipHelpText(const ChipHelpFacts& facts);

class ImmersionChip : public QWidget {
    Q_OBJECT
public:
    explicit ImmersionChip(ThemeStore& theme, QWidget* parent = nullptr);
    void setState(viewer::CaptureLevel level, bool trusted, std::optional<std::string> degraded);
    void setCompact(bool compact, bool iconOnly);
    const ChipLook& look() const { return look_; }
    /// Clicking records the usage event and flips the popover's state.
    std::function<void()> onClicked;
    bool popoverOpen() const { return open_; }
    void setPopoverOpen(bool open) { open_ = open; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refresh();
    QString chordText() const;
    ThemeStore& theme_;
    viewer::CaptureLevel level_ = viewer::CaptureLevel::off;
    bool trusted_ = true;
    std::optional<std::string> degraded_;
    bool compact_ = false;
    bool iconOnly_ = false;
    bool open_ = false;
    ChipLook look_;
};

} // namespace kovra::ui
