#include "app/settings/settings_bindings.h"

namespace kovra::settings {

const std::vector<SettingsBindings::Option>& connectStyleOptions()
{
    static const std::vector<SettingsBindings::Option> all {
        { "bleed", "Curtain",
            "No card. A wash of color under the Mac's name, one line of text, and the curtain lifts on its "
            "screen." },
        { "rail", "Steps", "Four steps in a row under the Mac's name. You see the whole sequence at once." },
        { "ring", "Halo",
            "A ring around the glyph fills as it connects. The smallest card, one line of text." },
    };
    return all;
}

const std::vector<SettingsBindings::Option>& qualityOptionList()
{
    static const std::vector<SettingsBindings::Option> all {
        { "autoSharp", "Auto", "Holds native sharpness and steps down only when the link cannot carry it" },
        // Short titles, so the four segments fit the pane's narrowest width; the sizes go below.
        { "full", "Sharpest", "The full picture at its native size" },
        { "balanced", "Balanced", "The picture capped at 1920 pixels wide" },
        { "fast", "Low Bandwidth", "The picture capped at 1280 pixels wide" },
    };
    return all;
}

const std::vector<SettingsBindings::Option>& dictationOptionList()
{
    static const std::vector<SettingsBindings::Option> all {
        { "thisMac", "Dictate on this Mac",
            "The dictation key stays here, so you speak into the microphone in front of you and the words "
            "land over "
            "there." },
        { "farMac", "Dictate on the Mac I am driving",
            "The dictation key is sent across, so the microphone on the Mac you are driving records. For "
            "when "
            "somebody is sitting at it." },
    };
    return all;
}

const std::vector<SettingsBindings::Option>& micOptionList()
{
    static const std::vector<SettingsBindings::Option> all {
        { "farMacsOwn", "The other Mac's own microphone",
            "Apps on the Mac you are driving use the microphone plugged into that Mac." },
        { "driversSeat", "This Mac's microphone",
            "Apps on the Mac you are driving hear the room you are actually sitting in." },
    };
    return all;
}

QString buildLabelFor(const QString& version, const QString& build, const QString& shipped)
{
    QString label = QStringLiteral("v") + version + QStringLiteral(" (") + build + QStringLiteral(")");
    if (!shipped.isEmpty())
        label += QStringLiteral(" \u00B7 ") + shipped;
    return label;
}

} // namespace kovra::settings
