#include "skip_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kovra::test {
namespace {

class SkipLog : public testing::EmptyTestEventListener {
public:
    explicit SkipLog(std::string path) : path_(std::move(path)) { }

    void OnTestEnd(const testing::TestInfo& info) override
    {
        const testing::TestResult* result = info.result();
        if (!result || !result->Skipped())
            return;
        std::string reason;
        for (int k = 0; k < result->total_part_count(); ++k) {
            const testing::TestPartResult& part = result->GetTestPartResult(k);
            if (part.skipped() && part.message())
                reason += part.message();
        }
        for (char& c : reason)
            if (c == '\n' || c == '\t' || c == '\r')
                c = ' ';
        if (reason.empty())
            reason = "(no reason given)";
        const std::string line = std::string(info.test_suite_name()) + "." + info.name() + "\t" + reason + "\n";
        // One write of an O_APPEND file: lines of processes running side by side never interleave.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }

private:
    std::string path_;
};

} // namespace

void recordSkippedCases()
{
    const char* path = std::getenv("KOVRA_TEST_SKIP_LOG");
    if (!path || !*path)
        return;
    testing::UnitTest::GetInstance()->listeners().Append(new SkipLog(path));
}

} // namespace kovra::test
