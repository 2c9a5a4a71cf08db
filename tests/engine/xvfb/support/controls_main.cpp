// A window of ordinary controls for the element verbs' tests over the accessibility bus: a button
// "Write File", a text field "Name", a slider "Volume" (0-100), a line that counts the button's
// presses and the menu File > "Export…". Each
// handler writes what it did into the folder given as argv[1] ("pressed" with the number of
// presses, "name" with the field's text, "volume" with the slider's value, "exported"), so a test
// sees that the program itself ran it. Runs until killed.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace {
QString g_folder;

void note(const QString& name, const QByteArray& bytes)
{
    QFile file(g_folder + QLatin1Char('/') + name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    g_folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Controls"));
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    auto* button = new QPushButton(QStringLiteral("Write File"));
    auto* status = new QLabel(QStringLiteral("Not pressed yet"));
    int presses = 0;
    QObject::connect(button, &QPushButton::clicked, status, [status, &presses] {
        note(QStringLiteral("pressed"), QByteArray::number(++presses));
        status->setText(QStringLiteral("Pressed %1 time(s)").arg(presses));
    });
    auto* name = new QLineEdit;
    name->setAccessibleName(QStringLiteral("Name"));
    QObject::connect(name, &QLineEdit::textChanged,
        [](const QString& text) { note(QStringLiteral("name"), text.toUtf8()); });
    auto* volume = new QSlider(Qt::Horizontal);
    volume->setAccessibleName(QStringLiteral("Volume"));
    volume->setRange(0, 100);
    QObject::connect(volume, &QSlider::valueChanged,
        [](int value) { note(QStringLiteral("volume"), QByteArray::number(value)); });
    layout->addWidget(button);
    layout->addWidget(name);
    layout->addWidget(volume);
    layout->addWidget(status);
    window.setCentralWidget(body);
    QMenu* file = window.menuBar()->addMenu(QStringLiteral("&File"));
    QObject::connect(file->addAction(QStringLiteral("Export\u2026")), &QAction::triggered,
        [] { note(QStringLiteral("exported"), "1"); });
    window.setGeometry(20, 20, 320, 200);
    window.show();
    return app.exec();
}
