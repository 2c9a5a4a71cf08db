// Who a checking service turns away at the connect: the cap per uid, the cap for all but root,
// and root's own room beyond it; and the caps a descriptor limit allows.
#include "platform/xpc_admission_policy.h"

#include <gtest/gtest.h>

#include <map>

namespace kovra::platform {
namespace {

TEST(XpcAdmissionPolicy, CapsPerUidForOthersAndRootsRoom)
{
    const XpcLimits limits { .perUid = 16, .others = 105, .rootReserve = 15 };
    struct Case {
        const char* name;
        uid_t uid;
        XpcOpen open;
        std::string why;
    };
    const Case cases[] = {
        { "a member below its cap", 1000, { .byUid = 15, .byOthers = 15, .byRoot = 0 }, "" },
        { "a member at its cap", 1000, { .byUid = 16, .byOthers = 16, .byRoot = 0 },
            "uid 1000 has 16 calls open already; try again when one has ended" },
        { "a member when the others are full", 1001, { .byUid = 0, .byOthers = 105, .byRoot = 0 },
            "the helper has 105 calls open already; try again when one has ended" },
        { "root when the others are full", 0, { .byUid = 14, .byOthers = 105, .byRoot = 14 }, "" },
        { "root with its room used", 0, { .byUid = 15, .byOthers = 105, .byRoot = 15 },
            "the helper has 120 calls open already; try again when one has ended" },
        { "a member beside a few of root's", 1000, { .byUid = 0, .byOthers = 90, .byRoot = 15 }, "" },
        // The others' last 16 slots are for members with none open: seven members filling their
        // caps leave room for more members.
        { "a member with calls open, below the kept room", 1000, { .byUid = 8, .byOthers = 88, .byRoot = 0 },
            "" },
        { "a member with calls open, at the kept room", 1000, { .byUid = 9, .byOthers = 89, .byRoot = 0 },
            "uid 1000 has 9 calls open already, and the helper keeps its last 16 for callers with none; try "
            "again when one has ended" },
        { "a member with none open, in the kept room", 1007, { .byUid = 0, .byOthers = 104, .byRoot = 0 },
            "" },
        { "a member once root's own fill it all", 1000, { .byUid = 0, .byOthers = 0, .byRoot = 120 },
            "the helper has 120 calls open already; try again when one has ended" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xpcAdmission(c.uid, c.open, limits), c.why);
    }
    EXPECT_EQ(xpcAdmission(1000, { .byUid = 5000, .byOthers = 5000, .byRoot = 0 }, XpcLimits {}), "")
        << "no caps set: none";

    // Seven members asking 16 calls each, then five more members one call each: every member is
    // served while the calls stay open.
    std::map<uid_t, std::size_t> open;
    std::size_t byOthers = 0;
    const auto ask = [&](uid_t uid) {
        if (!xpcAdmission(uid, { .byUid = open[uid], .byOthers = byOthers, .byRoot = 0 }, limits).empty())
            return false;
        ++open[uid];
        ++byOthers;
        return true;
    };
    for (uid_t member = 1000; member < 1007; ++member)
        for (int call = 0; call < 16; ++call)
            ask(member);
    for (uid_t member = 1000; member < 1012; ++member) {
        SCOPED_TRACE(member);
        EXPECT_TRUE(open[member] > 0 || ask(member)) << "member " << member << " was shut out";
    }
    EXPECT_LE(byOthers, limits.others);
}

TEST(XpcAdmissionPolicy, LimitsForADescriptorLimit)
{
    struct Case {
        std::size_t descriptors;
        std::size_t perUid, others, rootReserve;
    };
    const Case cases[] = {
        { 1024, 16, 105, 15 }, // a unit without LimitNOFILE
        { 4096, 16, 441, 63 }, // the unit's
        { 64, 1, 1, 1 }, // next to nothing: one each still
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptors);
        const XpcLimits got = xpcLimitsFor(c.descriptors);
        EXPECT_EQ(got.perUid, c.perUid);
        EXPECT_EQ(got.others, c.others);
        EXPECT_EQ(got.rootReserve, c.rootReserve);
        // Whatever is open, the descriptors the caps allow fit under the limit.
        if (c.descriptors > 64) {
            EXPECT_LE((got.others + got.rootReserve) * kDescriptorsPerConnection + 64, c.descriptors);
        }
    }
}

} // namespace
} // namespace kovra::platform
