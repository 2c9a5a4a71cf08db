#include "app/shell/link_router.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace kovra {
namespace {

struct RouteCase {
    const char* link;
    bool taken;
    const char* by; // handler or signal that took it; "" when none
};

TEST(LinkRouter, ChainTable)
{
    const RouteCase cases[] = {
        { "kovramymac://auth?code=abc", true, "account" },
        { "KovraMyMac://auth?code=abc", true, "account" },
        { "kovradesktop://tarnwell?room=r1", true, "tarnwell" },
        { "kovradesktop://focus?host=h1", true, "focus" },
        { "kovradesktop://focus?nohost=1", false, "" }, // the focus handler declines, no shell host matches
        { "kovradesktop://plug-in-screen?on=1", true, "plug-in-screen" },
        { "kovradesktop://connect?code=123456", true, "open" },
        { "kovradesktop://room/abc", true, "open" },
        { "kovradesktop://lock", true, "lock" },
        { "kovradesktop://permissions", true, "permissions" },
        { "kovradesktop://connections", true, "connections" },
        { "kovradesktop://nothing-here", false, "" },
        { "https://example.com/connect", false, "" },
        { "not a link", false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        QStringList log;
        LinkRouter router([&](const QString& line) { log << line; });
        QString by;
        router.add(LinkAnchor::plugInScreen, [&](const QUrl& url) {
            if (url.host() != QLatin1String("plug-in-screen"))
                return false;
            by = "plug-in-screen";
            return true;
        });
        router.add(LinkAnchor::sessionFocus, [&](const QUrl& url) {
            if (url.host() != QLatin1String("focus") || !url.query().startsWith(QLatin1String("host=")))
                return false;
            by = "focus";
            return true;
        });
        router.add(LinkAnchor::accountCallback, [&](const QUrl&) {
            by = "account";
            return true;
        });
        router.add(LinkAnchor::tarnwellTearoff, [&](const QUrl& url) {
            if (url.host() != QLatin1String("tarnwell"))
                return false;
            by = "tarnwell";
            return true;
        });
        QObject::connect(&router, &LinkRouter::openLinkRequested, [&](const QString& link) {
            by = "open";
            EXPECT_EQ(link, QString::fromLatin1(c.link));
        });
        QObject::connect(&router, &LinkRouter::lockRequested, [&](const QString& who) {
            by = "lock";
            EXPECT_EQ(who, QStringLiteral("a kovradesktop://lock link"));
        });
        QObject::connect(&router, &LinkRouter::permissionsRequested, [&] { by = "permissions"; });
        QObject::connect(&router, &LinkRouter::connectionsRequested, [&] { by = "connections"; });

        EXPECT_EQ(router.route(QString::fromLatin1(c.link)), c.taken);
        EXPECT_EQ(by, QString::fromLatin1(c.by));
        ASSERT_FALSE(log.isEmpty());
        EXPECT_TRUE(log.first().startsWith(QStringLiteral("url: ")));
    }
}

TEST(LinkRouter, LogsNoQueryAndRefusesOversizedLinks)
{
    QStringList log;
    LinkRouter router([&](const QString& line) { log << line; });
    router.route(QStringLiteral("kovramymac://auth?code=secret-code#frag"));
    router.route(QStringLiteral("kovradesktop://connect?code=123456"));
    EXPECT_EQ(log.value(0), QStringLiteral("url: kovramymac://auth"));
    EXPECT_EQ(log.value(1), QStringLiteral("url: kovradesktop://connect"));
    EXPECT_FALSE(log.join('\n').contains(QStringLiteral("secret")));
    EXPECT_FALSE(log.join('\n').contains(QStringLiteral("123456")));

    QSignalSpy opened(&router, &LinkRouter::openLinkRequested);
    const QString huge
        = QStringLiteral("kovradesktop://connect?code=") + QString(LinkRouter::maxLinkLength, 'a');
    EXPECT_FALSE(router.route(huge));
    EXPECT_EQ(opened.count(), 0);
}

TEST(LinkRouter, AThrowingHandlerDoesNotEscape)
{
    QStringList log;
    LinkRouter router([&](const QString& line) { log << line; });
    router.add(LinkAnchor::sessionFocus, [](const QUrl&) -> bool { throw std::runtime_error("boom"); });
    EXPECT_FALSE(router.route(QStringLiteral("kovradesktop://focus?host=1")));
    EXPECT_TRUE(log.last().contains(QStringLiteral("failed: boom")));
}

} // namespace
} // namespace kovra
