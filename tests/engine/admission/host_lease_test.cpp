// The multi-device lease: input verdicts, claims, grants, release and the byte-level numbers.
#include "engine/admission/host_lease.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(HostLease, InputVerdicts)
{
    HostLease lease;
    EXPECT_EQ(lease.input("devA", "a1", "A", true, std::nullopt, 1, std::nullopt),
        HostLease::InputVerdict::transfer);
    EXPECT_EQ(lease.state().gen, 1);
    EXPECT_EQ(lease.input("devA", "a2", "A", true, 0, 2, std::nullopt), HostLease::InputVerdict::execute);
    EXPECT_EQ(lease.state().holderLastInput, 2);
    EXPECT_EQ(lease.input("devB", "b", "B", true, 0, 3, std::nullopt), HostLease::InputVerdict::drop);
    EXPECT_EQ(lease.input("devQ", "qa-1", "Q", false, std::nullopt, 3, std::nullopt),
        HostLease::InputVerdict::drop);
    EXPECT_EQ(lease.input("devB", "b", "B", true, 1, 4, "b-cable"), HostLease::InputVerdict::transfer);
    EXPECT_EQ(lease.state().seat, "b-cable");
    EXPECT_EQ(lease.state().gen, 2);
}

TEST(HostLease, ClaimsInOrderOfTheirChecks)
{
    HostLease lease;
    ASSERT_TRUE(lease.claim("devA", "a1", "A", true, 5, 0, 10, std::nullopt));
    EXPECT_EQ(lease.state().gen, 1);

    EXPECT_FALSE(lease.claim("devB", "b", "B", false, 1, 0, 20, std::nullopt));
    EXPECT_EQ(lease.lastRefusal(), "not a person's seat");
    EXPECT_FALSE(lease.claim("devA", "a1", "A", true, 5, 0, 20, std::nullopt));
    EXPECT_EQ(lease.lastRefusal(), "seq 5 not newer than 5");
    EXPECT_FALSE(lease.claim("devA", "a1", "A", true, 6, 0, 20, std::nullopt));
    EXPECT_EQ(lease.lastRefusal(), "this seat already holds it (gen 1)");
    EXPECT_TRUE(lease.claim("devA", "a2", "A", true, 7, 0, 20, std::nullopt));
    EXPECT_EQ(lease.state().seat, "a2");
    EXPECT_EQ(lease.state().gen, 2);

    lease.input("devA", "a2", "A", true, std::nullopt, 30, std::nullopt);
    EXPECT_FALSE(lease.claim("devB", "b", "B", true, 1, 5, 35, std::nullopt)); // claimAt 30 == last input
    EXPECT_EQ(lease.lastRefusal(), "older than the holder's latest input");
    EXPECT_FALSE(lease.claim("devB", "b", "B", true, 2, 16, 35, std::nullopt)); // claimAt 19 < grant at 20
    EXPECT_EQ(lease.lastRefusal(), "older than the current grant");
    EXPECT_TRUE(lease.claim("devB", "b", "B", true, 3, -4, 30.001, std::nullopt)); // negative ago counts as 0
    EXPECT_EQ(lease.state().device, "devB");
    EXPECT_EQ(lease.state().gen, 3);
    EXPECT_EQ(lease.lastRefusal(), "");
}

TEST(HostLease, GrantLeaveAndStateJson)
{
    HostLease lease;
    EXPECT_EQ(lease.stateJSON(), R"({"t":"lease","gen":0,"dev":null})");
    EXPECT_FALSE(lease.hostGrant("d", "s", "N", 1, 0));
    EXPECT_TRUE(lease.hostGrant("d", "s", "N\"", 0, 0));
    EXPECT_FALSE(lease.hostGrant("e", "t", "", 1, 0));
    EXPECT_EQ(lease.stateJSON(), R"({"t":"lease","gen":1,"dev":"d","name":"N\"","seat":"s"})");
    lease.noteDid("s", "DID-1");
    lease.noteDid("s", std::string());
    EXPECT_EQ(lease.stateJSON(), R"({"t":"lease","gen":1,"dev":"d","name":"N\"","seat":"s","did":"DID-1"})");
    EXPECT_FALSE(lease.leave("other"));
    EXPECT_TRUE(lease.leave("s"));
    EXPECT_EQ(lease.state().gen, 2);
    EXPECT_FALSE(lease.state().device);
}

TEST(HostLease, CountedSeats)
{
    HostLease lease;
    lease.noteAware("a1");
    lease.noteAware("b1");
    auto deviceOf = [](const std::string& seat) { return "dev" + seat.substr(0, 1); };
    EXPECT_EQ(lease.counted({ "a1", "b1", "c1" }, deviceOf), std::vector<std::string> { "c1" });
    lease.input("deva", "a1", "", true, std::nullopt, 1, std::nullopt);
    EXPECT_EQ(lease.counted({ "a1", "b1", "c1" }, deviceOf), (std::vector<std::string> { "a1", "c1" }));
}

TEST(HostLease, GrantsTheLoneDevice)
{
    using V = HostLease::Visible;
    EXPECT_EQ(HostLease::loneSeatGrant({ { "s2", "d", true }, { "s1", "d", true } }),
        std::make_pair(std::string("d"), std::string("s1")));
    EXPECT_FALSE(HostLease::loneSeatGrant({ { "s1", "d", true }, { "t1", "e", true } }));
    EXPECT_EQ(HostLease::loneSeatGrant({ V { "s1", "d", true }, V { "qa-1", "q", false } }),
        std::make_pair(std::string("d"), std::string("s1")));
    EXPECT_FALSE(HostLease::loneSeatGrant({ V { "qa-1", "q", false } }));
}

TEST(HostLease, NumbersReadStraightFromBytes)
{
    struct Case {
        QByteArray data;
        std::optional<int64_t> cn;
    };
    const std::vector<Case> cases {
        { R"({"t":"click","cn": 42})", 42 },
        { R"({"cn":7,"x":1})", 7 },
        { R"({"cn":-1})", std::nullopt },
        { R"({"cn":2000000000})", std::nullopt },
        { R"({"cn":1000000000})", 1000000000 },
        { R"({"cn":"5"})", std::nullopt },
        { R"({"cn":   )", std::nullopt },
        { R"({"xcn":5})", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostLease::number("cn", c.data), c.cn) << c.data.toStdString();
    QByteArray big = R"({"g":3,"pad":")";
    big.append(QByteArray(4096 - big.size() - 2, 'x')).append("\"}");
    ASSERT_EQ(big.size(), 4096);
    EXPECT_FALSE(HostLease::generation(big));
    EXPECT_EQ(HostLease::generation(big.left(40) + "\"}"), 3);

    LeaseDropCount drops;
    EXPECT_EQ(drops.add("a"), 1u);
    EXPECT_EQ(drops.add("a"), 2u);
    EXPECT_EQ(drops.add("b"), 1u);
}

} // namespace
} // namespace kovra
