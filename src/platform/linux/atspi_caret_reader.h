// The text caret and the focused text field read over AT-SPI, the desktop's accessibility bus: the
// session bus names the bus, applications that expose their widgets answer on it, and the registry
// forwards their focus and caret events to listeners that registered for them. The pure pieces
// (roles, states, extents, ranges) are apart so recorded replies can be checked without a bus.
#pragma once

#include "platform/accessibility.h"
#include "platform/linux/atspi_bus.h"
#include "platform/text_caret.h"

#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace kovra::platform {

namespace atspi {
/// The role name the caret reads use ("AXTextField", "AXTextArea", "AXComboBox"; empty otherwise).
std::string roleName(uint32_t role, uint64_t states);
/// A text input: an entry, text, password or combo box role, or editable text.
bool isTextInput(uint32_t role, uint64_t states);
/// Extents as a rectangle; nothing for the all-zero answer of an offset with no character.
std::optional<CaptureRect> extentsBox(int32_t x, int32_t y, int32_t w, int32_t h);
/// (location, length) of the selection when there is one, else (caret, 0); nothing without a caret.
std::optional<std::pair<int64_t, int64_t>> selectionRange(
    int32_t caretOffset, std::optional<std::pair<int32_t, int32_t>> firstSelection);
/// The character offsets [start, end) of the text read around a caret: up to 8 before and 8 after,
/// within a text of `count` characters.
std::pair<int32_t, int32_t> aroundCaret(int32_t caretOffset, int32_t count);
} // namespace atspi

class AtspiCaretReader final : public QObject,
                               public CaretReader,
                               public Accessibility,
                               public std::enable_shared_from_this<AtspiCaretReader> {
    Q_OBJECT
public:
    /// Per-call time limit of the caret reads, in milliseconds.
    static constexpr int readTimeoutMs = 200;

    explicit AtspiCaretReader(const std::string& sessionBusAddress);
    ~AtspiCaretReader() override;

    std::string unavailableReason() const override;
    std::shared_ptr<AccessibleApplication> application(int32_t pid) override;
    int32_t focusedProcess() override;
    void setOnCaretMoved(std::function<void()> moved) override;
    /// Any thread: the focused, enabled, non-secret text field: its length, selection and the few
    /// characters around its caret (never its whole text).
    std::optional<FocusedField> readFocusedField() override;

    /// One method call on the accessibility bus (any thread).
    QDBusMessage call(const QString& bus, const QString& path, const QString& interface,
        const QString& method, const QList<QVariant>& args, int timeoutMs = readTimeoutMs) const;
    /// The process behind a bus name (0: unknown).
    int32_t processOf(const QString& bus) const;
    /// The focused element under an application's root, walked breadth-first within bounds.
    AxRead<std::pair<QString, QString>> findFocused(const QString& bus) const;

private Q_SLOTS:
    void onStateChanged(const QDBusMessage& message);
    void onCaretMoved(const QDBusMessage& message);

private:
    void noteMoved();

    std::unique_ptr<atspi::Bus> bus_;
    std::string reason_;
    mutable std::mutex lock_;
    QString focusedBus_;
    QString focusedPath_;
    int32_t focusedPid_ = 0;
    std::function<void()> moved_;
};

} // namespace kovra::platform
