// The usage block: what the local usage journal counted on this computer (the controls and
// settings used over a week, a month and a year, the first ten until all are asked for), the
// sessions opened and the time to the first picture, and the controls unused lately; or, while
// the person hid it, one row to show it again. Main thread.
#pragma once

#include "app/settings/blocks/block_draw.h"

namespace kovra::settings {

class UsageBlock : public RowsBlockView {
    Q_OBJECT
public:
    UsageBlock(const SettingsBlockInputs& inputs, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;
    bool showAll() const { return showAll_; }
    void flipShowAll();

protected:
    RowControl control(const BlockRow& row) override;
    QString shownWords() const override;

private:
    bool showAll_ = false;
};

} // namespace kovra::settings
