#pragma once
// A label for names that may not fit: the host panel's viewer rows and the home window's cards.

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

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();
    QString full_;
};

} // namespace kovra::ui::home
