// The viewers paired with this computer through the account, as the pairing service lists them,
// each with a "Revoke" button; for the host-mode card while account pairing is on. It keeps no
// list of its own: every showing and every revocation lists again. A listing that fails says so
// and is never shown as "none".
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kovra::ui {

struct PairedViewer {
    std::string viewerId;
    std::string name;
    std::optional<double> createdAt;
    bool operator==(const PairedViewer&) const = default;
};

/// The listing reply {"viewers":[{"viewerId","name"[,"createdAt"]}]}: the viewers in order, or why
/// it does not decode (one bad record fails the whole reply).
std::variant<std::vector<PairedViewer>, std::string> decodePairedViewers(const QByteArray& body);
/// What a failed listing means to the person and what to do: `status` the reply's HTTP status (below
/// zero: no reply), `unreadable` a reply that did not decode.
std::string pairedViewersTrouble(int status, bool unreadable);
/// The text shown instead of rows: checking, could-not-check (with the reason) or none yet; no text
/// while there are rows to show.
std::optional<QString> pairedViewersText(bool loading, const std::optional<std::string>& failed, bool empty);

class AccountPairedViewersList : public QWidget {
    Q_OBJECT
public:
    using TokenReader = std::function<std::optional<std::string>()>;
    /// `accountToken` reads the signed-in account's token (the session's copy by default).
    explicit AccountPairedViewersList(QWidget* parent = nullptr, TokenReader accountToken = {});

    /// Lists the viewers again (also run each time the view is shown).
    void load();
    /// Cuts one viewer off: its row goes at once, the service is told, then the list is read again.
    /// Nothing happens without a signed-in account.
    void revoke(const PairedViewer& viewer);

    const std::vector<PairedViewer>& viewers() const { return viewers_; }
    bool loading() const { return loading_; }
    const std::optional<std::string>& failed() const { return failed_; }
    /// The text shown now ("" while rows show).
    QString statusText() const;
    /// The "Revoke" button of a row (none when the row is not shown).
    QPushButton* revokeButton(const std::string& viewerId) const;

signals:
    /// After every change of what the view shows.
    void stateChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();

    TokenReader accountToken_;
    std::vector<PairedViewer> viewers_;
    bool loading_ = true;
    std::optional<std::string> failed_;
    QVBoxLayout* layout_ = nullptr;
    QLabel* status_ = nullptr;
    std::vector<QPointer<QWidget>> rows_;
};

} // namespace kovra::ui
