// The pairing link's form: the room and name in the query, the address, key and secret only in
// the fragment, each percent-encoded.
#include "app/services/qr_code.h"
#include "platform/defaults.h"
#include "support/temp_home.h"

#include <QUrl>
#include <QUrlQuery>
#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(QRCode, PairingLinkKeepsTheSecretInTheFragment)
{
    struct Case {
        QString name;
        QString expectedName;
    };
    for (const Case& c : { Case { "Anna's Mac & Co", "Anna's Mac & Co" }, Case { "", "My Mac" } }) {
        const QUrl link(
            QR::connectURL("ws://192.168.1.20:7880", "mac-host-01", "kovrakey", "a+b/c=d_e", c.name));
        ASSERT_TRUE(link.isValid());
        EXPECT_EQ(link.scheme(), "https");
        EXPECT_EQ(link.path(), "/pair");
        const QUrlQuery query(link);
        EXPECT_EQ(query.queryItemValue("room", QUrl::FullyDecoded), "mac-host-01");
        EXPECT_EQ(query.queryItemValue("name", QUrl::FullyDecoded), c.expectedName);
        EXPECT_FALSE(link.query().contains("secret"));
        const QUrlQuery fragment(link.fragment(QUrl::FullyEncoded));
        EXPECT_EQ(fragment.queryItemValue("url", QUrl::FullyDecoded), "ws://192.168.1.20:7880");
        EXPECT_EQ(fragment.queryItemValue("key", QUrl::FullyDecoded), "kovrakey");
        EXPECT_EQ(fragment.queryItemValue("secret", QUrl::FullyDecoded), "a+b/c=d_e");
    }
}

TEST(QRCode, TheSiteIsASettingAndAnUnformedLinkIsTheBarePage)
{
    test::TempHome home;
    const auto settings = platform::Defaults::standard();
    settings.setString("site.host", "pair.example.test");
    EXPECT_TRUE(QR::connectURL("ws://127.0.0.1:7880", "r", "kovrakey", "s", "Den")
                    .startsWith("https://pair.example.test/pair?room=r&name=Den#url="));
    settings.setString("site.host", "bad host/with space");
    EXPECT_EQ(QR::connectURL("ws://127.0.0.1:7880", "r", "kovrakey", "s", "Den"),
        "https://bad host/with space/pair")
        << "the pieces form no URL: the bare page, no query and no fragment";
}

TEST(QRCode, TextTooLongForACodeGivesABlankSquare)
{
    const QImage image = QR::image(QString(4000, QLatin1Char('x')), 96);
    ASSERT_EQ(image.size(), QSize(96, 96)) << "before: a null image";
    EXPECT_EQ(image.pixelColor(48, 48).alpha(), 0);
    EXPECT_EQ(image.pixelColor(2, 2).alpha(), 0);
}

TEST(QRCode, ImageIsSquareWithItsMarkPlate)
{
    const QImage image = QR::image("https://kovradesktop.app/pair", 264);
    ASSERT_EQ(image.size(), QSize(264, 264));
    // The plate in the centre is white around the mark; the quiet corner of the finder is black.
    EXPECT_EQ(image.pixelColor(264 / 2 - 30, 264 / 2 - 30), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(2, 2), QColor(Qt::black));
}

} // namespace
} // namespace kovra
