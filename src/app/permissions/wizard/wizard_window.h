// The one permission wizard window the driver opens (the kit's configuration, 660 wide and as tall
// as the screen allows up to the content height, centred), and a window for one forced page.
#pragma once

#include "app/permissions/wizard/wizard_view.h"

namespace kovra {

class VQPermissionWizardWindow : public QWidget {
    Q_OBJECT
public:
    /// Builds the window from the kit's configuration, or brings the open one forward (focused
    /// when `activate`).
    static void present(bool activate);
    static bool isOpen();
    static void closeOpen();
    /// A window showing `inputs` at 660 × `height` (a screenshot of one page); closing it ends the run.
    static VQPermissionWizardWindow* presentForCapture(
        VQPermissionWizardView::Inputs inputs, bool dark, const QString& title, int height);
    /// The appearance the wizard draws in: dark, as the app's theme is.
    static bool darkAppearance();

    VQPermissionWizardView* view() const { return view_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    VQPermissionWizardWindow(VQPermissionWizardView::Inputs inputs, bool dark, bool capture);

    VQPermissionWizardView* view_ = nullptr;
    bool capture_ = false;
};

} // namespace kovra
