// The agent interface's bytes: which first reads are agent requests, where a request ends
// (checked lengths included), the parse, the reply bytes and admission.
#include "engine/agent/agent_http.h"

#include <gtest/gtest.h>

#include <climits>

namespace kovra {
namespace {

TEST(AgentHttp, ClaimsOnlyAgentPathsOfGetAndPost)
{
    const struct {
        std::string data;
        bool claimed;
    } cases[] = {
        { "GET /agent/v1/status HTTP/1.1\r\n", true }, { "POST /agent/v1/capture HTTP/1.1\r\n", true },
        { "GET /ag", false }, // a first read shorter than the prefix is a hook post
        { "PUT /agent/v1/status HTTP/1.1\r\n", false }, { "HEAD /agent/v1/status HTTP/1.1\r\n", false },
        { "get /agent/v1/status HTTP/1.1\r\n", false }, { "POST /hook HTTP/1.1\r\n", false },
        { "GET /agent/v2/status HTTP/1.1\r\n", false },
        { std::string("GET /agent/v1/\xff\xfe", 16), false }, // not UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentHttp::claims(c.data), c.claimed) << c.data;
}

TEST(AgentHttp, ExpectedLengthFollowsTheLastContentLengthAndIsChecked)
{
    const std::string head = "POST /agent/v1/windows HTTP/1.1\r\nHost: x\r\n";
    const struct {
        std::string data;
        std::optional<std::size_t> length;
    } cases[] = {
        { head, std::nullopt }, // header block not complete
        { head + "\r\n", head.size() + 2 }, // no Content-Length: the header block alone
        { head + "Content-Length: 5\r\n\r\n", head.size() + 21 + 5 },
        { head + "content-length: 5\r\nCONTENT-LENGTH:  9 \r\n\r\n", head.size() + 42 + 9 },
        { head + "Content-Length: +3\r\n\r\n", head.size() + 22 + 3 },
        { head + "Content-Length: -3\r\n\r\n", head.size() + 22 }, // never less than the head
        { head + "Content-Length: abc\r\n\r\n", head.size() + 23 },
        { head + "Content-Length: 1000001\r\n\r\n", SIZE_MAX }, // past the buffer limit
        { head + "Content-Length: 99999999999999999999999999\r\n\r\n", SIZE_MAX }, // past any integer
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentHttp::expectedLength(c.data), c.length) << c.data;
}

TEST(AgentHttp, ALengthThatCannotFrameTheRequestIsAFault)
{
    const std::string head = "POST /agent/v1/windows HTTP/1.1\r\n";
    const std::string bad = "unreadable Content-Length (it must be decimal digits)";
    const struct {
        std::string lengths;
        std::optional<std::string> fault;
    } cases[] = {
        { "", std::nullopt },
        { "Content-Length: 12\r\n", std::nullopt },
        { "Content-Length:  0 \r\ncontent-length: 0\r\n", std::nullopt }, // the same twice
        { "Content-Length: 999999999999999999999999\r\n", std::nullopt }, // too long, not unreadable
        { "Content-Length: -1\r\n", bad },
        { "Content-Length: 1e99\r\n", bad },
        { "Content-Length: +3\r\n", bad },
        { "Content-Length: 1 2\r\n", bad },
        { "Content-Length: 0x10\r\n", bad },
        { "Content-Length: 5\r\nContent-Length: 50\r\n", std::string("two different Content-Length values") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentHttp::lengthFault(head + c.lengths + "\r\n"), c.fault) << c.lengths;
    // Judged once the header block is complete.
    EXPECT_EQ(AgentHttp::lengthFault(head + "Content-Length: -1\r\n"), std::nullopt);
}

TEST(AgentHttp, ParseKeepsMethodPathHeadersAndBody)
{
    const auto r = AgentHttp::parse(
        "GET  /agent/v1/status?x=1&y=2 HTTP/1.1\r\nX-Kovra-Agent-Token:  abc \t\r\nbroken line\r\n"
        "Host: one\r\nhost: two\r\n\r\n{\"a\":1}tail");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->path, "/agent/v1/status");
    EXPECT_EQ(r->headers.at("x-kovra-agent-token"), "abc");
    EXPECT_EQ(r->headers.at("host"), "two");
    EXPECT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->body, "{\"a\":1}tail");
    EXPECT_FALSE(AgentHttp::parse("GET /agent/v1/status HTTP/1.1\r\n"));
    EXPECT_FALSE(AgentHttp::parse("GET\r\n\r\n"));
}

TEST(AgentHttp, ReplyBytesCarryThePhraseLengthAndSortedBody)
{
    const auto bytes
        = AgentHttp::httpBytes(AgentResponse::fail(423, "refused: x", { { "b", 1 }, { "ok", true } }));
    const std::string body = R"({"b":1,"ok":false,"reason":"refused: x"})";
    EXPECT_EQ(bytes,
        "HTTP/1.1 423 Locked\r\nContent-Type: application/json\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    for (const auto& [status, phrase] : std::vector<std::pair<int, std::string>> { { 200, "OK" },
             { 401, "Unauthorized" }, { 409, "Conflict" }, { 418, "Error" }, { 504, "Error" } })
        EXPECT_EQ(AgentHttp::phrase(status), phrase);
    EXPECT_EQ(AgentResponse::ok({ { "ok", false } }).json, nlohmann::json({ { "ok", true } }));
    // Text that is not UTF-8 cannot be serialised: the body is "{}".
    EXPECT_EQ(AgentResponse::ok({ { "x", std::string("\xff") } }).data(), "{}");
}

TEST(AgentHttp, AdmissionTestsTheTokenBeforeTheSwitch)
{
    const std::string token(48, 'a');
    const auto with = [](std::optional<std::string> header) {
        AgentRequest r { "GET", "/agent/v1/status", {}, {} };
        if (header)
            r.headers["x-kovra-agent-token"] = *header;
        return r;
    };
    const struct {
        std::optional<std::string> header;
        bool enabled;
        std::optional<int> status;
        std::string reason;
    } cases[] = {
        { token, true, std::nullopt, "" },
        { token, false, 403, "agent verbs are off on this computer (/s.json needs {\"enabled\": true})" },
        // Without the token nobody learns where the switch file is.
        { "b", false, 401, "wrong token (it changes every launch)" },
        { std::nullopt, false, 401, "missing X-Kovra-Agent-Token (read it from /t.token on this computer)" },
        { "b", true, 401, "wrong token (it changes every launch)" },
        { std::string(48, 'b'), true, 401, "wrong token (it changes every launch)" },
        { "", true, 401, "missing X-Kovra-Agent-Token (read it from /t.token on this computer)" },
        { std::nullopt, true, 401, "missing X-Kovra-Agent-Token (read it from /t.token on this computer)" },
    };
    for (const auto& c : cases) {
        const auto refusal = AgentHttp::admit(with(c.header), c.enabled, token, "/s.json", "/t.token");
        ASSERT_EQ(refusal.has_value(), c.status.has_value());
        if (refusal) {
            EXPECT_EQ(refusal->status, *c.status);
            EXPECT_EQ(refusal->json["reason"], c.reason);
        }
    }
    // No token made (the generator failed): nobody is admitted.
    EXPECT_TRUE(AgentHttp::admit(with(""), true, "", "/s", "/t"));
    EXPECT_TRUE(AgentHttp::admit(with("x"), true, "", "/s", "/t"));
}

} // namespace
} // namespace kovra
