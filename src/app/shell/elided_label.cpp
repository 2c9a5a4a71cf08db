#include "app/shell/elided_label.h"

#include <algorithm>

namespace kovra::ui::home {

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text)
{
    full_ = text;
    fit();
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    fit();
}

void ElidedLabel::fit()
{
    // A wrapping label (a sentence) shows it whole on two lines rather than cut in its middle.
    if (wordWrap()) {
        setText(full_);
        return;
    }
    const int room = std::max(1, contentsRect().width());
    // "Signed in with <address>": the last word on a line of its own before any of it is cut.
    if (breaksBeforeLastWord_ && fontMetrics().horizontalAdvance(full_) > room) {
        if (const qsizetype space = full_.lastIndexOf(QLatin1Char(' ')); space > 0) {
            setText(full_.left(space) + QLatin1Char('\n')
                + fontMetrics().elidedText(full_.mid(space + 1), Qt::ElideMiddle, room));
            return;
        }
    }
    if (keepsAddressEnd_ && fontMetrics().horizontalAdvance(full_) > room) {
        const qsizetype scheme = full_.indexOf(QLatin1String("://"));
        const qsizetype path = full_.indexOf(QLatin1Char('/'), scheme < 0 ? 0 : scheme + 3);
        QStringList lines
            = path > 0 ? QStringList { full_.left(path), full_.mid(path) } : QStringList { full_ };
        for (QString& line : lines)
            line = fontMetrics().elidedText(line, Qt::ElideLeft, room);
        setText(lines.join(QLatin1Char('\n')));
        return;
    }
    setText(fontMetrics().elidedText(full_, mode_, room));
}

} // namespace kovra::ui::home
