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
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(1, contentsRect().width())));
}

} // namespace kovra::ui::home
