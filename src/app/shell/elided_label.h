#pragma once
// A label for names that may not fit: the host panel's viewer rows and addresses, the home window's cards.

#include <QLabel>
#include <QString>

namespace kovra::ui::home {

/// A one-line plain-text label that shortens its text in the middle to fit its width.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    /// A text too wide for one line puts its last word (an address) on a second line, shortened
    /// only when that word alone is too wide.
    void setBreaksBeforeLastWord(bool on)
    {
        breaksBeforeLastWord_ = on;
        fit();
    }
    /// A link too wide for one line breaks before its path ("/?pin=…") onto a second line; a line
    /// still too wide loses its start, never its end (the address's port, the PIN read out).
    void setKeepsAddressEnd(bool on)
    {
        keepsAddressEnd_ = on;
        fit();
    }

    /// Where a text too wide loses its letters: the middle unless set (a window's title keeps its start).
    void setElideMode(Qt::TextElideMode mode)
    {
        mode_ = mode;
        fit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();
    QString full_;
    bool breaksBeforeLastWord_ = false;
    bool keepsAddressEnd_ = false;
    Qt::TextElideMode mode_ = Qt::ElideMiddle;
};

} // namespace kovra::ui::home
