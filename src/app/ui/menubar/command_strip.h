// The host panel's foot: the verbs "Dashboard", "Check for Updates" and "Quit", the host lock and
// settings buttons, the updater's latest noteworthy status ("kmm.updateStatus") and the version.
#pragma once

#include "platform/defaults.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace kovra {

class ThemeStore;

/// The status line for a stored updater status: none when it is blank or says "up to date"; a
/// finished check ("checked <time> · <outcome>") shows only its outcome; other lines as they are.
std::optional<QString> stripStatusText(const QString& stored);

struct CommandStripParts {
    /// Brings the app forward with its main window ("Dashboard").
    std::function<void()> openMainWindow;
    /// Quits the app (the shell's quit rules apply); unset: the application quits.
    std::function<void()> quit;
    /// Where the updater's status is kept; none: no status line.
    std::optional<platform::Defaults> settings;
};

/// Main thread only.
class CommandStrip : public QWidget {
    Q_OBJECT
public:
    CommandStrip(ThemeStore& theme, CommandStripParts parts, QWidget* parent = nullptr);

    /// Rereads "kmm.updateStatus" (also done twice a second while shown).
    void readStatus();

protected:
    // The status is read only while the strip is on screen.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void restyle();

    ThemeStore& theme_;
    CommandStripParts parts_;
    QLabel* status_ = nullptr;
    QLabel* version_ = nullptr;
    QString shownStatus_;
    QTimer poll_;
};

} // namespace kovra
