// The floating window of the drag helper: a frameless tool window kept above others that never
// takes the keyboard on its own (only for a real click in it or the accessibility reader), is
// never the main window, and closes the helper on Escape.
#pragma once

#include <QWidget>

namespace kovra {

class VQDragHelperView;

class VQDragHelperPanel final : public QWidget {
    Q_OBJECT
public:
    explicit VQDragHelperPanel(const QString& title);
    /// Puts the look in the panel and clips the window to its shape.
    void setContent(VQDragHelperView* view);
    VQDragHelperView* content() const { return content_; }
    /// The key rule asked for the event being handled now.
    bool canBecomeKey() const;
    static constexpr bool canBecomeMain() { return false; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setTakesKeyboard(bool takes);
    void applyShape();
    VQDragHelperView* content_ = nullptr;
    int handling_ = 0; ///< the kind of the event being handled (VQDragHelperRules::EventKind)
    bool handlingInPanel_ = false;
};

} // namespace kovra
