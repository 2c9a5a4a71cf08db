#include "app/settings/blocks/access_rows.h"

#include "app/viewer/dashboard/connect_words.h"

namespace kovra::settings {

BlockGroup engineRows(bool offerAppleEngine, bool nativeMacLAN)
{
    // This desktop's counterpart of the other system's screen-sharing app: the desktop's VNC viewer,
    // handed the computer's vnc:// address.
    return { "Engine", std::nullopt,
        { toggleRow("offerApple", "Offer your VNC viewer as an option",
              "On: a computer that serves VNC can be opened in your VNC viewer. Off: every computer connects "
              "with Kovra's own engine.",
              "On: your VNC viewer appears as a choice for a computer once it has answered as a VNC server; "
              "Kovra Desktop serves none, so a computer needs a VNC server of its own. Off: it is hidden "
              "everywhere and every computer connects with Kovra's own engine, the clean choice when Kovra is "
              "the product someone else is using."),
            choiceRow("engine", "Computers on your network open with",
                nativeMacLAN && offerAppleEngine ? "Same\u2011network computers that serve VNC open in your VNC viewer."
                                                 : "Everything stays inside Kovra.",
                "Kovra's own engine keeps the whole session inside Kovra, on any network. Your VNC viewer is "
                "a separate app, opened at the computer's vnc:// address, and needs a VNC server running there. "
                "You can right\u2011click any device to choose either for one session.",
                !offerAppleEngine) } };
}

std::string engineTag(bool nativeMacLAN)
{
    return nativeMacLAN ? "apple" : "kovra";
}

bool nativeMacLANFor(const std::string& tag)
{
    return tag == "apple";
}

BlockGroup remoteCommandsRows(bool execEnabled)
{
    BlockGroup g { "Remote commands", std::nullopt, {} };
    g.rows.push_back(toggleRow("exec", "Allow Kovra to run commands on this computer",
        execEnabled ? "Paired devices can run commands here, as you. Every command is logged."
                    : "Off: Kovra shares your screen and input only, and never runs commands.",
        "On: your paired devices can run commands here over Kovra, as you, and a \u201cKovra is running "
        "commands\u201d banner shows whenever one does. Off: Kovra shares your screen and input only. Meant "
        "for "
        "operating a fleet Mac headlessly (scripts, builds) when SSH can't cross the network."));
    if (execEnabled)
        g.rows.push_back(row("audit", "Audit log"));
    return g;
}

BlockGroup remoteTunnelsRows(bool tunnelEnabled)
{
    BlockGroup g { "Remote tunnels",
        "Work on this computer from a terminal, anywhere: ssh, scp, a git sync, or a remote editor, from any "
        "network. "
        "Kovra carries the connection to the door; this computer's own login decides who comes through.",
        {} };
    g.rows.push_back(toggleRow("tunnel", "Allow tunnels to this computer's SSH port",
        tunnelEnabled
            ? "Paired devices can reach port 22 here. SSH still requires this computer's own login. Every "
              "tunnel is logged."
            : "Off: no network ports on this computer are reachable through Kovra.",
        "On: your paired devices can reach this computer's SSH port through Kovra from any network, so ssh, scp, "
        "and "
        "file syncs work away from home. The connection still lands on this computer's own SSH login: Kovra gets "
        "a "
        "device to the door, never past it. Off: no network ports are reachable through Kovra."));
    if (tunnelEnabled)
        g.rows.push_back(row("audit", "Audit log"));
    return g;
}

std::string shownPath(const std::filesystem::path& path, const std::filesystem::path& home)
{
    const std::string text = path.lexically_normal().string();
    std::string base = home.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base.empty() || base == "/")
        return text;
    if (text == base)
        return "~";
    if (text.rfind(base + "/", 0) == 0)
        return "~" + text.substr(base.size());
    return text;
}

BlockGroup anywhereRows(bool railUp, const std::optional<std::string>& railAddress)
{
    std::string detail = "Off. Away from home, sessions run at reduced quality.";
    if (railUp) {
        detail = "Your home network travels with you. This computer is ";
        detail.append(railAddress ? *railAddress : std::string("?"));
        detail.push_back('.');
    }
    std::string help = EntryKinds::kWebDomain;
    help.append("/anywhere");
    return { "Kovra Rozeruva",
        "A private tunnel to your devices at home: your own network across any connection worldwide. Kovra "
        "runs "
        "at full home-network quality, including your VNC viewer, printing, "
        "and "
        "your smart home devices.",
        { row("rail", "Kovra into your home network from anywhere", std::move(detail)),
            row("railHelp", "How Kovra Rozeruva works", std::move(help)) } };
}

} // namespace kovra::settings
