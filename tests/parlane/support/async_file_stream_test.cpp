#include "support/async_wait.h"
#include "parlane/support/async_file_stream.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>

using namespace parlane;

namespace {
AsyncFileStreamError::Kind openError(const QUrl& url, int* errorNumber = nullptr)
{
    try {
        AsyncFileStream<ReadMode>::open(url);
    } catch (const AsyncFileStreamError& error) {
        if (errorNumber)
            *errorNumber = error.errorNumber();
        return error.kind();
    }
    ADD_FAILURE() << "open did not fail";
    return AsyncFileStreamError::Kind::closed;
}
} // namespace

TEST(AsyncFileStreamTest, OpenFailures)
{
    QTemporaryDir dir;
    EXPECT_EQ(openError(QUrl("https://example.invalid/file")), AsyncFileStreamError::Kind::notFileURL);
    int errorNumber = 0;
    EXPECT_EQ(openError(QUrl::fromLocalFile(dir.filePath("missing")), &errorNumber),
        AsyncFileStreamError::Kind::openFailed);
    EXPECT_EQ(errorNumber, ENOENT);
}

TEST(AsyncFileStreamTest, WritesTruncateAndChunksReadBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("data.bin");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(20000, 'x'));
    }
    QByteArray content(10000, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);

    auto writer = AsyncFileStream<WriteMode>::open(QUrl::fromLocalFile(path));
    test::waitFor(writer.write(content.left(3000)));
    test::waitFor(writer.write(content.mid(3000)));
    writer.close();
    writer.close();
    EXPECT_THROW(test::waitFor(writer.write("late")), AsyncFileStreamError);

    auto reader = AsyncFileStream<ReadMode>::open(QUrl::fromLocalFile(path));
    auto chunks = reader.chunks(4096);
    std::vector<qsizetype> sizes;
    QByteArray readBack;
    for (int i = 0; i < 10; ++i) {
        auto chunk = test::waitFor(chunks.next());
        if (!chunk)
            break;
        sizes.push_back(chunk->size());
        readBack += *chunk;
    }
    EXPECT_EQ(sizes, std::vector<qsizetype>({ 4096, 4096, 1808 }));
    EXPECT_EQ(readBack, content);
    EXPECT_TRUE(reader.isClosed());
    try {
        test::waitFor(reader.read(10));
        FAIL() << "read on a closed stream";
    } catch (const AsyncFileStreamError& error) {
        EXPECT_EQ(error.kind(), AsyncFileStreamError::Kind::closed);
    }
}
