#include "app/settings/blocks/help_blocks.h"

#include "app/settings/blocks/help_rows.h"
#include "app/settings/controls/brand_controls.h"
#include "app/shell/brand.h"
#include "app/shell/theme_store.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::settings {

UpdatesBlock::UpdatesBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::updates, inputs, parent)
{
}

std::vector<BlockGroup> UpdatesBlock::groups() const
{
    return { updatesRows({ b_.pendingUpdate.toStdString(), b_.updateStatus.toStdString(), advanced_,
        b_.updAutoCheck.get(), b_.updAutoDownload.get(), b_.updaterRuns }) };
}

void UpdatesBlock::toggleAdvanced()
{
    advanced_ = !advanced_;
    rerender();
}

RowControl UpdatesBlock::control(const BlockRow& row)
{
    if (row.key == "master") {
        if (!b_.updaterRuns)
            return RowControl::switchOf(Binding<bool>([] { return false; }, [](const bool&) {}));
        return RowControl::switchOf(b_.updateMaster);
    }
    if (row.key == "autoCheck")
        return RowControl::switchOf(b_.updAutoCheck);
    if (row.key == "autoDownload")
        return RowControl::switchOf(b_.updAutoDownload);
    if (row.key == "autoInstall")
        return RowControl::switchOf(b_.updAutoInstall);
    if (row.key == "silent") {
        const platform::Defaults defaults = inputs().defaults;
        return RowControl::switchOf(Binding<bool>([defaults] { return defaults.boolValue(silentKey); },
            [this, defaults](const bool& on) {
                defaults.setBool(silentKey, on);
                storedChanged();
            }));
    }
    if (row.key == "pending")
        return RowControl::of(new BrandButton(theme(), QStringLiteral("Install & Relaunch"), std::nullopt,
            true, false, b_.actions.installPending));
    if (row.key == "checkNow")
        return RowControl::of(new BrandButton(theme(), QStringLiteral("Check for Updates"),
            QStringLiteral("arrow.triangle.2.circlepath"), false, false, b_.actions.checkForUpdates));
    // "One step at a time": the chevron names what a press will do.
    auto* chevron = symbolButton(qs(disclosureSymbol(advanced_)), 11, QSize(26, 22), Brand::ink2(),
        [this] { QTimer::singleShot(0, this, [this] { toggleAdvanced(); }); });
    chevron->setObjectName(QStringLiteral("oneStepDisclosure"));
    chevron->setAccessibleName(qs(disclosureAccessibleName(advanced_)));
    return RowControl::of(chevron);
}

SupportBlock::SupportBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::support, inputs, parent)
{
}

std::vector<BlockGroup> SupportBlock::groups() const
{
    return { supportRows(b_.supportCode.has_value()) };
}

QString SupportBlock::shownWords() const
{
    return b_.supportCode.value_or(QString()) + QLatin1Char('|') + (b_.diagSending ? "1" : "0")
        + (b_.copied ? "1" : "0");
}

RowControl SupportBlock::control(const BlockRow& row)
{
    if (row.key == "supportCode") {
        auto* code = blockText(
            b_.supportCode.value_or(QString()), 14, QFont::DemiBold, theme().scheme().accent2, true, true);
        code->setObjectName(QStringLiteral("supportCode"));
        return RowControl::of(code);
    }
    if (row.key == "feedback")
        return RowControl::of(new BrandButton(theme(), QStringLiteral("Send Feedback\u2026"),
            QStringLiteral("bubble.left.and.exclamationmark.bubble.right"), false, false,
            b_.actions.sendFeedback));
    // The diagnostics section: its title with the info dot, the sentence, the note and three buttons.
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("diagnostics"));
    auto* v = new QVBoxLayout(section);
    v->setContentsMargins(14, 10, 14, 10);
    v->setSpacing(8);
    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    head->addWidget(blockText(
        QStringLiteral("Send diagnostics"), 13, QFont::Normal, Brand::ink(), false, false, section));
    head->addWidget(new InfoDot(env(), QStringLiteral("diag"), QString::fromUtf8(diagnosticsTip), section));
    head->addStretch(1);
    v->addLayout(head);
    v->addWidget(wrappedText(
        QStringLiteral("The app version, network, permissions, and a recent activity log; you get "
                       "a short code to read back."),
        11, QFont::Normal, Brand::ink2(), section));
    auto* note
        = new BrandField(theme(), QStringLiteral("What went wrong? (optional)"), b_.diagNote, 1, 3, section);
    note->setObjectName(QStringLiteral("diagNote"));
    v->addWidget(note);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* send = new BrandButton(theme(), qs(sendDiagnosticsTitle(b_.diagSending)), std::nullopt, true,
        b_.diagSending, b_.actions.sendDiagnostics, section);
    send->setObjectName(QStringLiteral("sendDiagnostics"));
    buttons->addWidget(send);
    auto* copy = new BrandButton(theme(), qs(copyDiagnosticsTitle(b_.copied)),
        qs(copyDiagnosticsSymbol(b_.copied)), false, false, b_.actions.copyDiagnostics, section);
    copy->setObjectName(QStringLiteral("copyDiagnostics"));
    buttons->addWidget(copy);
    auto* console = new BrandButton(theme(), QStringLiteral("Open Log"),
        QStringLiteral("doc.text.magnifyingglass"), false, false, b_.actions.openConsole, section);
    console->setObjectName(QStringLiteral("openConsole"));
    buttons->addWidget(console);
    buttons->addStretch(1);
    v->addLayout(buttons);
    return RowControl::of(section);
}

VersionBlock::VersionBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::version, inputs, parent)
{
}

std::vector<BlockGroup> VersionBlock::groups() const
{
    return { versionRows() };
}

RowControl VersionBlock::control(const BlockRow&)
{
    auto* label = blockText(b_.buildLabel, 11, QFont::Normal, Brand::ink2(), true);
    label->setObjectName(QStringLiteral("buildLabel"));
    return RowControl::of(label);
}

SettingsBlockView* makeHelpBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    switch (block) {
    case SettingsBlock::updates:
        return new UpdatesBlock(inputs, parent);
    case SettingsBlock::support:
        return new SupportBlock(inputs, parent);
    case SettingsBlock::version:
        return new VersionBlock(inputs, parent);
    default:
        return nullptr;
    }
}

} // namespace kovra::settings
