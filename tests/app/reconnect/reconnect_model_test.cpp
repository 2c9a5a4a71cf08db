// The checklist model: the row subtitles as a table, what counts as all connected, refreshes that
// publish only changes and keep what read connected, fixes that mark their row and report, a fix's
// row skipped by refreshes, a slow check holding the items after it; and the view's sections.
#include "app/reconnect/reconnect_model.h"
#include "app/reconnect/reconnect_view.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using S = VQReconnectStatus;

VQReconnectItem item(std::string id, bool optional = false, std::optional<std::string> group = std::nullopt)
{
    VQReconnectItem i;
    i.id = std::move(id);
    i.title = i.id;
    i.actionLabel = "Fix";
    i.isOptional = optional;
    i.group = std::move(group);
    return i;
}

// A check whose answer the test sets, counting its calls.
struct Scripted {
    S answer = S::needsAction();
    int calls = 0;
    VQReconnectItem::Reply held;
    bool hold = false;
    std::function<void(VQReconnectItem::Reply)> check()
    {
        return [this](VQReconnectItem::Reply reply) {
            ++calls;
            if (hold)
                held = std::move(reply);
            else
                reply(answer);
        };
    }
};

TEST(ReconnectModel, SubtitlesByStatus)
{
    auto required = item("req"), optional = item("opt", true), stored = item("ax");
    VQReconnectModel model({}, { required, optional, stored }, std::nullopt, { { "ax", "Allowed" } });
    EXPECT_EQ(model.subtitle(required), "Checking\u2026");
    EXPECT_EQ(model.subtitle(item("unknown")), "Checking\u2026");
    struct Case {
        VQReconnectItem row;
        S status;
        std::string subtitle;
    };
    const Case cases[] = {
        { required, S::connected("Signed in as a@b.c"), "Signed in as a@b.c" },
        { required, S::needsAction("Waiting for your OK"), "Waiting for your OK" },
        { stored, S::needsAction(), "Previously allowed" },
        { optional, S::needsAction(), "Optional" },
        { required, S::needsAction(), "Ready to set up on this computer" },
    };
    for (const Case& c : cases) {
        Scripted s;
        s.answer = c.status;
        VQReconnectItem row = c.row;
        row.check = s.check();
        VQReconnectModel one({}, { row }, std::nullopt, { { "ax", "Allowed" } });
        one.refresh();
        EXPECT_EQ(one.subtitle(row), c.subtitle);
    }
}

TEST(ReconnectModel, RefreshPublishesChangesOnlyAndRemembersConnected)
{
    Scripted a, b;
    auto first = item("a"), optional = item("b", true);
    first.check = a.check();
    optional.check = b.check();
    VQReconnectModel model({}, { first, optional }, "Studio", { { "b", "Old" } });
    int changes = 0;
    QObject::connect(&model, &VQReconnectModel::changed, [&] { ++changes; });
    EXPECT_FALSE(model.allConnected());
    a.answer = S::connected("Allowed");
    bool done = false;
    model.refresh([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(changes, 2); // both left "checking"
    EXPECT_TRUE(model.allConnected()) << "the optional row does not count";
    model.refresh();
    EXPECT_EQ(changes, 2) << "equal answers are not stored again";
    EXPECT_EQ(model.lastConnected().at("a"), "Allowed");
    EXPECT_EQ(model.lastConnected().at("b"), "Old") << "a row needing action keeps its old entry";
    EXPECT_TRUE(VQReconnectModel({}, {}, std::nullopt, {}).allConnected()) << "an empty list";
}

TEST(ReconnectModel, AFixMarksItsRowWhichRefreshesSkipUntilItEnds)
{
    Scripted s;
    auto row = item("a");
    row.check = s.check();
    std::function<void()> finishFix;
    row.action = [&](std::function<void()> done) { finishFix = std::move(done); };
    VQReconnectModel model({}, { row }, std::nullopt, {});
    std::vector<std::string> events;
    model.onEvent = [&](const std::string& e) { events.push_back(e); };
    model.refresh();
    ASSERT_EQ(s.calls, 1);
    model.run(row);
    EXPECT_TRUE(model.acting().count("a"));
    EXPECT_EQ(events, std::vector<std::string> { "reconnect_item_tapped" });
    model.refresh();
    EXPECT_EQ(s.calls, 1) << "skipped while its fix runs";
    EXPECT_EQ(model.statuses().at("a"), S::needsAction()) << "keeps its last status";
    s.answer = S::connected("Allowed");
    finishFix();
    finishFix(); // a second call of the completion is ignored
    EXPECT_FALSE(model.acting().count("a"));
    EXPECT_EQ(s.calls, 2);
    EXPECT_EQ(events, (std::vector<std::string> { "reconnect_item_tapped", "reconnect_item_fixed" }));
}

TEST(ReconnectModel, ASlowCheckHoldsTheItemsAfterIt)
{
    Scripted slow, after;
    slow.hold = true;
    auto a = item("a"), b = item("b");
    a.check = slow.check();
    b.check = after.check();
    VQReconnectModel model({}, { a, b }, std::nullopt, {});
    bool done = false;
    model.refresh([&] { done = true; });
    EXPECT_EQ(after.calls, 0);
    EXPECT_FALSE(done);
    slow.held(S::connected("ok"));
    EXPECT_EQ(after.calls, 1);
    EXPECT_TRUE(done);
}

TEST(ReconnectView, SectionsHeadersDividersAndTrailingControls)
{
    auto plain1 = item("p1"), grouped = item("g", false, "Accounts"), plain2 = item("p2"),
         second = item("g2", false, "Accounts"), third = item("g3", false, "Accounts");
    const auto sections = VQReconnectView::sections({ plain1, grouped, plain2, second, third });
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].first, "");
    EXPECT_EQ(sections[0].second.size(), 2u);
    EXPECT_EQ(sections[1].second.size(), 3u);

    Scripted need, fine;
    need.answer = S::needsAction("Waiting for your OK");
    fine.answer = S::connected("Allowed");
    grouped.check = need.check();
    grouped.labelFor = [](const S& s) { return s.detail ? "Open Settings" : "Turn On"; };
    second.check = fine.check();
    auto model = std::make_shared<VQReconnectModel>(VQReconnectProduct { "Kovra Desktop", "kovra" },
        std::vector { grouped, second, third }, std::nullopt, std::map<std::string, std::string> {});
    VQReconnectView view(
        model, [](bool) { return QColor(Qt::red); }, {}, false);
    EXPECT_EQ(VQReconnectView::title(*model), "Connections");
    EXPECT_EQ(VQReconnectView::bodyCopy(*model),
        "Here is everything Kovra Desktop connects to, and a one-click fix for anything that needs it.");
    model->refresh();
    EXPECT_EQ(view.findChildren<QWidget*>("reconnectDivider").size(), 2) << "three rows, two dividers";
    EXPECT_TRUE(view.button("Open Settings")) << "the row's own label for its status";
    EXPECT_FALSE(view.button("Turn On"));
    QStringList subtitles;
    for (auto* l : view.findChildren<QLabel*>("reconnectSubtitle"))
        subtitles << l->text();
    EXPECT_TRUE(subtitles.contains("Checking\u2026")) << "a row without an answer yet";
    // The Done label is the contrast rule's for a tinted accent.
    auto* done = view.findChild<QPushButton*>("reconnectDone");
    ASSERT_TRUE(done);
    EXPECT_EQ(
        done->property("labelColor").value<QColor>(), VQReconnectContrast::label(QColor(Qt::red), false));

    VQReconnectModel moved({ "Kovra Desktop", "kovra" }, {}, "Studio", {});
    EXPECT_EQ(VQReconnectView::title(moved), "Welcome back");
    EXPECT_EQ(VQReconnectView::bodyCopy(moved),
        "Kovra Desktop came over from \u201cStudio\u201d. A few quick steps get it working on this computer the "
        "way "
        "you had it.");
    VQReconnectModel unnamed({ "Kovra Desktop", "kovra" }, {}, "", {});
    EXPECT_EQ(VQReconnectView::title(unnamed), "Welcome back");
    EXPECT_EQ(VQReconnectView::bodyCopy(unnamed), VQReconnectView::bodyCopy(*model));
}

} // namespace
} // namespace kovra
