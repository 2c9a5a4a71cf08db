// The session bar's two capsule badges for what the driven host reports about its keyboard:
// "Kovra Lock on" while its lock is up, "Secure Input on" while a secure field there holds the
// keyboard. Compact shows the icon alone; help text and accessible name stay either way.
#pragma once

#include <QWidget>

namespace kovra::ui {

class LockStatusBadge : public QWidget {
    Q_OBJECT
public:
    enum class Kind { kovraLock, secureInput };
    LockStatusBadge(Kind kind, bool compact, QWidget* parent = nullptr);
    void setCompact(bool compact);
    bool compact() const { return compact_; }
    Kind kind() const { return kind_; }
    /// "Kovra Lock on" / "Secure Input on".
    QString title() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_;
    bool compact_;
};

} // namespace kovra::ui
