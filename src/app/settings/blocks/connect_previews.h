// The connecting-screen previews: one button per style showing the viewer's connect card at a
// third of its size (or less when the column is narrow), all stepping through the four stages
// together every 1.2 s; a click chooses that style. Main thread.
#pragma once

#include "app/settings/controls/settings_syncable.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace kovra {
class ThemeStore;
}

namespace kovra::settings {

class ConnectPreviews : public QWidget, public SettingsSyncable {
    Q_OBJECT
public:
    struct Style {
        std::string tag;
        std::string title;
    };
    ConnectPreviews(ThemeStore& theme, std::string name, std::vector<Style> styles,
        std::function<std::string()> selection, std::function<void(const std::string&)> choose,
        QWidget* parent = nullptr);

    /// The stage every preview shows now (1 to 4).
    int stage() const { return stage_; }
    void setStage(int stage);
    /// The buttons, in style order.
    std::vector<QWidget*> buttons() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    /// Redraws the outlines for the selection as it stands.
    void sync() override;

protected:
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void place(int width);

    ThemeStore& theme_;
    std::string name_;
    std::vector<Style> styles_;
    std::function<std::string()> selection_;
    std::function<void(const std::string&)> choose_;
    std::vector<QWidget*> buttons_;
    QTimer tick_;
    int stage_ = 1;
};

} // namespace kovra::settings
