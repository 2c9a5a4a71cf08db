#include "app/viewer/teleport/tarnwell_launcher_mint.h"

#include "platform/paths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kovra::viewer::teleport {

namespace fs = std::filesystem;

LauncherPlaces LauncherPlaces::standard()
{
    LauncherPlaces p;
    p.applications = platform::Paths::xdgBase("XDG_DATA_HOME", ".local/share") / "applications";
    p.folder = p.applications / "kovra-desktop-windows";
    p.program = QCoreApplication::applicationFilePath().toStdString();
    return p;
}

fs::path LauncherPlaces::earlierFolder()
{
    return platform::Paths::home() / "Applications" / "Tarnwell";
}

std::string withoutControls(const std::string& text)
{
    const QString q = QString::fromUtf8(text);
    QString out;
    out.reserve(q.size());
    for (QChar c : q) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
            continue;
        out.append(c);
    }
    return out.toStdString();
}

std::string escapeEntryValue(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string unescapeEntryValue(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char n = text[++i];
        out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    }
    return out;
}

std::string quoteExecArgument(const std::string& arg)
{
    std::string out = "\"";
    for (char c : withoutControls(arg)) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

namespace {

constexpr const char* linkKey = "X-KovraDesktop-Link=";

std::string bundleName(const std::string& display)
{
    std::string n = withoutControls(display);
    std::replace(n.begin(), n.end(), '/', '-');
    std::replace(n.begin(), n.end(), ':', '-');
    if (n.empty() || n == "." || n == "..")
        n = "Window";
    return n;
}

// The name of the menu link: desktop file ids keep to letters, digits, "-" and "_".
// The file manager's order: letters without regard to case, runs of digits by their value.
bool naturalLess(const std::string& a, const std::string& b)
{
    const QString x = QString::fromStdString(a).toLower(), y = QString::fromStdString(b).toLower();
    qsizetype i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        if (x[i].isDigit() && y[j].isDigit()) {
            qsizetype i2 = i, j2 = j;
            while (i2 < x.size() && x[i2].isDigit())
                ++i2;
            while (j2 < y.size() && y[j2].isDigit())
                ++j2;
            QString p = x.mid(i, i2 - i), q = y.mid(j, j2 - j);
            while (p.size() > 1 && p[0] == u'0')
                p.remove(0, 1);
            while (q.size() > 1 && q[0] == u'0')
                q.remove(0, 1);
            if (p.size() != q.size())
                return p.size() < q.size();
            if (p != q)
                return p < q;
            i = i2;
            j = j2;
            continue;
        }
        if (x[i] != y[j])
            return x[i] < y[j];
        ++i;
        ++j;
    }
    return x.size() - i < y.size() - j;
}

fs::path menuLinkFor(const LauncherPlaces& places, const std::string& name)
{
    const auto hash = QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Sha256)
                          .toHex()
                          .left(12);
    return places.applications / ("kovradesktop-tarnwell-" + hash.toStdString() + ".desktop");
}

bool insideApplications(const LauncherPlaces& places)
{
    const auto plain = [](fs::path p) {
        p = p.lexically_normal();
        return p.filename().empty() ? p.parent_path() : p;
    };
    return plain(places.folder).parent_path() == plain(places.applications);
}

} // namespace

std::variant<fs::path, std::string> TarnwellLauncherMint::make(const LauncherPlaces& places,
    const std::string& host, const std::string& bundleID, const std::string& display,
    const std::optional<std::string>& titleHint)
{
    const QUrl link = tearoffLinkFor(host, bundleID, titleHint);
    if (!link.isValid() || !TarnwellTearoffLink::parse(link))
        return std::string("Could not build a link for that window.");
    const std::string linkText = link.toString(QUrl::FullyEncoded).toStdString();
    const std::string name = bundleName(display);
    std::error_code ec;
    fs::create_directories(places.folder, ec);
    if (ec)
        return ec.message();
    const fs::path entry = places.folder / (name + ".desktop");
    const std::string shown = escapeEntryValue(withoutControls(display));
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Version=1.5\n"
         << "Name=" << shown << "\n"
         << "Comment=" << escapeEntryValue("Opens this window of the other computer in Kovra") << "\n"
         << "Exec=" << escapeEntryValue(quoteExecArgument(places.program) + " " + quoteExecArgument(linkText))
         << "\n"
         << "Icon=folder-applications\n"
         << "Terminal=false\n"
         << "Categories=Network;RemoteAccess;\n"
         << linkKey << escapeEntryValue(linkText) << "\n";
    QSaveFile file(QString::fromStdString(entry.string()));
    const auto bytes = text.str();
    if (!file.open(QIODevice::WriteOnly)
        || file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ReadOther)
        || !file.commit())
        return file.errorString().toStdString();
    // The menus and docks list entries from the applications folder and the folders in it; a
    // launcher folder elsewhere is linked in.
    if (!insideApplications(places)) {
        fs::create_directories(places.applications, ec);
        const auto menuLink = menuLinkFor(places, name);
        fs::remove(menuLink, ec);
        fs::create_symlink(entry, menuLink, ec);
    }
    return entry;
}

std::optional<TarnwellTearoffLink> readLauncherLink(const fs::path& entry)
{
    std::ifstream in(entry);
    if (!in)
        return std::nullopt;
    std::string line;
    bool inMain = false;
    // Bounded: a launcher is a few lines; a huge file is not one of ours.
    for (int n = 0; n < 200 && std::getline(in, line); ++n) {
        if (line.starts_with("["))
            inMain = line == "[Desktop Entry]";
        else if (inMain && line.starts_with(linkKey)) {
            const auto value = withoutControls(unescapeEntryValue(line.substr(std::string(linkKey).size())));
            if (!value.starts_with("kovradesktop://"))
                return std::nullopt;
            QUrl url(QString::fromStdString(value), QUrl::StrictMode);
            if (!url.isValid())
                return std::nullopt;
            return TarnwellTearoffLink::parse(url);
        }
    }
    return std::nullopt;
}

std::vector<TarnwellLauncherMint::Minted> TarnwellLauncherMint::list(const LauncherPlaces& places)
{
    std::vector<TarnwellLauncherMint::Minted> out;
    std::error_code ec;
    if (!fs::is_directory(places.folder, ec))
        return out;
    for (const auto& item : fs::directory_iterator(places.folder, ec)) {
        const auto file = item.path().filename().string();
        if (!file.ends_with(".desktop") || file.size() <= 8)
            continue;
        TarnwellLauncherMint::Minted m { item.path(), file.substr(0, file.size() - 8), std::nullopt,
            std::nullopt };
        if (auto link = readLauncherLink(item.path())) {
            m.bundleID = link->bundleID;
            m.host = link->host;
        }
        out.push_back(m);
    }
    std::stable_sort(
        out.begin(), out.end(), [](const auto& a, const auto& b) { return naturalLess(a.name, b.name); });
    return out;
}

std::optional<std::string> TarnwellLauncherMint::remove(
    const LauncherPlaces& places, const TarnwellLauncherMint::Minted& launcher)
{
    std::error_code ec;
    fs::remove(menuLinkFor(places, launcher.name), ec);
    if (!QFile::moveToTrash(QString::fromStdString(launcher.path.string())))
        return "Could not move " + launcher.name + " to the Trash. The icon is still in "
            + places.folder.string() + ".";
    return std::nullopt;
}

std::vector<std::string> TarnwellLauncherMint::carryFrom(const LauncherPlaces& places, const fs::path& earlier)
{
    std::vector<std::string> moved;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(earlier, ec)) || fs::equivalent(earlier, places.folder, ec))
        return moved;
    LauncherPlaces before = places;
    before.folder = earlier;
    for (const Minted& launcher : list(before)) {
        const fs::path target = places.folder / launcher.path.filename();
        if (!fs::create_directories(places.folder, ec) && ec)
            return moved;
        if (fs::exists(fs::symlink_status(target, ec)))
            continue;
        fs::rename(launcher.path, target, ec);
        if (ec) { // another file system: copy, then remove the earlier one
            ec.clear();
            fs::copy_file(launcher.path, target, fs::copy_options::none, ec);
            if (ec)
                continue;
            fs::remove(launcher.path, ec);
        }
        // The earlier menu link pointed at the earlier file.
        const fs::path link = menuLinkFor(places, launcher.name);
        if (fs::is_symlink(fs::symlink_status(link, ec)))
            fs::remove(link, ec);
        if (!insideApplications(places)) {
            fs::create_symlink(target, link, ec);
            ec.clear();
        }
        moved.push_back(launcher.name);
    }
    if (fs::is_empty(earlier, ec))
        fs::remove(earlier, ec);
    return moved;
}

void TarnwellLauncherMint::revealFolder(const LauncherPlaces& places)
{
    std::error_code ec;
    fs::create_directories(places.folder, ec);
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(places.folder.string())));
}

} // namespace kovra::viewer::teleport
