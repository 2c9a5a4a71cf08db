// The badges over a session picture: "following you" while another of the person's computers
// drives the host, and the lease shade while another viewer has it. Names are plain text.
#pragma once

#include "app/viewer/control/control_rules.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <string>

class QPushButton;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

struct BadgeWords {
    std::string title;
    std::string detail;
    std::string accessibleName() const { return detail.empty() ? title : title + ". " + detail; }
    friend bool operator==(const BadgeWords&, const BadgeWords&) = default;
};

/// The capsule both badges share: a dot, a title and a second line.
class BadgeCapsule : public QWidget {
    Q_OBJECT
public:
    BadgeCapsule(ThemeStore& theme, QWidget* parent);
    /// The lines in this platform's words; `names` (devices, people) stay as they are.
    void setLines(const std::string& title, const std::string& second, const QStringList& names = {});
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ThemeStore& theme_;
    QString title_;
    QString second_;
};

class FollowMeParkedBadge : public QWidget {
    Q_OBJECT
public:
    static BadgeWords words(const std::string& device, const std::string& drivenFrom);
    FollowMeParkedBadge(ThemeStore& theme, const std::string& device, const std::string& drivenFrom,
        QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    BadgeCapsule* capsule_;
};

class LeaseShadeBadge : public QWidget {
    Q_OBJECT
public:
    static BadgeWords words(const std::string& host, const viewer::control::LeaseShade& shade);
    LeaseShadeBadge(ThemeStore& theme, const std::string& host, const viewer::control::LeaseShade& shade,
        std::function<void()> openDirect, QWidget* parent = nullptr);
    /// The "open directly" button (driven shades with a detail only).
    QPushButton* openButton() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    ThemeStore& theme_;
    viewer::control::LeaseShade shade_;
    BadgeCapsule* capsule_;
    QPushButton* button_ = nullptr;
};

} // namespace kovra::ui
