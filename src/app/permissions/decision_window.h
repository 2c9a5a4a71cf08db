// A plain window that presents the kit's decision until the wizard window exists: each
// configured permission, whether it reads granted, where it is granted, and Allow and Skip.
#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace kovra {

class PermissionDecisionWindow : public QWidget {
    Q_OBJECT
public:
    /// Builds the one window or brings it forward (focused when `activate`).
    static void present(bool activate);
    static bool isOpen();
    static void closeOpen();
    static PermissionDecisionWindow* current();

    /// The rows' texts as shown ("Screen Recording: granted" …), for tests and logs.
    QStringList rowTexts() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    PermissionDecisionWindow();
    void refresh();

    QVBoxLayout* rows_ = nullptr;
    QLabel* summary_ = nullptr;
};

} // namespace kovra
