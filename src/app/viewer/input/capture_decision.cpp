#include "app/viewer/input/capture_decision.h"

#include "app/viewer/input/key_binding_sources.h"
#include "platform/defaults.h"
#include "platform/mac_key_codes.h"

#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>
#include <utility>

namespace kovra::viewer {

namespace {

bool holdsAllFlags(std::uint64_t flags, std::uint64_t bits)
{
    return (flags & bits) == bits;
}

struct KeyNameEntry {
    std::int64_t code;
    std::string_view name;
};

constexpr KeyNameEntry kKeyNames[] = { { 0, "A" }, { 1, "S" }, { 2, "D" }, { 3, "F" }, { 4, "H" }, { 5, "G" },
    { 6, "Z" }, { 7, "X" }, { 8, "C" }, { 9, "V" }, { 11, "B" }, { 12, "Q" }, { 13, "W" }, { 14, "E" },
    { 15, "R" }, { 16, "Y" }, { 17, "T" }, { 18, "1" }, { 19, "2" }, { 20, "3" }, { 21, "4" }, { 22, "6" },
    { 23, "5" }, { 24, "=" }, { 25, "9" }, { 26, "7" }, { 27, "-" }, { 28, "8" }, { 29, "0" }, { 30, "]" },
    { 31, "O" }, { 32, "U" }, { 33, "[" }, { 34, "I" }, { 35, "P" }, { 36, "Enter" }, { 37, "L" },
    { 38, "J" }, { 39, "'" }, { 40, "K" }, { 41, ";" }, { 42, "\\" }, { 43, "," }, { 44, "/" }, { 45, "N" },
    { 46, "M" }, { 47, "." }, { 48, "Tab" }, { 49, "Space" }, { 50, "`" }, { 51, "Backspace" }, { 53, "Esc" },
    { 63, "Fn" }, { 96, "F5" }, { 97, "F6" }, { 98, "F7" }, { 99, "F3" }, { 100, "F8" }, { 101, "F9" },
    { 103, "F11" }, { 105, "F13" }, { 107, "F14" }, { 109, "F10" }, { 111, "F12" }, { 113, "F15" },
    { 115, "Home" }, { 116, "Page Up" }, { 117, "Delete" }, { 118, "F4" }, { 119, "End" }, { 120, "F2" },
    { 121, "Page Down" }, { 122, "F1" }, { 123, "←" }, { 124, "→" }, { 125, "↓" }, { 126, "↑" },
    { 179, "🌐" } };

const ChordSet& emptyChordSet()
{
    static const ChordSet empty;
    return empty;
}

template <typename Container>
bool heldSetContains(const std::shared_ptr<const Container>& held, const LocalKey& key)
{
    return held && held->contains(key);
}

// A live event of a function or navigation key carries Fn on a Mac keyboard and never here, so
// stored chords of those keys are matched with and without it.
template <typename Lookup> auto lookUpFnEither(const LocalKey& key, Lookup&& lookup)
{
    auto found = lookup(key);
    if (!found && hasInherentFn(key.code))
        found = lookup(LocalKey { key.code, key.mods ^ keyflags::fn });
    return found;
}

struct ReasonView {
    LocalReason::Kind kind;
    std::string_view name;
};

std::optional<ReasonView> reasonView(const CaptureSnapshot& facts, std::int64_t code, std::uint64_t flags)
{
    const LocalKey key { code, flags & keyflags::lookupMask };
    const bool bare = (flags & keyflags::chordMods) == 0;
    if (facts.dictationSource == DictationSource::thisMac) {
        if (code == keycodes::kGlobe && bare)
            return ReasonView { LocalReason::Kind::globeKey, {} };
        if (code == keycodes::kFn && bare)
            return ReasonView { LocalReason::Kind::fnKey, {} };
        if (facts.dictation) {
            const auto& kept = facts.dictation->kept;
            auto name = lookUpFnEither(key, [&](const LocalKey& k) -> std::optional<std::string_view> {
                auto it = kept.find(k);
                return it == kept.end() ? std::nullopt : std::optional<std::string_view>(it->second);
            });
            if (name)
                return ReasonView { LocalReason::Kind::dictationHotkey, *name };
        }
        if (lookUpFnEither(
                key, [&](const LocalKey& k) { return heldSetContains(facts.keysThatStayHere, k); }))
            return ReasonView { LocalReason::Kind::userRow, {} };
    }
    if (facts.keyWimbleRunHere) {
        const auto& rules = *facts.keyWimbleRunHere;
        auto text = lookUpFnEither(key, [&](const LocalKey& k) -> std::optional<std::string_view> {
            auto it = rules.find(k);
            return it == rules.end() ? std::nullopt : std::optional<std::string_view>(it->second);
        });
        if (text)
            return ReasonView { LocalReason::Kind::keyWimbleRunsHere, *text };
    }
    if (lookUpFnEither(key, [&](const LocalKey& k) { return heldSetContains(facts.screenshotChords, k); }))
        return ReasonView { LocalReason::Kind::screenshotChord, {} };
    return std::nullopt;
}

struct VerdictView {
    CaptureVerdict verdict;
    std::optional<ReasonView> why;
};

VerdictView judgeKeyEvent(const CaptureSnapshot& facts, CaptureLevel level, KeyEventKind kind,
    std::int64_t code, std::uint64_t flags)
{
    if (kind == KeyEventKind::flags) {
        if (code == keycodes::kFn) {
            auto why = reasonView(facts, code, flags);
            if (why && why->kind == LocalReason::Kind::fnKey)
                return { CaptureVerdict::local, why };
        }
        switch (level) {
        case CaptureLevel::off:
            return { CaptureVerdict::local, std::nullopt };
        case CaptureLevel::shortcuts:
        case CaptureLevel::immersive:
            return { CaptureVerdict::mirrorAndPass, std::nullopt };
        case CaptureLevel::locked:
            return { CaptureVerdict::forward, std::nullopt };
        }
    }
    if (kind == KeyEventKind::down) {
        if (matches(facts.releaseChord, code, flags))
            return { CaptureVerdict::releaseChord, std::nullopt };
        if (matches(facts.lockChord, code, flags))
            return { CaptureVerdict::armChord, std::nullopt };
    }
    if (isFullScreenChord(code, flags))
        return { CaptureVerdict::local, ReasonView { LocalReason::Kind::fullScreenChord, {} } };
    if (auto why = reasonView(facts, code, flags))
        return { CaptureVerdict::local, why };
    switch (level) {
    case CaptureLevel::off:
        return { CaptureVerdict::local, std::nullopt };
    case CaptureLevel::shortcuts:
        return { isSystemCombo(code, flags) ? CaptureVerdict::forward : CaptureVerdict::local, std::nullopt };
    case CaptureLevel::immersive:
        return { (flags & keyflags::command) && code == keycodes::kV ? CaptureVerdict::local
                                                                     : CaptureVerdict::forward,
            std::nullopt };
    case CaptureLevel::locked:
        return { CaptureVerdict::forward, std::nullopt };
    }
    return { CaptureVerdict::local, std::nullopt };
}

LocalKey chordMasked(LocalKey key)
{
    return { key.code, key.mods & keyflags::chordMods };
}

template <typename T>
std::shared_ptr<const T> copySourceUnder(std::mutex& lock, const std::shared_ptr<const T>& held)
{
    std::lock_guard guard(lock);
    return held;
}

} // namespace

std::string LocalReason::label() const
{
    switch (kind) {
    case Kind::dictationHotkey:
        return "Wispr Flow's " + name + " shortcut";
    case Kind::keyWimbleRunsHere:
        return "KeyWimble's " + name + " rule, set to run on this computer while using Kovra";
    case Kind::globeKey:
        return "the dictation key (keycode 179)";
    case Kind::fnKey:
        return "the bare Fn key";
    case Kind::userRow:
        return "a row in Keys this computer keeps";
    case Kind::screenshotChord:
        return "a screenshot chord of this computer";
    case Kind::fullScreenChord:
        return "the session window's full-screen chord";
    }
    return {};
}

std::string_view rawValue(DictationSource source)
{
    return source == DictationSource::farMac ? "farMac" : "thisMac";
}

std::optional<DictationSource> dictationSourceFromRaw(std::string_view raw)
{
    if (raw == "thisMac")
        return DictationSource::thisMac;
    if (raw == "farMac")
        return DictationSource::farMac;
    return std::nullopt;
}

std::string_view title(DictationSource source)
{
    return source == DictationSource::farMac ? "Dictate on the computer I am driving" : "Dictate on this computer";
}

std::string_view detail(DictationSource source)
{
    return source == DictationSource::farMac
        ? "The dictation key is sent across, so the microphone on the computer you are driving records. For when "
          "somebody is sitting at it."
        : "The dictation key stays here, so you speak into the microphone in front of you and the words land "
          "over there.";
}

CaptureExplanation explain(const CaptureSnapshot& facts, CaptureLevel level, KeyEventKind kind,
    std::int64_t code, std::uint64_t flags)
{
    auto judged = judgeKeyEvent(facts, level, kind, code, flags);
    CaptureExplanation out { judged.verdict, std::nullopt };
    if (judged.why)
        out.why = LocalReason { judged.why->kind, std::string(judged.why->name) };
    return out;
}

CaptureVerdict decide(const CaptureSnapshot& facts, CaptureLevel level, KeyEventKind kind, std::int64_t code,
    std::uint64_t flags)
{
    return judgeKeyEvent(facts, level, kind, code, flags).verdict;
}

std::optional<LocalReason> localReason(const CaptureSnapshot& facts, std::int64_t code, std::uint64_t flags)
{
    auto why = reasonView(facts, code, flags);
    if (!why)
        return std::nullopt;
    return LocalReason { why->kind, std::string(why->name) };
}

bool isSystemCombo(std::int64_t code, std::uint64_t flags)
{
    switch (code) {
    case 20:
    case 21:
    case 23:
        return holdsAllFlags(flags, keyflags::command | keyflags::shift);
    case 48:
    case 49:
    case 50:
        return holdsAllFlags(flags, keyflags::command);
    case 53:
        return holdsAllFlags(flags, keyflags::command | keyflags::option);
    case 123:
    case 124:
    case 125:
    case 126:
        return holdsAllFlags(flags, keyflags::control);
    default:
        return false;
    }
}

bool matches(const LocalKey& key, std::int64_t code, std::uint64_t flags)
{
    return key.code == code && (key.mods & keyflags::chordMods) == (flags & keyflags::chordMods);
}

bool isFullScreenChord(std::int64_t code, std::uint64_t flags)
{
    return matches(kFullScreenChord, code, flags);
}

bool hasInherentFn(std::int64_t code)
{
    switch (code) {
    case 122:
    case 120:
    case 99:
    case 118:
    case 96:
    case 97:
    case 98:
    case 100:
    case 101:
    case 109:
    case 103:
    case 111:
    case 105:
    case 107:
    case 113:
    case 106:
    case 64:
    case 79:
    case 80:
    case 90:
    case 115:
    case 116:
    case 117:
    case 119:
    case 121:
    case 123:
    case 124:
    case 125:
    case 126:
        return true;
    default:
        return false;
    }
}

std::optional<std::string_view> keyName(std::int64_t code)
{
    for (const auto& entry : kKeyNames) {
        if (entry.code == code)
            return entry.name;
    }
    return std::nullopt;
}

std::string describe(const LocalKey& key)
{
    std::string out;
    // The keys as this keyboard names them: Option is Alt, Command is Super.
    if (key.mods & keyflags::control)
        out += "Ctrl+";
    if (key.mods & keyflags::option)
        out += "Alt+";
    if (key.mods & keyflags::shift)
        out += "Shift+";
    if (key.mods & keyflags::command)
        out += "Super+";
    if (key.mods & keyflags::fn)
        out += "Fn+";
    if (auto name = keyName(key.code))
        out += *name;
    else
        out += "key " + std::to_string(key.code);
    return out;
}

namespace {

constexpr std::pair<std::uint64_t, std::string_view> kModifierNames[] = { { keyflags::control, "Ctrl" },
    { keyflags::option, "Alt" }, { keyflags::shift, "Shift" }, { keyflags::command, "Super" },
    { keyflags::fn, "Fn" } };

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// "Ctrl+Shift+space": the modifiers by name (any case; "Control" too), then the keysym's name.
std::optional<LocalKey> keyFromNames(std::string_view row)
{
    const auto plus = row.rfind('+', row.size() > 1 ? row.size() - 2 : 0);
    const std::string_view keyPart = plus == std::string_view::npos ? row : row.substr(plus + 1);
    std::uint64_t mods = 0;
    std::string_view rest = plus == std::string_view::npos ? std::string_view() : row.substr(0, plus);
    while (!rest.empty()) {
        const auto cut = rest.find('+');
        const std::string name = lowered(rest.substr(0, cut));
        bool known = false;
        for (const auto& [flag, spelled] : kModifierNames)
            if (name == lowered(spelled) || (flag == keyflags::control && name == "control")) {
                mods |= flag;
                known = true;
            }
        if (!known)
            return std::nullopt;
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    auto keysym = platform::keysymFromName(std::string(keyPart));
    if (!keysym)
        return std::nullopt;
    auto code = platform::macCodeForKeysym(*keysym);
    if (!code && *keysym >= 0x41 && *keysym <= 0x5a) // "A" names the key that types "a"
        code = platform::macCodeForKeysym(*keysym + 0x20);
    if (!code)
        return std::nullopt;
    return LocalKey { std::int64_t(*code), mods };
}

} // namespace

std::optional<std::string> keptKeyRow(const LocalKey& key)
{
    const auto row = platform::macKeyRow(int(key.code));
    if (!row)
        return std::nullopt;
    const std::string name = platform::keysymName(row->keysym);
    if (name.empty())
        return std::nullopt;
    std::string out;
    for (const auto& [flag, spelled] : kModifierNames)
        if (key.mods & flag)
            out += std::string(spelled) + "+";
    return out + name;
}

std::vector<std::string> storedKeysThatStayHere(const platform::Defaults& defaults)
{
    std::vector<std::string> rows;
    const auto stored = defaults.value("viewer.keysThatStayHere");
    if (!stored)
        return rows;
    if (stored->typeId() == QMetaType::QStringList || stored->typeId() == QMetaType::QVariantList) {
        for (const auto& item : stored->toList())
            if (item.typeId() == QMetaType::QString)
                rows.push_back(item.toString().toStdString());
    } else if (stored->typeId() == QMetaType::QString) {
        rows.push_back(stored->toString().toStdString()); // a one-entry list reads back as a string
    }
    bool rewritten = false;
    for (auto& row : rows) {
        if (row.find(':') == std::string::npos)
            continue;
        const ChordSet one = parseKeysThatStayHere({ row });
        if (one.size() != 1)
            continue;
        if (const auto named = keptKeyRow(*one.begin())) {
            row = *named;
            rewritten = true;
        }
    }
    if (rewritten) {
        QStringList list;
        for (const auto& row : rows)
            list << QString::fromStdString(row);
        defaults.setValue("viewer.keysThatStayHere", list);
    }
    return rows;
}

ChordSet parseKeysThatStayHere(const std::vector<std::string>& rows)
{
    ChordSet out;
    for (const auto& row : rows) {
        if (row.find(':') == std::string::npos) {
            if (const auto key = keyFromNames(row))
                out.insert(LocalKey { key->code, key->mods & keyflags::lookupMask });
            continue;
        }
        std::vector<std::string_view> pieces;
        std::string_view rest(row);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            auto piece = rest.substr(0, colon);
            if (!piece.empty())
                pieces.push_back(piece);
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
        if (pieces.size() != 2)
            continue;
        std::int64_t code = 0;
        std::uint64_t mods = 0;
        auto [codeEnd, codeErr]
            = std::from_chars(pieces[0].data(), pieces[0].data() + pieces[0].size(), code);
        auto [modsEnd, modsErr]
            = std::from_chars(pieces[1].data(), pieces[1].data() + pieces[1].size(), mods);
        if (codeErr != std::errc {} || codeEnd != pieces[0].data() + pieces[0].size()
            || modsErr != std::errc {} || modsEnd != pieces[1].data() + pieces[1].size())
            continue;
        out.insert(LocalKey { code, mods & keyflags::lookupMask });
    }
    return out;
}

std::vector<LocalKey> grabCandidates(const CaptureSnapshot& facts)
{
    using keyflags::command, keyflags::control, keyflags::option, keyflags::shift;
    std::vector<LocalKey> out { { 20, command | shift }, { 21, command | shift }, { 23, command | shift },
        { 48, command }, { 49, command }, { 50, command }, { 53, command | option }, { 123, control },
        { 124, control }, { 125, control }, { 126, control } };
    out.push_back(facts.releaseChord);
    out.push_back(facts.lockChord);
    return out;
}

void KeyPairing::note(KeyEventKind kind, std::int64_t code, CaptureVerdict verdict)
{
    if (kind != KeyEventKind::down)
        return;
    if (verdict == CaptureVerdict::local)
        localDowns.insert(code);
    else
        localDowns.erase(code);
}

bool KeyPairing::upStaysLocal(std::int64_t code)
{
    return localDowns.erase(code) > 0;
}

// ---- CaptureDecision ------------------------------------------------------------------------------

CaptureDecision::CaptureDecision()
    : keysParsed_(std::make_shared<const ChordSet>())
    , roster_(std::make_shared<const DictationRoster>())
    , keyWimble_(std::make_shared<const ChordNames>())
    , screenshots_(std::make_shared<const ChordSet>(standardScreenshotChords()))
{
}

CaptureDecision& CaptureDecision::shared()
{
    static CaptureDecision sources;
    return sources;
}

CaptureSnapshot CaptureDecision::snapshot() const
{
    CaptureSnapshot out;
    {
        std::lock_guard guard(sessionChordGuard_);
        out.releaseChord = release_;
        out.lockChord = lock_;
    }
    out.dictationSource = dictationSource_.load(std::memory_order_acquire);
    out.keysThatStayHere = copySourceUnder(keysLock_, keysParsed_);
    out.dictation = copySourceUnder(hotkeyLock_, roster_);
    out.keyWimbleRunHere = copySourceUnder(keyWimbleLock_, keyWimble_);
    out.screenshotChords = copySourceUnder(screenshotLock_, screenshots_);
    return out;
}

CaptureExplanation CaptureDecision::explain(
    CaptureLevel level, KeyEventKind kind, std::int64_t code, std::uint64_t flags) const
{
    return viewer::explain(snapshot(), level, kind, code, flags);
}

CaptureVerdict CaptureDecision::decide(
    CaptureLevel level, KeyEventKind kind, std::int64_t code, std::uint64_t flags) const
{
    return viewer::decide(snapshot(), level, kind, code, flags);
}

LocalKey CaptureDecision::releaseChord() const
{
    std::lock_guard guard(sessionChordGuard_);
    return release_;
}

LocalKey CaptureDecision::lockChord() const
{
    std::lock_guard guard(sessionChordGuard_);
    return lock_;
}

void CaptureDecision::installSessionChords(LocalKey release, LocalKey lock)
{
    {
        std::lock_guard guard(sessionChordGuard_);
        release_ = chordMasked(release);
        lock = chordMasked(lock);
        if (lock == release_)
            lock = release_ == kDefaultLockChord ? kDefaultReleaseChord : kDefaultLockChord;
        lock_ = lock;
    }
    bump();
}

void CaptureDecision::reloadSettings(const platform::Defaults& defaults)
{
    auto source = DictationSource::thisMac;
    if (auto raw = defaults.string("viewer.dictationSource"))
        source = dictationSourceFromRaw(*raw).value_or(DictationSource::thisMac);
    bool changed = dictationSource_.exchange(source, std::memory_order_acq_rel) != source;

    std::vector<std::string> rows = storedKeysThatStayHere(defaults);
    {
        std::lock_guard guard(keysLock_);
        if (rows != keysRaw_) {
            keysParsed_ = std::make_shared<const ChordSet>(parseKeysThatStayHere(rows));
            keysRaw_ = std::move(rows);
            changed = true;
        }
    }
    if (changed)
        bump();
}

DictationSource CaptureDecision::dictationSource() const
{
    return dictationSource_.load(std::memory_order_acquire);
}

ChordSet CaptureDecision::keysThatStayHere() const
{
    auto held = copySourceUnder(keysLock_, keysParsed_);
    return held ? *held : emptyChordSet();
}

void CaptureDecision::setKeysThatStayHere(ChordSet keys)
{
    auto parsed = std::make_shared<const ChordSet>(std::move(keys));
    {
        std::lock_guard guard(keysLock_);
        keysParsed_ = std::move(parsed);
    }
    bump();
}

DictationRoster CaptureDecision::dictationRoster() const
{
    return *copySourceUnder(hotkeyLock_, roster_);
}

void CaptureDecision::setDictationRoster(DictationRoster roster)
{
    {
        std::lock_guard guard(hotkeyLock_);
        roster.generation = roster_->generation + 1;
        roster_ = std::make_shared<const DictationRoster>(std::move(roster));
    }
    bump();
}

ChordNames CaptureDecision::keyWimbleRunHere() const
{
    return *copySourceUnder(keyWimbleLock_, keyWimble_);
}

void CaptureDecision::setKeyWimbleRunHere(ChordNames rules)
{
    auto held = std::make_shared<const ChordNames>(std::move(rules));
    {
        std::lock_guard guard(keyWimbleLock_);
        keyWimble_ = std::move(held);
    }
    bump();
}

ChordSet CaptureDecision::screenshotChords() const
{
    return *copySourceUnder(screenshotLock_, screenshots_);
}

void CaptureDecision::setScreenshotChords(ChordSet chords)
{
    auto held = std::make_shared<const ChordSet>(std::move(chords));
    {
        std::lock_guard guard(screenshotLock_);
        screenshots_ = std::move(held);
    }
    bump();
}

bool CaptureDecision::claimRefresh(double now, bool force)
{
    std::lock_guard guard(hotkeyLock_);
    if (!force && now - lastScheduled_ < 2.0)
        return false;
    lastScheduled_ = now;
    return true;
}

} // namespace kovra::viewer
