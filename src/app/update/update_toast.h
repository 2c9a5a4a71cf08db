// The "Updated to v…" toast after the app replaced itself: a small frameless tool window in the
// bottom-right corner of the primary screen, never taking the focus, gone four seconds after it
// is shown or after the pointer leaves it.
#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <optional>

namespace kovra {

/// Main thread only (show() may be called from any thread: it hops there).
class UpdateToast {
public:
    static constexpr int kDismissMs = 4000;
    static constexpr int kInset = 24;

    /// Shows the toast unless one is up (the first stays with its timer).
    static void show(const QString& appName, const QString& version, const std::optional<QUrl>& notesURL);
    /// Takes the toast down at once.
    static void dismiss();
};

/// The toast's content: check mark, "Updated to v<version>", the notes link, the close button.
class UpdateToastView : public QWidget {
    Q_OBJECT
public:
    UpdateToastView(const QString& appName, const QString& version, const std::optional<QUrl>& notesURL);

signals:
    void hovered(bool inside);
    void closeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void applyTheme();
    QString appName_;
};

} // namespace kovra
