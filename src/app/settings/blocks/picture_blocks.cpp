#include "app/settings/blocks/picture_blocks.h"

#include "app/settings/blocks/picture_rows.h"
#include "app/settings/controls/brand_controls.h"
#include "app/viewer/cable/cable_display_rules.h"

namespace kovra::settings {

StreamQualityBlock::StreamQualityBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::streamQuality, inputs, parent)
{
}

std::vector<BlockGroup> StreamQualityBlock::groups() const
{
    return { streamQualityRows() };
}

RowControl StreamQualityBlock::control(const BlockRow& row)
{
    if (row.key == "quality")
        return RowControl::choiceOf(b_.qualityOptions, b_.defaultQuality, 104);
    if (row.key == "constantFPS")
        return RowControl::switchOf(b_.defaultConstantFPS);
    auto* stepper = new BrandStepper(theme(), b_.defaultBudget, budgetRungs(b_.budgetLadder),
        [](int mbps) { return qs(budgetLabel(mbps)); });
    stepper->setObjectName(QStringLiteral("bitrateCeiling"));
    return RowControl::of(stepper);
}

CableDisplayBlock::CableDisplayBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::cableDisplay, inputs, parent)
{
}

std::vector<BlockGroup> CableDisplayBlock::groups() const
{
    return { cableDisplayRows() };
}

RowControl CableDisplayBlock::control(const BlockRow&)
{
    const platform::Defaults defaults = inputs().defaults;
    return RowControl::switchOf(
        Binding<bool>([defaults] { return defaults.boolValue(viewer::cablerules::kEnabledKey); },
            [this, defaults](const bool& on) {
                defaults.setBool(viewer::cablerules::kEnabledKey, on);
                storedChanged();
            }));
}

HostScreenBlock::HostScreenBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::hostScreen, inputs, parent)
{
}

std::vector<BlockGroup> HostScreenBlock::groups() const
{
    return { hostScreenRows() };
}

RowControl HostScreenBlock::control(const BlockRow& row)
{
    return RowControl::switchOf(row.key == "shareable" ? b_.hostShareable : b_.hostIsolated);
}

PlugInScreenBlock::PlugInScreenBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::plugInScreen, inputs, parent)
{
}

std::vector<BlockGroup> PlugInScreenBlock::groups() const
{
    return { plugInScreenRows(b_.plugInAvailable,
        b_.plugInLastEvent ? std::optional<std::string>(b_.plugInLastEvent->toStdString()) : std::nullopt) };
}

RowControl PlugInScreenBlock::control(const BlockRow&)
{
    return RowControl::switchOf(b_.plugInScreen);
}

SettingsBlockView* makePictureBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    switch (block) {
    case SettingsBlock::streamQuality:
        return new StreamQualityBlock(inputs, parent);
    case SettingsBlock::cableDisplay:
        return new CableDisplayBlock(inputs, parent);
    case SettingsBlock::hostScreen:
        return new HostScreenBlock(inputs, parent);
    case SettingsBlock::plugInScreen:
        return new PlugInScreenBlock(inputs, parent);
    default:
        return nullptr;
    }
}

} // namespace kovra::settings
