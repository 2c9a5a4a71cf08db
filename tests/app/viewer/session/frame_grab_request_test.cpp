// The frame-grab request any process may drop: the grab goes only to a private folder of this
// account, never through a planted link, and the picture file is owner-only.
#include "app/viewer/picture/frame_grab_request.h"
#include "platform/pixel_buffer.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace kovra {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p)
{
    struct stat info { };
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
}

void touch(const fs::path& p)
{
    std::ofstream(p) << "";
}

TEST(FrameGrabRequest, FileNameKeepsLettersAndDigitsOnly)
{
    EXPECT_EQ(FrameGrabRequest::fileName("Ann's Mac mini", 1800000000), "Ann-s-Mac-mini-1800000000.png");
    EXPECT_EQ(FrameGrabRequest::fileName("../../x", 5), "-x-5.png");
}

TEST(FrameGrabRequest, TakesAPlainRequestIntoAPrivateFolder)
{
    QTemporaryDir dir;
    const fs::path support = dir.path().toStdString();
    EXPECT_FALSE(FrameGrabRequest::take(support, "Studio", 7).requested);

    touch(support / "frame-grab.request");
    fs::permissions(support, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto taken = FrameGrabRequest::take(support, "Studio", 7);
    ASSERT_TRUE(taken.requested);
    EXPECT_EQ(taken.target, support / "frame-grabs" / "Studio-7.png") << taken.refusal;
    EXPECT_FALSE(fs::exists(support / "frame-grab.request")) << "one request, one grab";
    EXPECT_EQ(modeOf(support), 0700u);
    EXPECT_EQ(modeOf(support / "frame-grabs"), 0700u);

    auto picture = platform::PixelBuffer::create(4, 2, platform::PixelFormat::Bgra);
    ASSERT_TRUE(picture);
    std::string line;
    ASSERT_TRUE(FrameGrabRequest::writePng(*picture, taken.target, line)) << line;
    EXPECT_EQ(line, "tarnwell: frame grab wrote Studio-7.png 4x2 pixel format BGRA");
    EXPECT_EQ(modeOf(taken.target), 0600u);
}

TEST(FrameGrabRequest, RefusesPlantedLinks)
{
    QTemporaryDir dir, elsewhere;
    const fs::path support = fs::path(dir.path().toStdString()) / "support";
    const fs::path outside = elsewhere.path().toStdString();
    fs::create_directory(support);
    fs::permissions(support, fs::perms::owner_all);

    // A request that is a link is removed and refused.
    touch(outside / "target");
    fs::create_symlink(outside / "target", support / "frame-grab.request");
    auto taken = FrameGrabRequest::take(support, "Studio", 1);
    EXPECT_TRUE(taken.requested);
    EXPECT_TRUE(taken.target.empty());
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(support / "frame-grab.request")));
    EXPECT_TRUE(fs::exists(outside / "target")) << "the link's target is left alone";

    // A grabs folder that is a link is refused.
    fs::create_symlink(outside, support / "frame-grabs");
    touch(support / "frame-grab.request");
    taken = FrameGrabRequest::take(support, "Studio", 2);
    EXPECT_TRUE(taken.target.empty());

    // A support folder that is a link is refused, and nothing is removed through it.
    const fs::path linkedSupport = fs::path(dir.path().toStdString()) / "linked";
    fs::create_symlink(outside, linkedSupport);
    touch(outside / "frame-grab.request");
    taken = FrameGrabRequest::take(linkedSupport, "Studio", 3);
    EXPECT_TRUE(taken.target.empty());
    EXPECT_TRUE(fs::exists(outside / "frame-grab.request"));

    // The picture never goes through a planted file or link.
    fs::remove(support / "frame-grabs");
    fs::create_directory(support / "frame-grabs");
    const auto planted = support / "frame-grabs" / "Studio-4.png";
    fs::create_symlink(outside / "stolen.png", planted);
    auto picture = platform::PixelBuffer::create(2, 2, platform::PixelFormat::Bgra);
    std::string line;
    EXPECT_FALSE(FrameGrabRequest::writePng(*picture, planted, line));
    EXPECT_EQ(line.rfind("tarnwell: frame grab FAILED (", 0), 0u) << line;
    EXPECT_FALSE(fs::exists(outside / "stolen.png"));
}

} // namespace
} // namespace kovra
