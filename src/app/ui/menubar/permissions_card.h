// The host panel's permissions card: screen capture and input posting, each "Granted" or with a
// "Grant" button, and while one is missing the permission wizard's offer and the hint about a
// grant dropped after an update. The panel shows it only while a grant is missing.
#pragma once

#include <QWidget>

namespace kovra {

class HostController;
class ThemeStore;

/// Whether the panel shows the card.
inline bool permissionsCardShown(bool screenOK, bool axOK)
{
    return !(screenOK && axOK);
}

/// Main thread only.
class PermissionsCard : public QWidget {
    Q_OBJECT
public:
    PermissionsCard(HostController& host, ThemeStore& theme, QWidget* parent = nullptr);

private:
    void rebuild();

    HostController& host_;
    ThemeStore& theme_;
    QWidget* rows_[2] = {};
};

} // namespace kovra
