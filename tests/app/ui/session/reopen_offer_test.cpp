#include "app/shell/theme_store.h"
#include "app/ui/session/reopen_offer.h"
#include "support/temp_home.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace kovra::ui;
using kovra::ViewerDevice;

namespace {

ViewerDevice device(std::string id, std::string name, std::optional<std::string> label = std::nullopt)
{
    ViewerDevice d;
    d.deviceId = std::move(id);
    d.name = std::move(name);
    d.label = std::move(label);
    return d;
}

} // namespace

TEST(ReopenOffer, SentenceNamesOneOrTwoDevicesElseCountsThem)
{
    const std::string head = "Kovra updated while you were away, so your session with ";
    const std::string tail = " is ready to reopen.";
    const std::vector<ViewerDevice> one { device("m1", "Studio", std::string("  Desk Mac \n")) };
    EXPECT_EQ(reopenSentence(reopenNames(one)), head + "Desk Mac" + tail);
    const std::vector<ViewerDevice> two { device("m2", " Attic "), device("m3", "  ", std::string(" ")) };
    EXPECT_EQ(reopenSentence(reopenNames(two)), head + "Attic and m3" + tail)
        << "blank label and name: the id";
    const std::vector<ViewerDevice> three { device("a", "A"), device("b", "B"), device("c", "C") };
    EXPECT_EQ(reopenSentence(reopenNames(three)), head + "3 devices" + tail);
}

TEST(ReopenOffer, CardAndRetryTakeNoPlaceUntilOfferedAndWaitWhileASessionOpens)
{
    kovra::test::TempHome home;
    kovra::ThemeStore theme { kovra::platform::Defaults::standard() };
    kovra::DashboardModel model;
    int accepted = 0, dismissed = 0, retried = 0;
    UpdateReopenOfferCard card(
        theme, [&] { ++accepted; }, [&] { ++dismissed; });
    ConnectRetryButton retry(theme);
    const auto watchCard = watchOpening(model, [&](bool opening) { card.setOpening(opening); });
    const auto watchRetry = watchOpening(model, [&](bool opening) { retry.setOpening(opening); });

    EXPECT_TRUE(card.isHidden());
    EXPECT_TRUE(retry.isHidden());
    card.setOffer({ device("m1", "Studio") });
    retry.setRetry([&] { ++retried; });
    EXPECT_FALSE(card.isHidden());
    EXPECT_FALSE(retry.isHidden());

    model.connecting.set(std::string("m7"));
    EXPECT_FALSE(card.reopenButton()->isEnabled());
    EXPECT_TRUE(card.dismissButton()->isEnabled());
    EXPECT_FALSE(retry.button()->isEnabled());
    card.dismissButton()->click();
    EXPECT_EQ(dismissed, 1);

    model.connecting.set(std::nullopt);
    model.multiConnecting.set({ "m1", "m2" });
    EXPECT_FALSE(card.reopenButton()->isEnabled()) << "opening together counts too";
    model.multiConnecting.set({});
    EXPECT_TRUE(card.reopenButton()->isEnabled());
    card.reopenButton()->click();
    retry.button()->click();
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(retried, 1);

    card.setOffer({});
    retry.setRetry(nullptr);
    EXPECT_TRUE(card.isHidden());
    EXPECT_TRUE(retry.isHidden());
}
