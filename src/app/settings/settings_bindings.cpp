#include "app/settings/settings_bindings.h"

#include "app/viewer/dashboard/connect_words.h"
#include "app/viewer/input/capture_decision.h"

namespace kovra::settings {

namespace {

QString text(std::string_view words)
{
    return QString::fromUtf8(words.data(), qsizetype(words.size()));
}

QString tag(ConnectCardStyle style)
{
    return QString::fromStdString(ConnectCardStyles::rawValue(style));
}

} // namespace

const std::vector<SettingsBindings::Option>& connectStyleOptions()
{
    static const std::vector<SettingsBindings::Option> all {
        { tag(ConnectCardStyle::bleed), "Curtain",
            "No card. A wash of color under the computer's name, one line of text, and the curtain lifts on its "
            "screen." },
        { tag(ConnectCardStyle::rail), "Steps",
            "Four steps in a row under the computer's name. You see the whole sequence at once." },
        { tag(ConnectCardStyle::ring), "Halo",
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
    static const std::vector<SettingsBindings::Option> all = [] {
        std::vector<SettingsBindings::Option> out;
        for (const auto source : { viewer::DictationSource::thisMac, viewer::DictationSource::farMac })
            out.push_back({ text(viewer::rawValue(source)), text(viewer::title(source)),
                text(viewer::detail(source)) });
        return out;
    }();
    return all;
}

const std::vector<SettingsBindings::Option>& micOptionList()
{
    static const std::vector<SettingsBindings::Option> all {
        { "farMacsOwn", "The other computer's own microphone",
            "Apps on the computer you are driving use the microphone plugged into that computer." },
        { "driversSeat", "This computer's microphone",
            "Apps on the computer you are driving hear the room you are actually sitting in." },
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
