#include "platform/startup_pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Resident kB of this program's own code (its executable mapping), from /proc/self/smaps.
double ownCodeResidentKb()
{
    std::ifstream maps("/proc/self/smaps");
    std::ifstream self("/proc/self/cmdline");
    std::string program;
    std::getline(self, program, '\0');
    program = program.substr(program.rfind('/') + 1);
    std::string line;
    bool inCode = false;
    double kb = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (range.find('-') != std::string::npos && perms.size() == 4) {
            inCode = perms == "r-xp" && line.size() > program.size()
                && line.compare(line.size() - program.size(), program.size(), program) == 0;
        } else if (inCode && line.rfind("Rss:", 0) == 0) {
            kb += std::stod(line.substr(4));
        }
    }
    return kb;
}

struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const = 0;
};
struct Square : Shape {
    int sides() const override { return 4; }
};

// Written after loading: a dropped page of it would read back as the file has it (empty).
std::vector<std::string> written;

TEST(StartupPages, CodeLetGoMapsBackAndWrittenDataStays)
{
    written = { "kept", std::string(5000, 'x') };
    const std::unique_ptr<Shape> shape = std::make_unique<Square>();
    const double before = ownCodeResidentKb();
    ASSERT_GT(before, 0);

    EXPECT_GT(kovra::platform::releaseStartupPages(), 0u);

    // The code that runs now maps back; the rest of this program's code stays out.
    EXPECT_LT(ownCodeResidentKb(), before);
    EXPECT_EQ(shape->sides(), 4); // through the relocated vtable
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "kept");
    EXPECT_EQ(written[1].size(), 5000u);
    std::ostringstream formatted; // library code and its tables, mapped back on use
    formatted << 1.5 << ' ' << std::string("text");
    EXPECT_EQ(formatted.str(), "1.5 text");
}

} // namespace
