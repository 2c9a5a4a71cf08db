#include "app/settings/blocks/keyboard_blocks.h"

#include "app/settings/blocks/keyboard_rows.h"
#include "app/settings/chrome/settings_rows.h"
#include "app/settings/controls/brand_controls.h"
#include "app/settings/controls/brand_shortcut_field.h"
#include "app/shell/brand.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QVBoxLayout>

namespace kovra::settings {

KeyboardCaptureBlock::KeyboardCaptureBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::keyboardCapture, inputs, parent)
{
}

std::vector<BlockGroup> KeyboardCaptureBlock::groups() const
{
    return { keyboardCaptureRows(b_.accessibilityTrusted, b_.captureAbsorbing) };
}

RowControl KeyboardCaptureBlock::control(const BlockRow& row)
{
    if (row.key == "level")
        return RowControl::choiceOf(b_.captureOptions, b_.captureLevel, 100);
    return RowControl::switchOf(b_.captureGestures);
}

KeyboardShortcutsBlock::KeyboardShortcutsBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::keyboardShortcuts, inputs, parent)
{
}

std::vector<BlockGroup> KeyboardShortcutsBlock::groups() const
{
    std::vector<ShortcutLine> lines;
    for (const auto& s : b_.shortcuts)
        lines.push_back({ s.id.toStdString(), s.title.toStdString(), s.detail.toStdString() });
    return { keyboardShortcutsRows(lines) };
}

QString KeyboardShortcutsBlock::shownWords() const
{
    QString words;
    for (const auto& s : b_.shortcuts)
        words += s.id + QLatin1Char('=') + s.chord + (s.isDefault ? "*" : "") + s.defaultChord
            + QLatin1Char('|');
    return words;
}

const SettingsBindings::Shortcut* KeyboardShortcutsBlock::shortcut(const QString& id) const
{
    for (const auto& s : b_.shortcuts)
        if (s.id == id)
            return &s;
    return nullptr;
}

std::optional<QString> KeyboardShortcutsBlock::refusal(const QString& id) const
{
    const auto it = refusals_.find(id);
    return it == refusals_.end() ? std::nullopt : it->second;
}

void KeyboardShortcutsBlock::setRefusal(const QString& id, std::optional<QString> refusal)
{
    refusals_[id] = refusal;
    if (QLabel* line = refusalLines_[id]) {
        line->setText(refusal.value_or(QString()));
        line->setAccessibleName(refusal ? qs(refusalAccessibleName(refusal->toStdString())) : QString());
        line->setVisible(refusal.has_value());
        // The row lays its control out at the control's size: hand it the new height.
        if (QWidget* box = line->parentWidget()) {
            if (box->layout())
                box->layout()->invalidate();
            if (auto* row = qobject_cast<SettingsRow*>(box->parentWidget())) {
                row->updateGeometry();
                if (row->width() > 0)
                    row->resize(row->width(), row->heightForWidth(row->width()));
            }
        }
    }
}

void KeyboardShortcutsBlock::record(const QString& id, std::uint16_t code, std::uint64_t flags)
{
    const auto* s = shortcut(id);
    setRefusal(id, s && s->record ? s->record(static_cast<std::int64_t>(code), flags) : std::nullopt);
}

void KeyboardShortcutsBlock::reset(const QString& id)
{
    const auto* s = shortcut(id);
    setRefusal(id, s && s->reset ? s->reset() : std::nullopt);
}

void KeyboardShortcutsBlock::started(const QString& id)
{
    if (refusal(id))
        setRefusal(id, std::nullopt);
}

void KeyboardShortcutsBlock::unmapped(const QString& id, const QString& message)
{
    setRefusal(id, message);
}

RowControl KeyboardShortcutsBlock::control(const BlockRow& row)
{
    const QString id = qs(row.key);
    const auto* s = shortcut(id);
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("shortcut:") + id);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(5);
    auto* h = new QHBoxLayout;
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    h->addStretch(1);
    if (s && !s->isDefault) {
        auto* resetButton = symbolButton(
            QStringLiteral("arrow.counterclockwise"), 11, QSize(24, 24), Brand::ink2(),
            [this, id] { reset(id); }, box);
        resetButton->setObjectName(QStringLiteral("shortcutReset"));
        resetButton->setToolTip(qs(resetTooltip(s->defaultChord.toStdString())));
        resetButton->setAccessibleName(
            qs(resetAccessibleName(s->title.toStdString(), s->defaultChord.toStdString())));
        h->addWidget(resetButton);
    }
    auto* field = new BrandShortcutField(
        theme(), s ? s->title : qs(row.label), s ? s->chord : QString(),
        [this, id](std::uint16_t code, std::uint64_t flags) { record(id, code, flags); },
        [this, id] { started(id); }, box);
    field->setObjectName(QStringLiteral("shortcutField"));
    field->onUnmapped = [this, id](const QString& message) { unmapped(id, message); };
    h->addWidget(field);
    v->addLayout(h);
    auto* note = wrappedText(QString(), 11, QFont::Normal, Brand::warn(), box);
    note->setObjectName(QStringLiteral("shortcutRefusal"));
    note->setAlignment(Qt::AlignRight | Qt::AlignTop);
    note->setFixedWidth(210);
    v->addWidget(note, 0, Qt::AlignRight);
    refusalLines_[id] = note;
    setRefusal(id, refusal(id));
    return RowControl::of(box);
}

DictationBlock::DictationBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : RowsBlockView(SettingsBlock::dictation, inputs, parent)
{
}

std::vector<BlockGroup> DictationBlock::groups() const
{
    const auto text = [](const std::optional<QString>& t) {
        return t ? std::optional<std::string>(t->toStdString()) : std::nullopt;
    };
    return { dictationRows({ text(selectedDetail(b_.dictationOptions, b_.dictationSource.get(), false)),
        b_.detectedDictation.toStdString(), text(selectedDetail(b_.micOptions, b_.micSource.get(), true)),
        text(b_.micBlocked) }) };
}

RowControl DictationBlock::control(const BlockRow& row)
{
    // A choice changes the detail under its row: draw again once it landed.
    const auto redrawn = [this](Binding<QString> binding) {
        return Binding<QString>([binding] { return binding.get(); },
            [this, binding](const QString& tag) {
                binding.set(tag);
                renderSoon();
            });
    };
    if (row.key == "dictationSource")
        return RowControl::of(new BrandRadio(theme(), redrawn(b_.dictationSource), b_.dictationOptions));
    if (row.key == "micSource")
        return RowControl::of(new BrandRadio(theme(), redrawn(b_.micSource), b_.micOptions));
    auto* field = new BrandField(theme(), QStringLiteral("Ctrl+space"), b_.keysThatStayHere, 1, 1);
    field->setObjectName(QStringLiteral("keysThatStayHere"));
    return RowControl::of(fixedWidth(field, 200));
}

SettingsBlockView* makeKeyboardBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    switch (block) {
    case SettingsBlock::keyboardCapture:
        return new KeyboardCaptureBlock(inputs, parent);
    case SettingsBlock::keyboardShortcuts:
        return new KeyboardShortcutsBlock(inputs, parent);
    case SettingsBlock::dictation:
        return new DictationBlock(inputs, parent);
    default:
        return nullptr;
    }
}

} // namespace kovra::settings
