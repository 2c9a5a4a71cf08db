// The system pasteboard over the Qt clipboard (the X11 CLIPBOARD selection). Qt's clipboard
// lives on the main thread, so calls from other threads hop there synchronously. The change
// counter grows on Qt's change signal for the CLIPBOARD selection (another client took it)
// and on our own writes, counted once.

#include "platform/main_thread_call.h"
#include "platform/pasteboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <atomic>
#include <future>
#include <type_traits>
#include <utility>

namespace kovra::platform {
namespace {

class QtPasteboard final : public Pasteboard {
public:
    QtPasteboard()
    {
        if (auto* clipboard = board()) {
            QObject::connect(clipboard, &QClipboard::changed, &m_context, [this](QClipboard::Mode mode) {
                if (mode == QClipboard::Clipboard && !m_writing) {
                    ++m_count;
                }
            });
        }
    }

    std::int64_t changeCount() override { return m_count.load(); }

    std::vector<std::string> types() override
    {
        return callOnMainThread([] {
            std::vector<std::string> out;
            const QMimeData* mime = board() ? board()->mimeData(QClipboard::Clipboard) : nullptr;
            if (!mime) {
                return out;
            }
            for (const QString& format : mime->formats()) {
                out.push_back(format.toStdString());
            }
            return out;
        });
    }

    std::optional<std::string> data(std::string_view type) override
    {
        const QString format = QString::fromUtf8(type.data(), qsizetype(type.size()));
        return callOnMainThread([&]() -> std::optional<std::string> {
            const QMimeData* mime = board() ? board()->mimeData(QClipboard::Clipboard) : nullptr;
            if (!mime) {
                return std::nullopt;
            }
            if (format == QLatin1String("text/plain")) {
                if (!mime->hasText()) {
                    return std::nullopt;
                }
                return mime->text().toStdString();
            }
            if (!mime->hasFormat(format)) {
                return std::nullopt;
            }
            const QByteArray bytes = mime->data(format);
            return std::string(bytes.constData(), size_t(bytes.size()));
        });
    }

    void write(const std::vector<PasteboardItem>& items) override
    {
        callOnMainThread([&] {
            auto* mime = new QMimeData;
            for (const auto& item : items) {
                if (item.type == plainTextType) {
                    mime->setText(QString::fromStdString(item.data));
                } else {
                    mime->setData(QString::fromStdString(item.type),
                        QByteArray(item.data.data(), qsizetype(item.data.size())));
                }
            }
            m_writing = true;
            if (board()) {
                board()->setMimeData(mime, QClipboard::Clipboard);
            } else {
                delete mime;
            }
            m_writing = false;
            ++m_count;
        });
    }

private:
    static QClipboard* board()
    {
        return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                            : nullptr;
    }

    QObject m_context;
    std::atomic<std::int64_t> m_count { 0 };
    bool m_writing = false;
};

} // namespace

std::shared_ptr<Pasteboard> systemPasteboard()
{
    static const std::shared_ptr<Pasteboard> board
        = callOnMainThread([] { return std::shared_ptr<Pasteboard>(std::make_shared<QtPasteboard>()); });
    return board;
}

} // namespace kovra::platform
