// The audit log: what a line keeps and withholds, and the file kept private, appended without
// following links, rotated past its limit, with lines over the waiting bound counted.
#include "engine/agent/agent_audit.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra {
namespace {

using nlohmann::json;

json lineOf(const json& args, const json& reply = json::object(), bool names = false, int status = 200)
{
    return json::parse(
        AgentAudit::line("type", args, status, reply, std::chrono::system_clock::now(), names));
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t modeOf(const std::string& path)
{
    struct stat st { };
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(AgentAudit, LinesCountWhatWasTypedAndNeverHoldIt)
{
    const auto l = lineOf({ { "text", "hello" }, { "value", "secret" }, { "label", "\xF0\x9F\x98\x80" } },
        { { "ok", true }, { "elapsedMs", 3 } });
    EXPECT_EQ(l["textChars"], 5);
    EXPECT_EQ(l["valueChars"], 6);
    EXPECT_EQ(l["labelQueryChars"], 2); // one emoji is two UTF-16 units
    EXPECT_EQ(l["source"], "agent-verbs");
    EXPECT_EQ(l["verb"], "type");
    EXPECT_EQ(l["ok"], true);
    EXPECT_EQ(l["elapsedMs"], 3);
    const std::string text = l.dump();
    EXPECT_EQ(text.find("hello"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(AgentAudit, KeysAreWrittenOnlyWhenLoggable)
{
    const struct {
        json args;
        json expected; // keyCode, mods, keys
    } cases[] = {
        { { { "keyCode", 0 } }, { { "keys", 1 } } },
        { { { "keyCode", 0 }, { "mods", { "Cmd", "shift" } } },
            { { "keyCode", 0 }, { "mods", { "Cmd", "shift" } } } },
        { { { "keyCode", 53 } }, { { "keyCode", 53 }, { "mods", json::array() } } },
        { { { "keyCode", 36 }, { "mods", { "a", "b", "c", "d", "e", "f", "g" } } },
            { { "keyCode", 36 }, { "mods", { "a", "b", "c", "d", "e" } } } },
        { { { "keyCode", 12 }, { "mods", { "Control", "Option-long-name" } } },
            { { "keyCode", 12 }, { "mods", { "Control", "Option-l" } } } },
        { { { "keyCode", 12 }, { "mods", { "shift" } } }, { { "keys", 1 } } },
    };
    for (const auto& c : cases) {
        const auto l = lineOf(c.args);
        for (const char* key : { "keyCode", "mods", "keys" })
            EXPECT_EQ(l.contains(key) ? l[key] : json(), c.expected.contains(key) ? c.expected[key] : json())
                << c.args.dump() << " " << key;
    }
}

TEST(AgentAudit, ElementNamesOnlyWhenAllowedAndForNamedRoles)
{
    const std::string long60(60, 'n');
    const struct {
        json element;
        bool names;
        std::string label;
        std::string from;
    } cases[] = {
        { { { "role", "AXButton" }, { "title", "Send" } }, false, "", "withheld" },
        { { { "role", "AXButton" }, { "title", long60 } }, true, std::string(40, 'n'), "title" },
        { { { "role", "AXTextField" }, { "title", "Password" } }, true, "", "withheld" },
        { { { "role", "AXButton" }, { "title", "" }, { "identifier", "send-btn" } }, true, "send-btn",
            "identifier" },
        { { { "role", "AXButton" } }, true, "", "none" },
    };
    for (const auto& c : cases) {
        const auto l = lineOf(json::object(), { { "element", c.element } }, c.names);
        EXPECT_EQ(l["element"]["label"], c.label) << c.element.dump();
        EXPECT_EQ(l["element"]["labelFrom"], c.from) << c.element.dump();
        EXPECT_EQ(l["element"]["role"], c.element["role"]);
    }
}

TEST(AgentAudit, ScalarsAreCut)
{
    EXPECT_EQ(AgentAudit::scalar(std::string(300, 'p')), std::string(120, 'p'));
    EXPECT_EQ(
        AgentAudit::scalar(json::array({ "a", "b", "c", "d", "e", "f", "g", "h", "i", "j" })).size(), 8u);
    EXPECT_EQ(AgentAudit::scalar(json::array({ 1, "a" })), "<list>");
    EXPECT_EQ(AgentAudit::scalar(json::object({ { "a", 1 } })), "<object>");
    EXPECT_EQ(AgentAudit::scalar(json()), "<value>");
    EXPECT_EQ(AgentAudit::scalar(4.5), 4.5);
    // Characters as a person counts them: an accented letter made of two code points is one.
    EXPECT_EQ(AgentAudit::cutCharacters("e\xCC\x81"
                                        "abc",
                  2),
        "e\xCC\x81"
        "a");
    const auto l = lineOf({ { "path", std::string(300, 'p') }, { "menu", { "File", "Save" } } });
    EXPECT_EQ(l["path"].get<std::string>().size(), 120u);
    EXPECT_EQ(l["menu"], "File");
    EXPECT_EQ(l["menuDepth"], 2);
    const std::string raw = AgentAudit::line(
        "capture", { { "path", "/a/b" } }, 200, json::object(), std::chrono::system_clock::now(), false);
    EXPECT_NE(raw.find("\\/a\\/b"), std::string::npos) << raw;
}

TEST(AgentAudit, TheFileIsOwnerOnlyNeverALinkAndRotates)
{
    QTemporaryDir dir;
    const std::string file = dir.path().toStdString() + "/Logs/agent-actions.jsonl";
    AgentAudit::write("one\n", file, 10);
    EXPECT_EQ(readAll(file), "one\n");
    EXPECT_EQ(modeOf(file), 0600u);
    // Widened by someone: narrowed back, then written.
    ::chmod(file.c_str(), 0644);
    AgentAudit::write("two\n", file, 100);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(readAll(file), "one\ntwo\n");
    // At the limit it is appended to; one byte over, it moves to ".1".
    AgentAudit::write("3\n", file, 10);
    EXPECT_EQ(readAll(file), "one\ntwo\n3\n");
    AgentAudit::write("four\n", file, 9);
    EXPECT_EQ(readAll(file), "four\n");
    EXPECT_EQ(readAll(file + ".1"), "one\ntwo\n3\n");
    EXPECT_EQ(modeOf(file), 0600u);
    // A link planted at the log's place is not followed: its target stays untouched.
    const std::string target = dir.path().toStdString() + "/elsewhere";
    {
        std::ofstream(target) << "mine";
    }
    ::chmod(target.c_str(), 0644);
    ::unlink(file.c_str());
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    AgentAudit::write("five\n", file, 100);
    EXPECT_EQ(readAll(target), "mine");
    EXPECT_EQ(modeOf(target), 0644u);
}

TEST(AgentAudit, LinesPastTheWaitingBoundAreCountedOnTheNextOne)
{
    QTemporaryDir dir;
    const std::string file = dir.path().toStdString() + "/agent-actions.jsonl";
    {
        AgentAudit audit(file, [] { return false; });
        audit.holdWriterForTest(true);
        for (std::size_t i = 0; i < AgentAudit::kMaxPending + 3; ++i)
            audit.record("key", { { "keyCode", int(i) } }, 200, { { "ok", true } });
        audit.holdWriterForTest(false);
        audit.drain();
        audit.record("key", { { "keyCode", 36 } }, 200, { { "ok", true } });
        audit.drain();
    }
    std::ifstream in(file);
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), AgentAudit::kMaxPending + 1);
    EXPECT_FALSE(lines[AgentAudit::kMaxPending - 1].contains("droppedBefore"));
    EXPECT_EQ(lines.back()["droppedBefore"], 3);
    EXPECT_EQ(lines.back()["keyCode"], 36);
}

} // namespace
} // namespace kovra
