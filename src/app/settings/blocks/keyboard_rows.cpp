#include "app/settings/blocks/keyboard_rows.h"

namespace kovra::settings {

BlockGroup keyboardCaptureRows(bool accessibilityTrusted, bool captureAbsorbing)
{
    BlockGroup g { "Keys and gestures", std::nullopt, {} };
    g.rows.push_back(choiceRow("level", "Which keys go to the computer you are driving"));
    if (!accessibilityTrusted)
        g.rows.push_back(line("accessibility",
            "Kovra cannot take the desktop's shortcuts while this display offers no input control (XTEST); "
            "until then everything acts on this computer.",
            true, "exclamationmark.triangle"));
    g.rows.push_back(toggleRow("gestures", "Send trackpad gestures too",
        "Pinch, rotate, and swipe reach the computer you are driving with the keys.", std::nullopt,
        !captureAbsorbing));
    return g;
}

BlockGroup keyboardShortcutsRows(const std::vector<ShortcutLine>& shortcuts)
{
    BlockGroup g { "Keyboard shortcuts",
        "Click a shortcut, then press the keys you want. Esc on its own cancels. These work in every "
        "session, "
        "at every keyboard level.",
        {} };
    for (const auto& s : shortcuts)
        g.rows.push_back(row(s.id, s.title, s.detail));
    return g;
}

std::string resetTooltip(const std::string& defaultChord)
{
    return "Go back to " + defaultChord;
}

std::string resetAccessibleName(const std::string& title, const std::string& defaultChord)
{
    return "Reset " + title + " to " + defaultChord;
}

std::string refusalAccessibleName(const std::string& refusal)
{
    return "Not saved: " + refusal;
}

BlockGroup dictationRows(const DictationFacts& facts)
{
    BlockGroup g { "Dictation", std::nullopt, {} };
    g.rows.push_back(row("dictationSource", "When I press my dictation tool's shortcut", facts.dictationDetail,
        "A dictation tool on this desktop listens for a shortcut of its own (the keys below). Your microphone "
        "is attached to the computer you are sitting at: keeping the shortcut here means you speak into that "
        "microphone and the words land on the computer you are driving. Sending it across hands the shortcut "
        "to the computer you are driving instead, so a dictation tool there records with ITS microphone, which "
        "is what you want when somebody is sitting at it. Carrying your voice itself to the computer you are "
        "driving is the separate choice below."));
    g.rows.push_back(row("keysThatStay", "Keys this computer keeps",
        "Your dictation tool's shortcuts follow the choice above. Add one as modifiers and a key joined by "
        "\"+\", separated by commas: Ctrl+space.",
        "Which shortcuts your dictation tool listens for. They follow the choice above. Write each as its "
        "modifiers (Ctrl, Alt, Shift, Super) and the key's X11 name, joined by \"+\": Ctrl+space, "
        "Super+Alt+d, F9."));
    if (!facts.detectedDictation.empty())
        g.rows.push_back(line("detected", facts.detectedDictation, false, "mic"));
    g.rows.push_back(row("micSource", "Microphone for the computer you are driving",
        facts.micDetail.value_or("Choose whether apps on the computer you are driving hear that computer's room or the "
                                 "room you are sitting in."),
        "Kovra has always carried sound from the computer you are driving to you and nothing back, so a call "
        "joined "
        "over there picked up the room over there. Choosing this computer's microphone sends your voice across "
        "instead, and apps on the computer you are driving see it as an ordinary input device called Kovra Mic. "
        "It "
        "needs that device installed on the computer you are driving; until it is, this says so rather than "
        "switching to something that cannot be heard.",
        facts.micBlocked.has_value()));
    if (facts.micBlocked)
        g.rows.push_back(line("micBlocked", *facts.micBlocked, true, "exclamationmark.triangle"));
    return g;
}

} // namespace kovra::settings
