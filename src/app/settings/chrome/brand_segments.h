// The product's segmented picker: text segments as wide as their titles in a lightly tinted
// rounded track, the selected one highlighted in the scheme's accent. Segments are told apart by position.
#pragma once

#include <QString>
#include <QWidget>

#include <vector>

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

class BrandSegments : public QWidget {
    Q_OBJECT
public:
    struct Option {
        QString tag;
        QString title;
    };
    BrandSegments(ThemeStore& theme, QString selection, std::vector<Option> options, int maxWidth,
        QWidget* parent = nullptr);

    QString selection() const { return selection_; }
    void setSelection(const QString& tag);
    /// Whether the segment at `index` shows as selected.
    bool segmentSelected(int index) const;
    /// Where the segment at `index` is drawn: its share of the width follows its title's width.
    QRectF segmentRect(int index) const;
    /// The font a title is drawn and measured in (bold for the selected one).
    QFont titleFont(bool selected) const;
    QSize sizeHint() const override;
    /// Titles at 12 logical pixels, as the settings window draws, instead
    /// of the dashboard's 12 font points.
    void setDesignSizes(bool on);

signals:
    void selectionChanged(const QString& tag);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ThemeStore& theme_;
    QString selection_;
    std::vector<Option> options_;
    int maxWidth_;
    bool designSizes_ = false;
};

} // namespace kovra::ui
