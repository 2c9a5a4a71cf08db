// The thirteen line drawings a permission page can show of what its permission allows (the
// pointer crossing to this computer, the screen captured, a microphone listening …), each a value
// that draws one frame at a time t in the brand's colours, and the entry points that put the two
// this app's pages show (the crossing pointer and the capture) on an animated canvas.
#pragma once

#include <QColor>
#include <QSizeF>

class QPainter;
class QWidget;

namespace kovra {

#define KOVRA_DIAGRAM(Name)                                                                                  \
    struct Name {                                                                                            \
        QColor accent, ink, line;                                                                            \
        bool dark = true;                                                                                    \
        void draw(QPainter& painter, QSizeF size, double t) const;                                           \
    }

/// Two screens, the pointer passing from the left one to the right one.
struct CrossingDiagram {
    QColor accent, ink, line;
    bool dark = true;
    bool showsPointer = true;
    void draw(QPainter& painter, QSizeF size, double t) const;
};
/// A screen with a marked window streamed out to a receiver.
KOVRA_DIAGRAM(CaptureDiagram);
/// A folder handing documents to a screen (still).
KOVRA_DIAGRAM(FilesDiagram);
/// The menu bar with the app's item lifted out of it (still).
KOVRA_DIAGRAM(MenuBarDiagram);
/// A window flying into one half of a screen.
KOVRA_DIAGRAM(ArrangingDiagram);
/// A microphone sending out waves.
KOVRA_DIAGRAM(ListeningDiagram);
/// A map with an area and a pin (still).
KOVRA_DIAGRAM(LocationDiagram);
/// A computer connecting to a small device.
KOVRA_DIAGRAM(BluetoothDiagram);
/// A banner arriving at the top right of a screen.
KOVRA_DIAGRAM(NotificationsDiagram);
/// A calendar page handing a date to an app.
KOVRA_DIAGRAM(CalendarDiagram);
/// A camera looking out.
KOVRA_DIAGRAM(CameraDiagram);
/// A keyboard typing into a text field.
KOVRA_DIAGRAM(TypingDiagram);
/// A right-click on a document opening a menu whose first row is the app's.
struct ContextMenuRowDiagram {
    QColor accent, ink, line;
    bool dark = true;
    double rowLabelWidth = 0; ///< the width of the app's menu item label
    void draw(QPainter& painter, QSizeF size, double t) const;
};

#undef KOVRA_DIAGRAM

/// Each entry point returns a new animated canvas (a FlowCanvas) showing its drawing.
namespace VQCapabilityArt {
QWidget* crossing(QColor accent, QColor ink, QColor line, bool dark, bool showsPointer);
QWidget* capture(QColor accent, QColor ink, QColor line, bool dark);
} // namespace VQCapabilityArt

} // namespace kovra
