// Shows the crash message of a crashed vxlive (the one argument) in a message box and exits.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString text = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    // Without a real screen nobody could dismiss the box.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return 0;
    QMessageBox::critical(nullptr, QString(), text, QMessageBox::Ok);
    return 0;
}
