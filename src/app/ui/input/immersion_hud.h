// The heads-up notice shown over the middle of a session window when the viewer starts taking most
// or all of the keyboard: a bold headline and smaller lines, the release chord picked out. It is
// drawn as plain text with format ranges (never rich text: device names come from hosts) and
// takes no clicks. It keeps clear of words already in the middle (a connect card's).
#pragma once

#include "app/viewer/input/capture_level.h"

#include <QColor>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

/// The two colours the capture chip, panel and notice share.
namespace ImmersionInk {
QColor ground(); // the card colour at 94 %
QColor label(); // pale violet: text and symbols of active capture
} // namespace ImmersionInk

class ImmersionHUD : public QWidget {
    Q_OBJECT
public:
    /// The notice for a level (none for off and shortcuts); `localName` is this computer's name.
    static std::optional<std::string> message(
        viewer::CaptureLevel level, const std::string& device, const std::optional<std::string>& localName);
    /// The first non-empty line, and the non-empty lines after it.
    static std::string headline(const std::string& text);
    static std::vector<std::string> lines(const std::string& text);
    /// Where (UTF-16 start, length) the first occurrence of `chord` lies in `line`, if anywhere.
    static std::optional<std::pair<int, int>> keyedRange(const QString& line, const QString& chord);
    /// Where a notice of `size` goes in `area`: the middle, or when that covers `keepClear` (words
    /// already in the middle), just below it, else just above it; with less room, the middle of the
    /// larger band beside the words that holds it; the middle when neither does.
    static QPoint placement(const QSize& area, const QSize& size, const QRect& keepClear);

    explicit ImmersionHUD(ThemeStore& theme, QWidget* parent = nullptr);
    /// The text in this platform's words (keys as this keyboard names them); `names` (devices)
    /// stay as they are.
    void setText(const std::string& text, const QStringList& names = {});
    const std::string& text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Layout;
    Layout layoutFor(int width) const;
    ThemeStore& theme_;
    std::string text_;
    QStringList names_;
};

} // namespace kovra::ui
