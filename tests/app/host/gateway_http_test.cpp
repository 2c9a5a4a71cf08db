// The gateway's wire helpers and the small rules beside them: tables of inputs and exact outputs.
#include "app/host/attempt_window.h"
#include "app/host/gateway_http.h"
#include "app/host/open_seats.h"
#include "app/host/peer_path.h"
#include "engine/admission/mac_seat_registry.h"
#include "support/cable_sysfs.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(GatewayHttp, RequestTargetIsTheSecondPieceOfTheFirstLine)
{
    struct Case {
        QByteArray read;
        std::optional<std::string> target;
    };
    const Case cases[] = {
        { "GET /viewer.html?pin=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/viewer.html?pin=1" },
        { "POST   /lan-token   HTTP/1.1\r\n", "/lan-token" }, // empty pieces dropped
        { "GET\r\n", std::nullopt }, // no target: dropped unanswered
        { "GET /x", std::nullopt }, // no line end in the first read
        { "", std::nullopt }, { QByteArray("GET /\xff HTTP/1.1\r\n"), std::nullopt }, // not UTF-8
        { "BREW /coffee\r\n", "/coffee" }, // the method is not looked at
    };
    for (const auto& c : cases)
        EXPECT_EQ(GatewayHttp::requestTarget(c.read), c.target) << c.read.toStdString();
}

TEST(GatewayHttp, TargetPathAndFirstQueryItemWin)
{
    auto t = GatewayTarget::parse("/lan-token?room=a&room=b&gh&pin=&name=x+y%20z");
    EXPECT_EQ(t.path, "/lan-token");
    EXPECT_EQ(t.value("room"), "a");
    EXPECT_EQ(t.value("gh"), std::nullopt); // an item without a value is absent
    EXPECT_EQ(t.value("pin"), "");
    EXPECT_EQ(t.value("name"), "x+y z"); // "+" stays literal
    EXPECT_EQ(GatewayTarget::parse("/Viewer.html/").path, "/Viewer.html/");
    EXPECT_EQ(GatewayTarget::parse("/a b").path, "/"); // does not parse: served as "/"
}

TEST(GatewayHttp, ResponseBytesAreExact)
{
    EXPECT_EQ(GatewayHttp::response(200, "→", GatewayHttp::kText).toStdString(),
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n→");
    EXPECT_TRUE(
        GatewayHttp::response(404, "not found", GatewayHttp::kText).startsWith("HTTP/1.1 404 Error\r\n"));
    EXPECT_TRUE(GatewayHttp::response(503, "", GatewayHttp::kText).startsWith("HTTP/1.1 503 Error\r\n"));
}

TEST(GatewayHttp, LiteralsAndInjection)
{
    EXPECT_EQ(GatewayHttp::jsString("ws://a:1"), R"("ws:\/\/a:1")");
    EXPECT_EQ(GatewayHttp::jsString("</script>\"\n"), R"("\u003C\/script>\"\n")");
    EXPECT_EQ(GatewayHttp::tokenAnswer("ws://192.168.1.20:7880", "t.k"),
        R"({"url":"ws:\/\/192.168.1.20:7880","token":"t.k"})");
    const std::string script = R"(<script>window.__kovraAuto = { ws: "ws:\/\/h", token: "t" };</script>)";
    std::string twice;
    for (int i = 0; i < 2; ++i)
        twice.append("<head>").append(script).append("</head>");
    EXPECT_EQ(GatewayHttp::injectAutoJoin("<head></head><head></head>", "ws://h", "t"), twice);
}

TEST(GatewayHttp, NamesTagsAndMetadata)
{
    EXPECT_EQ(GatewayHttp::railSeatName(GatewayTarget::parse("/r?name=%20%20Studio%20")), "Studio");
    EXPECT_EQ(GatewayHttp::railSeatName(GatewayTarget::parse("/r?name=%20")), "Another computer");
    EXPECT_EQ(GatewayHttp::railSeatName(GatewayTarget::parse("/r?name=" + std::string(70, 'a'))),
        std::string(60, 'a'));
    EXPECT_EQ(GatewayHttp::qaTag("ab12"), "ab12");
    EXPECT_EQ(GatewayHttp::qaTag("ab-12"), std::nullopt);
    EXPECT_EQ(GatewayHttp::qaTag(std::string(17, 'a')), std::nullopt);
    EXPECT_EQ(GatewayHttp::qaTag(std::string(16, 'a')), std::string(16, 'a'));

    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    const auto intent = GatewayHttp::joinIntentMetadata(GatewayTarget::parse("/c?intent=manual"), now);
    EXPECT_EQ(intent, R"({"kovra.join":"manual","kovra.mintedAt":1700000000})");
    EXPECT_EQ(GatewayHttp::joinIntentMetadata(GatewayTarget::parse("/c?intent=auto"), now), std::nullopt);
    // The seat tag the gateway mints with goes beside the intent, in the seat registry's form.
    EXPECT_EQ(MacSeatRegistry::metadata(intent, "abc"),
        R"({"kovra.join":"manual","kovra.mintedAt":1700000000,"kovra.seat":"abc"})");
    EXPECT_EQ(MacSeatRegistry::metadata(std::nullopt, "abc"), R"({"kovra.seat":"abc"})");
    EXPECT_EQ(MacSeatRegistry::metadata("[1]", "abc"), "[1]");
    EXPECT_EQ(MacSeatRegistry::metadata(std::nullopt, std::nullopt), std::nullopt);
}

TEST(GatewayHttp, PeerAddressesAndRedaction)
{
    EXPECT_EQ(normalizedPeerAddress(QHostAddress("::ffff:10.77.0.7")), "10.77.0.7");
    EXPECT_EQ(normalizedPeerAddress(QHostAddress("fe80::1%eth0")), "fe80::1");
    EXPECT_EQ(normalizedPeerAddress(QHostAddress("192.168.1.9")), "192.168.1.9");
    const std::string hash(64, 'e');
    const std::pair<std::string, std::string> cases[] = {
        { "http://h:7883/viewer.html?lan=kovra-a&gh=abc&control=1&token=xyz",
            "http://h:7883/viewer.html?lan=kovra-a&gh=…&control=1&token=…" },
        // A room value that carries a grant hash of its own ("room=kovra-x%26gh%3D…").
        { "kovra-0a1b2c3d4e5f&gh=" + hash, "kovra-0a1b2c3d4e5f&gh=…" },
        { "kovra-x&PIN=123456&Key=s3cret", "kovra-x&PIN=…&Key=…" },
        { "kovra-" + hash, "kovra-…" },
        { "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln", "…" },
        { "kovra-0a1b2c3d4e5f", "kovra-0a1b2c3d4e5f" }, // what is not secret stays
        { "a name=Studio Mac", "a name=Studio Mac" },
    };
    for (const auto& [text, logged] : cases)
        EXPECT_EQ(redactedUrl(text), logged) << text;
}

TEST(PeerPath, AddressRules)
{
    auto iface = [](const char* name, const char* ip, const char* mask,
                     PathMedium medium = PathMedium::wired) {
        return LocalInterface { name, name, medium, *platform::parseIpv4(ip), *platform::parseIpv4(mask) };
    };
    const std::vector<LocalInterface> list { iface("en0", "192.168.1.20", "255.255.0.0"),
        iface("en1", "192.168.1.21", "255.255.255.0"), iface("bridge0", "169.254.10.1", "255.255.0.0"),
        iface("utun", "10.77.0.9", "255.255.255.0"), iface("wg", "10.77.0.5", "255.255.255.0") };
    EXPECT_EQ(PeerPath::localInterface("192.168.1.9", list)->name, "en1"); // longest mask wins
    EXPECT_EQ(PeerPath::localInterface("192.168.7.9", list)->name, "en0");
    EXPECT_FALSE(PeerPath::localInterface("8.8.8.8", list));
    EXPECT_FALSE(PeerPath::localInterface("::1", list));
    // The cable is what the Thunderbolt networking driver drives, whatever its name; a "bridge0"
    // is a LAN or virtual-machine bridge.
    test::CableSysfs sysfs({ "tbt-cable" });
    EXPECT_FALSE(PeerPath::cableInterface("169.254.3.3", list));
    EXPECT_FALSE(PeerPath::cableInterface("192.168.1.9", list));
    EXPECT_EQ(
        PeerPath::cableInterface("169.254.9.9", { iface("tbt-cable", "169.254.9.1", "255.255.0.0") })->name,
        "tbt-cable");
    EXPECT_FALSE(
        PeerPath::cableInterface("169.254.9.9", { iface("thunderbolt0", "169.254.9.1", "255.255.0.0") }));
    EXPECT_EQ(PeerPath::railAddress(list), "10.77.0.5");
    EXPECT_EQ(PeerPath::primaryLanAddress(
                  { iface("a", "172.32.0.1", "255.255.0.0"), iface("b", "172.31.0.2", "255.255.0.0") }),
        "172.31.0.2"); // only 172.16.0.0/12 is private
}

TEST(AttemptWindow, TenPerMinutePerRequester)
{
    AttemptWindow window(10, std::chrono::seconds(60));
    const auto t0 = AttemptWindow::Clock::time_point {};
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(window.allow("a", t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(window.allow("a", t0 + std::chrono::seconds(30)));
    EXPECT_TRUE(window.allow("b", t0 + std::chrono::seconds(30)));
    EXPECT_TRUE(window.allow("a", t0 + std::chrono::seconds(60)));
}

struct FakeSeat : AdoptableSeat {
    bool started = false, stopped = false;
    bool hasStarted() const override { return started; }
    bool hasStopped() const override { return stopped; }
};

TEST(OpenSeats, KeysReservationsAndWeakSeats)
{
    EXPECT_TRUE(SeatIdentity::matches("kovra-d1", "d1", "anything"));
    EXPECT_TRUE(SeatIdentity::matches("d1", "kovra-d1", ""));
    EXPECT_FALSE(SeatIdentity::matches("kovra-", "kovra-", "kovra-"));
    EXPECT_FALSE(SeatIdentity::matches("room", "", "room"));
    EXPECT_TRUE(SeatIdentity::matches("room", "x", "room"));
    EXPECT_TRUE(SeatIdentity::same("d1", "kovra-d1"));
    EXPECT_FALSE(SeatIdentity::same("", ""));

    OpenSeats seats;
    const auto t = OpenSeats::Clock::time_point {} + std::chrono::hours(1);
    EXPECT_TRUE(seats.reserveOpen("d1", t));
    EXPECT_FALSE(seats.reserveOpen("d1", t + std::chrono::milliseconds(7900)));
    EXPECT_TRUE(seats.reserveOpen("d1", t + std::chrono::seconds(8)));
    auto seat = std::make_shared<FakeSeat>();
    seats.registerSeat(seat, "kovra-d1");
    seats.registerSeat(seat, "d1");
    EXPECT_TRUE(seats.reserveOpen("d1", t + std::chrono::seconds(9)));
    EXPECT_TRUE(seats.hasAdoptableSeat("d1"));
    EXPECT_FALSE(seats.isShowing("d1")); // registered, not started
    seat->started = true;
    EXPECT_TRUE(seats.isShowing("kovra-d1"));
    seat.reset();
    EXPECT_FALSE(seats.isShowing("d1"));
    EXPECT_FALSE(seats.hasAdoptableSeat("d1"));
}

} // namespace
} // namespace kovra
