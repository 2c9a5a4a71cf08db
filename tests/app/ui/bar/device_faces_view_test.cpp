#include "app/ui/bar/device_faces_view.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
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
    face.bigButton()->click();
    EXPECT_EQ(opened, std::vector<std::string> { "c" });

    face.toggle()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.rows().size() == 2; }, 5000));
    EXPECT_EQ(face.rows()[0]->text(), "Alpha");
    EXPECT_EQ(face.rows()[1]->text(), "Bravo");
    face.rows()[1]->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.primaryId() == std::optional<std::string>("b"); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return face.bigButton() && face.bigButton()->text() == "Control Bravo"; }, 5000));
    EXPECT_TRUE(face.rows().empty()); // the list closed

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
}

} // namespace
} // namespace kovra::ui
