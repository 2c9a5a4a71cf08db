// The reconnect wizard's content: a 540-wide checklist that greets the person, says where the app
// came from, lists the items in their groups with a live status and a fix button each, and ends
// with Done; and the small picture of one computer passing to another at its top.
#pragma once

#include "app/reconnect/reconnect_model.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace kovra {

/// The accent for the dark (true) or light appearance; an invalid colour means the system's.
using VQAccent = std::function<QColor(bool dark)>;

/// One computer, an arrow and the new computer in the accent with a sparkle.
class VQMoveIllustration : public QWidget {
    Q_OBJECT
public:
    VQMoveIllustration(QColor accent, QColor secondary, QWidget* parent = nullptr);
    QSize sizeHint() const override { return { 196, 72 }; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor accent_;
    QColor secondary_;
};

class VQReconnectView : public QWidget {
    Q_OBJECT
public:
    /// `dark` fixes the appearance (the window shot); none follows the application's palette.
    VQReconnectView(std::shared_ptr<VQReconnectModel> model, VQAccent accent, std::function<void()> onDone,
        std::optional<bool> dark = std::nullopt, QWidget* parent = nullptr);

    static constexpr int kWidth = 540;

    /// Sections in the order their title first occurs; "" for items without a group.
    static std::vector<std::pair<std::string, std::vector<VQReconnectItem>>> sections(
        const std::vector<VQReconnectItem>& items);
    /// "Welcome back" after a move (whatever the old name), else "Connections".
    static std::string title(const VQReconnectModel& model);
    static std::string bodyCopy(const VQReconnectModel& model);

    bool drawnDark() const;
    /// The fix or Done button with this text (tests and the window's keyboard focus).
    QPushButton* button(const QString& text) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void rebuild();
    QWidget* row(const VQReconnectItem& item, QWidget* parent);
    QWidget* trailing(const VQReconnectItem& item, QWidget* parent);
    QPushButton* doneButton(QWidget* parent);
    QColor primary() const;
    QColor secondary() const;

    std::shared_ptr<VQReconnectModel> model_;
    VQAccent accent_;
    std::function<void()> onDone_;
    std::optional<bool> dark_;
    QVBoxLayout* frame_ = nullptr;
    QPointer<QWidget> content_;
};

} // namespace kovra
