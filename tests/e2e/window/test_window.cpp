// kovra-test-window: an ordinary X client for the window-teleport tests. A titled window with a
// button and a moving pattern, an optional minimum size, a dialog transient for it on request,
// and a record of the input it receives (Qt reads pointer and keys through XInput 2 here), one
// line per event on standard output:
//   ready <window id> <pid>        once shown
//   press <x> <y> <button> <clicks> / release <x> <y> <button> / move <x> <y> (while a button is held)
//   wheel <dx> <dy> / key <X keycode> <text> / clicked / dialog <window id> / size <w> <h>
//   line <text>                    (with --editor: the typed line, at each Return)
// Positions are window-relative. Commands on standard input: "dialog", "close-dialog",
// "title <text>", "quit".
// Options: --title T, --size WxH, --min WxH, --class C (its WM_CLASS), --no-pattern, --no-pid
// (the window names no _NET_WM_PID, as Tk and many older X programs do), --editor (a text line
// under the button shows what was typed, as a small editor would, and keeps the lines of earlier
// Returns above it).
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

void say(const QString& line)
{
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

int buttonNumber(Qt::MouseButton b)
{
    return b == Qt::LeftButton ? 1 : b == Qt::MiddleButton ? 2 : b == Qt::RightButton ? 3 : 0;
}

class Pattern : public QWidget {
public:
    explicit Pattern(bool moving)
    {
        setMinimumSize(40, 40);
        if (moving) {
            auto* timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this] {
                ++frame_;
                update();
            });
            timer->start(33);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // A green field with a red bar sweeping across: easy to find in a decoded picture.
        p.fillRect(rect(), QColor(0, 160, 0));
        const int x = width() > 20 ? (frame_ * 4) % (width() - 20) : 0;
        p.fillRect(x, 0, 20, height(), QColor(220, 0, 0));
    }

private:
    int frame_ = 0;
};

class Window : public QWidget {
public:
    explicit Window(bool pattern, bool editor)
    {
        auto* layout = new QVBoxLayout(this);
        auto* button = new QPushButton("Press me", this);
        button->setFocusPolicy(Qt::NoFocus);
        connect(button, &QPushButton::clicked, [this] {
            say("clicked");
            if (text_)
                text_->setText(text_->text() + "\n[Press me was clicked]");
        });
        layout->addWidget(button);
        if (editor) {
            text_ = new QLabel(this);
            text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            text_->setStyleSheet(
                "QLabel { background: white; color: black; font-size: 16px; padding: 6px; }");
            text_->setMinimumHeight(90);
            layout->addWidget(text_);
        }
        layout->addWidget(new Pattern(pattern), 1);
        setFocusPolicy(Qt::StrongFocus);
    }

    void openDialog()
    {
        if (dialog_)
            return;
        dialog_ = new QDialog(this);
        dialog_->setWindowTitle(windowTitle() + " — dialog");
        dialog_->resize(320, 200);
        dialog_->show();
        QTimer::singleShot(200, this, [this] {
            if (dialog_)
                say("dialog " + QString::number(dialog_->winId()));
        });
    }
    void closeDialog()
    {
        if (dialog_) {
            dialog_->close();
            dialog_->deleteLater();
            dialog_ = nullptr;
        }
    }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        const int clicks = e->type() == QEvent::MouseButtonDblClick ? 2 : 1;
        say(QString("press %1 %2 %3 %4")
                .arg(int(e->position().x()))
                .arg(int(e->position().y()))
                .arg(buttonNumber(e->button()))
                .arg(clicks));
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        say(QString("release %1 %2 %3")
                .arg(int(e->position().x()))
                .arg(int(e->position().y()))
                .arg(buttonNumber(e->button())));
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        say(QString("move %1 %2").arg(int(e->position().x())).arg(int(e->position().y())));
    }
    void wheelEvent(QWheelEvent* e) override
    {
        say(QString("wheel %1 %2").arg(e->angleDelta().x()).arg(e->angleDelta().y()));
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        say(QString("key %1 %2")
                .arg(e->nativeScanCode())
                .arg(e->text().isEmpty() ? QString("-") : e->text()));
        if (!text_)
            return;
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            say("line " + line_);
            text_->setText(text_->text() + "\n");
            line_.clear();
        } else if (!e->text().isEmpty() && e->text().at(0).isPrint()) {
            line_ += e->text();
            text_->setText(text_->text() + e->text());
        }
    }
    void resizeEvent(QResizeEvent*) override { say(QString("size %1 %2").arg(width()).arg(height())); }

private:
    QDialog* dialog_ = nullptr;
    QLabel* text_ = nullptr;
    QString line_;
};

bool parseSize(const QString& text, QSize& size)
{
    const auto parts = text.split('x');
    if (parts.size() != 2)
        return false;
    size = QSize(parts[0].toInt(), parts[1].toInt());
    return size.width() > 0 && size.height() > 0;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QString title = "Kovra test window";
    QSize size(480, 360);
    QSize minimum;
    bool pattern = true;
    bool namesPid = true;
    bool editor = false;
    QByteArray windowClass;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--title" && i + 1 < args.size())
            title = args[++i];
        else if (args[i] == "--size" && i + 1 < args.size())
            parseSize(args[++i], size);
        else if (args[i] == "--min" && i + 1 < args.size())
            parseSize(args[++i], minimum);
        else if (args[i] == "--no-pattern")
            pattern = false;
        else if (args[i] == "--no-pid")
            namesPid = false;
        else if (args[i] == "--editor")
            editor = true;
        else if (args[i] == "--class" && i + 1 < args.size())
            windowClass = args[++i].toUtf8();
    }
    Window window(pattern, editor);
    window.setWindowTitle(title);
    if (minimum.isValid())
        window.setMinimumSize(minimum);
    window.resize(size);
    if (!windowClass.isEmpty()) {
        // WM_CLASS "instance\0class\0", both the given name, set before the window maps.
        auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
        if (xcb_connection_t* c = x11 ? x11->connection() : nullptr) {
            const QByteArray value = windowClass + '\0' + windowClass + '\0';
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window.winId()), XCB_ATOM_WM_CLASS,
                XCB_ATOM_STRING, 8, uint32_t(value.size()), value.constData());
            xcb_flush(c);
        }
    }
    window.show();
    if (!namesPid) {
        // Qt names the pid when it makes the window: taken off again before the window is announced.
        auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        if (c) {
            const char name[] = "_NET_WM_PID";
            auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
            if (reply) {
                xcb_delete_property(c, xcb_window_t(window.winId()), reply->atom);
                free(reply);
            }
            xcb_flush(c);
        }
    }
    QTimer::singleShot(300, &window, [&] { say(QString("ready %1 %2").arg(window.winId()).arg(getpid())); });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        for (const auto& line : QString::fromUtf8(buffer, int(n)).split('\n', Qt::SkipEmptyParts)) {
            if (line.trimmed() == "dialog")
                window.openDialog();
            else if (line.trimmed() == "close-dialog")
                window.closeDialog();
            else if (line.startsWith("title "))
                window.setWindowTitle(line.mid(6).trimmed());
            else if (line.trimmed() == "quit")
                app.quit();
        }
    });
    return app.exec();
}
