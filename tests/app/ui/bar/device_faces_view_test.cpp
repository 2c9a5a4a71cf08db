#include "app/shell/brand.h"
#include "app/shell/ribbon_symbols.h"
#include "app/ui/bar/device_faces_view.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra::ui {
namespace {

ViewerDevice device(std::string id, std::string name, std::string platform = "mac")
{
    ViewerDevice d;
    d.deviceId = std::move(id);
    d.name = std::move(name);
    d.platform = std::move(platform);
    return d;
}

// The colour of the most opaque pixel of a row's platform mark (none without a mark).
std::optional<QColor> markInk(const QPushButton* row)
{
    const QImage image = row->icon().pixmap(row->iconSize()).toImage().convertToFormat(QImage::Format_ARGB32);
    std::optional<QColor> best;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor c = image.pixelColor(x, y);
                c.alpha() > 0 && (!best || c.alpha() > best->alpha()))
                best = c;
    return best;
}

bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 40;
}

DeviceFaceInputs inputs(std::vector<std::string>* opened)
{
    DeviceFaceInputs in;
    in.devices = { device("a", "Alpha"), device("b", "Bravo"), device("c", "Gamer", "windows") };
    in.onLAN = [](const ViewerDevice& d) { return d.deviceId == "c"; };
    in.onControl = [opened](const ViewerDevice& d) { opened->push_back(d.deviceId); };
    return in;
}

TEST(DeviceFacesView, SimpleFacePicksFromTheOtherDevices)
{
    std::vector<std::string> opened;
    SimpleDeviceFace face(inputs(&opened), [] {});
    EXPECT_EQ(face.primaryId(), "c"); // the one on this network
    EXPECT_EQ(face.bigButton()->text(), "Control Gamer");
    ASSERT_TRUE(face.platformTile()) << "the primary device has no platform tile";
    EXPECT_EQ(face.platformTile()->accessibleName(), "Windows PC");
    EXPECT_EQ(face.platformTile()->size(), QSize(96, 96));
    face.bigButton()->click();
    EXPECT_EQ(opened, std::vector<std::string> { "c" });

    face.toggle()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.rows().size() == 2; }, 5000));
    EXPECT_EQ(face.rows()[0]->text(), "Alpha");
    EXPECT_EQ(face.rows()[1]->text(), "Bravo");
    // Away from this network a row's mark is greyed.
    const auto away = markInk(face.rows()[0]);
    ASSERT_TRUE(away) << "the row has no platform mark";
    EXPECT_TRUE(near(*away, Brand::ink3())) << away->name().toStdString();
    face.rows()[1]->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.primaryId() == std::optional<std::string>("b"); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return face.bigButton() && face.bigButton()->text() == "Control Bravo"; }, 5000));
    EXPECT_TRUE(face.rows().empty()); // the list closed
    EXPECT_EQ(face.platformTile()->accessibleName(), "Mac");

    auto busy = inputs(&opened);
    busy.connecting = "a";
    face.setInputs(busy);
    EXPECT_FALSE(face.bigButton()->isEnabled());

    bool wentToDashboard = false;
    SimpleDeviceFace empty(DeviceFaceInputs {}, [&] { wentToDashboard = true; });
    ASSERT_NE(empty.dashboardButton(), nullptr);
    empty.dashboardButton()->click();
    EXPECT_TRUE(wentToDashboard);
}

TEST(DeviceFacesView, CommandFaceFiltersAndOpensTheFirstRowOnReturn)
{
    std::vector<std::string> opened;
    CommandDeviceFace face(inputs(&opened));
    face.show();
    face.activateWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == face.field(); }, 5000));
    EXPECT_EQ(face.rows().size(), 3u);
    EXPECT_TRUE(face.rows()[0]->text().endsWith(QStringLiteral("↵")));
    // Each row carries its platform's mark: the PC on this network in the PC colour, the Macs
    // away from it greyed.
    for (std::size_t i = 0; i < face.rows().size(); ++i) {
        const auto ink = markInk(face.rows()[i]);
        ASSERT_TRUE(ink) << "row " << i << " has no platform mark";
        const bool pc = face.rows()[i]->text().startsWith(QStringLiteral("Gamer"));
        EXPECT_TRUE(near(*ink, pc ? Brand::platformPC() : Brand::ink3()))
            << i << " " << ink->name().toStdString();
    }
    face.field()->setText("pc");
    ASSERT_EQ(face.rows().size(), 1u);
    QTest::keyClick(face.field(), Qt::Key_Return);
    EXPECT_EQ(opened, std::vector<std::string> { "c" });
    face.field()->setText("xyz");
    EXPECT_TRUE(face.rows().empty());
    EXPECT_EQ(face.message(), QString::fromUtf8("No matches for “xyz”."));
    QTest::keyClick(face.field(), Qt::Key_Return);
    EXPECT_EQ(opened.size(), 1u);

    auto busy = inputs(&opened);
    busy.connecting = "a";
    face.setInputs(busy);
    face.field()->setText("");
    EXPECT_FALSE(face.rows()[1]->isEnabled());
    QTest::keyClick(face.field(), Qt::Key_Return);
    EXPECT_EQ(opened.size(), 1u);
}

TEST(DeviceFacesView, SwitcherStoresTheChosenMode)
{
    test::TempHome home;
    platform::Defaults defaults(QDir(home.path()).filePath("faces.ini").toStdString());
    FacetStore store(defaults);
    FacetSwitcher switcher(store);
    EXPECT_TRUE(switcher.pill(KovraFacet::dashboard)->isChecked());
    switcher.pill(KovraFacet::command)->click();
    EXPECT_EQ(store.selected(), KovraFacet::command);
    EXPECT_EQ(defaults.string("kovra_facet_v1"), "command");
    EXPECT_EQ(switcher.pill(KovraFacet::command)->accessibleName(), "Command, selected");
    EXPECT_FALSE(switcher.pill(KovraFacet::dashboard)->isChecked());
    // Each pill shows its mode's own icon: something is drawn, which a name with no icon never is.
    for (const KovraFacet facet : KovraFacets::ordered) {
        const QString name = QString::fromStdString(KovraFacets::symbol(facet));
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        RibbonSymbols::paint(painter, QRectF(0, 0, 32, 32), name, Qt::black);
        painter.end();
        QImage blank(32, 32, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        EXPECT_TRUE(RibbonSymbols::has(name)) << name.toStdString();
        EXPECT_NE(image, blank) << name.toStdString();
        EXPECT_FALSE(switcher.pill(facet)->icon().isNull()) << KovraFacets::rawValue(facet);
    }
}

} // namespace
} // namespace kovra::ui
