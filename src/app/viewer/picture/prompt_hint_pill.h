// The notice over the picture when the viewed Mac reports that a click landed on a prompt that
// takes only the keyboard: a keyboard mark and the text on a capsule. It takes no clicks.
#pragma once

#include <QWidget>

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

class PromptHintPill : public QWidget {
    Q_OBJECT
public:
    explicit PromptHintPill(ThemeStore& theme, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect(int width) const;
    ThemeStore& theme_;
    QString text_;
};

} // namespace kovra::ui
