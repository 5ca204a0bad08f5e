/*
 * Finds the web-login helper on disk and runs it as a child process, while a nested event loop
 * keeps the disabled calling window painted.
 */
#include "VXGateRunner.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

namespace VXGateRunner {

namespace {
const QString kProgram = QStringLiteral("VXGate");
}

QString programPath(const QString& appDir)
{
    // QDir treats an empty path as the working directory, so the appDir test below keeps a program
    // lying there from being picked.
    const QFileInfo beside(QDir(appDir).filePath(kProgram));
    if (!appDir.isEmpty() && beside.isFile() && beside.isExecutable())
        return beside.absoluteFilePath();
    const QString onPath = QStandardPaths::findExecutable(kProgram);
    return onPath.isEmpty() ? kProgram : onPath;
}

void runToEnd(const QString& program, QWidget* window)
{
    QProcess gate;
    gate.setProgram(program);
    gate.setProcessChannelMode(QProcess::ForwardedChannels);
    QEventLoop loop;
    QObject::connect(&gate, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                     &QEventLoop::quit);
    if (window)
        window->setEnabled(false);
    // A child that ends during waitForStarted calls quit() before the loop runs, and that quit is
    // lost; the state test then skips an exec() that would never return.
    gate.start();
    // The exit code and a failure to start are not examined: the hand-off block tells.
    if (gate.waitForStarted(-1) && gate.state() == QProcess::Running)
        loop.exec();
    if (window)
        window->setEnabled(true);
}

} // namespace VXGateRunner
