// The document verbs over scripted programs: listing with duplicate names, saving in place and to
// a path with its checks and verification, the automation gate's one ask at a time, the failure
// table, the desktop's "not handled" answer, and no save into the person's switch folder.
#include "engine/agent/agent_docs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra {
namespace {

using nlohmann::json;
using Doc = platform::SimDocumentScripting::Document;
constexpr int32_t kPid = 300;

class AgentDocsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_shared<platform::SimDocumentScripting>();
        sim_->setDocuments(kPid, { Doc { "Notes.txt", true }, Doc { "Plan.txt", false } });
        make(sim_);
        std::filesystem::create_directories(folder());
    }
    void make(std::shared_ptr<platform::DocumentScripting> scripting)
    {
        AgentDocs::Services s;
        s.scripting = std::move(scripting);
        s.target = [](const json& a) -> std::optional<std::pair<int32_t, std::string>> {
            if (a.value("pid", 0) == kPid)
                return std::make_pair(kPid, std::string("org.example.notes"));
            return std::nullopt;
        };
        s.frontmostBundle = [] { return std::string("org.example.notes"); };
        s.background = [this](std::function<void()> job) { jobs_.push_back(std::move(job)); };
        s.protectedFolder = folder();
        docs_ = std::make_unique<AgentDocs>(std::move(s));
    }
    std::filesystem::path folder() const
    {
        return std::filesystem::path(dir_.path().toStdString()) / ".config/kovramymac";
    }
    std::string path(const std::string& name) const { return dir_.path().toStdString() + "/" + name; }

    QTemporaryDir dir_;
    std::shared_ptr<platform::SimDocumentScripting> sim_;
    std::unique_ptr<AgentDocs> docs_;
    std::vector<std::function<void()>> jobs_;
};

TEST_F(AgentDocsTest, ListsDocumentsAndMarksSharedNames)
{
    auto r = docs_->docList({ { "pid", kPid } });
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["documents"],
        json::parse(R"([{"name":"Notes.txt","modified":true},{"name":"Plan.txt","modified":false}])"));
    sim_->setDocuments(kPid, { Doc { "A", true }, Doc { "A", false }, Doc { "B", std::nullopt } });
    EXPECT_EQ(docs_->docList({ { "pid", kPid } }).json["documents"],
        json::parse(R"([{"name":"A","duplicateName":true},{"name":"A","duplicateName":true},{"name":"B"}])"));
    EXPECT_EQ(docs_->docSave({ { "pid", kPid }, { "document", "A" } }).status, 409);
    sim_->setDocuments(kPid, {});
    EXPECT_EQ(docs_->docList({ { "pid", kPid } }).json["documents"], json::array());
    EXPECT_EQ(docs_->docSave({ { "pid", kPid } }).status, 404);
    EXPECT_EQ(docs_->docList({ { "pid", 1 } }).status, 404);
}

TEST_F(AgentDocsTest, SavesInPlaceOrToAPathAndSaysWhatItProved)
{
    auto inPlace = docs_->docSave({ { "pid", kPid } });
    ASSERT_EQ(inPlace.status, 200);
    EXPECT_EQ(inPlace.json["document"], "Notes.txt");
    EXPECT_TRUE(inPlace.json["modifiedBefore"].get<bool>());
    EXPECT_TRUE(inPlace.json["verified"].get<bool>());
    auto clean = docs_->docSave({ { "pid", kPid }, { "document", "Plan.txt" } });
    EXPECT_TRUE(clean.json["alreadySaved"].get<bool>());
    EXPECT_FALSE(clean.json["verified"].get<bool>());

    EXPECT_EQ(
        docs_->docSave({ { "pid", kPid }, { "path", "Notes.txt" } }).json["reason"], "path must be absolute");
    std::ofstream(path("taken.txt")) << "x";
    auto exists = docs_->docSave({ { "pid", kPid }, { "path", path("taken.txt") } });
    EXPECT_EQ(exists.status, 409);
    EXPECT_TRUE(exists.json["exists"].get<bool>());
    auto replaced = docs_->docSave({ { "pid", kPid }, { "path", path("taken.txt") }, { "replace", true } });
    ASSERT_EQ(replaced.status, 200) << replaced.json.dump();
    EXPECT_EQ(replaced.json["document"], "taken.txt");
    EXPECT_TRUE(replaced.json["fileWritten"].get<bool>());
}

TEST_F(AgentDocsTest, NeverSavesIntoThePersonsSwitchFolder)
{
    const auto before = sim_->events().size();
    auto direct = docs_->docSave(
        { { "pid", kPid }, { "path", (folder() / "agent-verbs.json").string() }, { "replace", true } });
    EXPECT_EQ(direct.status, 403);
    std::filesystem::create_symlink(folder(), path("innocent"));
    auto viaLink = docs_->docSave({ { "pid", kPid }, { "path", path("innocent") + "/agent-verbs.token" } });
    EXPECT_EQ(viaLink.status, 403);
    auto dotted
        = docs_->docSave({ { "pid", kPid }, { "path", path("x") + "/../.config/kovramymac/a.json" } });
    EXPECT_EQ(dotted.status, 403);
    for (size_t i = before; i < sim_->events().size(); ++i)
        EXPECT_EQ(sim_->events()[i].rfind("save", 0), std::string::npos) << sim_->events()[i];
}

TEST_F(AgentDocsTest, TheAutomationGateAsksOnceAtATime)
{
    sim_->setPermission(kPid, -1744, 0);
    EXPECT_EQ(docs_->docList({ { "pid", kPid } }).json["automation"], "not-asked");
    auto asking = docs_->docList({ { "pid", kPid }, { "ask", true } });
    EXPECT_EQ(asking.status, 202);
    EXPECT_EQ(asking.json["automation"], "asking");
    EXPECT_EQ(docs_->docList({ { "pid", kPid }, { "ask", true } }).status, 202);
    EXPECT_EQ(jobs_.size(), 1u); // one dialog, however often it is asked
    jobs_.front()();
    EXPECT_EQ(docs_->docList({ { "pid", kPid } }).status, 200);
    sim_->setPermission(kPid, -1743);
    EXPECT_EQ(docs_->docList({ { "pid", kPid } }).json["automation"], "denied");
}

TEST_F(AgentDocsTest, FailuresTellTheAgentWhatToDoNext)
{
    const std::vector<std::pair<int, int>> table { { -1713, 409 }, { -1712, 504 }, { -1708, 409 },
        { -600, 404 }, { -10000, 409 } };
    for (const auto& [error, status] : table) {
        sim_->setDocuments(kPid, { Doc { "Notes.txt", true, error } });
        const auto r = docs_->docSave({ { "pid", kPid } });
        EXPECT_EQ(r.status, status) << error;
        EXPECT_EQ(r.json["aeError"], error);
        EXPECT_TRUE(r.json.contains("frontmostBefore"));
        if (error == -10000) {
            EXPECT_EQ(r.json["reason"], "save failed: the scripting interface answered error -10000");
        }
    }
    make(platform::desktopDocumentScripting());
    auto desktop = docs_->docList({ { "pid", kPid } });
    EXPECT_EQ(desktop.status, 409);
    EXPECT_EQ(desktop.json["reason"],
        "list failed: org.example.notes does not accept list through its scripting "
        "interface; use kovra_menu or the window's own controls");
}

} // namespace
} // namespace kovra
