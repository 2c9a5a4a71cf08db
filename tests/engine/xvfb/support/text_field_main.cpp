// A window with one focused text field, for the caret reader's tests: it shows "hello caret" with
// the caret after the given number of characters (argv[1], default 5), read-only when argv[2] is
// "read-only" (typed keys then change nothing), its caret steady rather than blinking when argv[3]
// is "steady-caret" (a picture then changes only with what is typed), and runs until killed.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc > 3 && QString::fromLocal8Bit(argv[3]) == QStringLiteral("steady-caret"))
        QApplication::setCursorFlashTime(0);
    QLineEdit field;
    field.setText(QStringLiteral("hello caret"));
    field.setReadOnly(argc > 2 && QString::fromLocal8Bit(argv[2]) == QStringLiteral("read-only"));
    field.setGeometry(40, 60, 300, 30);
    field.show();
    field.activateWindow();
    field.setFocus();
    field.setCursorPosition(argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 5);
    // Without a window manager nothing activates the window: ask again once it is mapped.
    QTimer::singleShot(300, &field, [&field] {
        field.activateWindow();
        field.setFocus();
    });
    return app.exec();
}
