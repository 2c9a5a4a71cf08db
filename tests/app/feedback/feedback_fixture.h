// The cloud stand-in over TLS with the feedback keys set, and pictures to send.
#pragma once

#include "app/feedback/feedback_client.h"
#include "app/shell/diag_log.h"
#include "host/cloud_fixture.h"
#include "support/async_wait.h"

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace kovra::test {

inline constexpr const char* kIngestKey = "0123456789abcdef0123456789abcdef01234567";

class FeedbackTest : public ::testing::Test {
protected:
    FeedbackTest()
    {
        feedback::Feedback::appKey() = "kovra-desktop";
        feedback::Feedback::ingestKey() = kIngestKey;
        feedback::Feedback::retryWait() = std::chrono::milliseconds(10);
        feedback::Feedback::version() = "1.4.0";
        feedback::Feedback::build() = "dev";
        cloud.server->feedbackIngestKey = kIngestKey;
    }
    ~FeedbackTest() override
    {
        feedback::Feedback::appKey().clear();
        feedback::Feedback::ingestKey().clear();
        feedback::Feedback::retryWait() = std::chrono::milliseconds(700);
    }

    static QByteArray encoded(const QImage& image, const char* format, int quality = 90)
    {
        QByteArray bytes;
        QBuffer out(&bytes);
        out.open(QIODevice::WriteOnly);
        image.save(&out, format, quality);
        return bytes;
    }
    /// A picture of smooth bands (small as JPEG).
    static QImage bands(int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 128));
        return image;
    }
    /// Noise: no JPEG of it is small.
    static QImage noise(int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        QRandomGenerator random(7);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, random.generate() | 0xff000000u);
        return image;
    }
    static QSize sizeOf(const QByteArray& bytes)
    {
        QImage image;
        image.loadFromData(bytes);
        return image.size();
    }
    /// No log line holds the ingest key or `address`.
    static void expectNoSecretsLogged(const std::string& address)
    {
        for (const auto& line : DiagLog::shared().lines()) {
            EXPECT_EQ(line.find(kIngestKey), std::string::npos) << line;
            if (!address.empty()) {
                EXPECT_EQ(line.find(address), std::string::npos) << line;
            }
        }
    }

    CloudFixture cloud;
};

} // namespace kovra::test
