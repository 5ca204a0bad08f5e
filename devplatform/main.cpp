// vxdevplatform: the local development platform of VXLive (see DevPlatform.h), and the commands
// that steer a running one through its control socket.
#include "DevPlatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSettings>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using devplatform::DevPlatform;
using devplatform::PlatformOptions;

namespace {

// A connected pair that carries signals into the event loop: the handler writes to [1] and a
// notifier in main watches [0].
int gSignalFd[2] = {-1, -1};

// A signal can interrupt any code, so the handler does nothing but write(), which is allowed
// there. Quitting is left to the event loop, and the write's result is ignored because a handler
// could do nothing with it.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(gSignalFd[1], &c, 1);
}

void usage()
{
    std::fputs(
        "usage:\n"
        "  vxdevplatform serve [--dir DIR] [--api-port N] [--room-port N] [--rtmp-port N]\n"
        "                      [--no-ingest] [--record] [--web-login-auto IDENTITY]\n"
        "                      [--settings-out FILE] [--set KEY=VALUE]...\n"
        "  vxdevplatform cohost start HOST_A HOST_B [--dir DIR]\n"
        "  vxdevplatform cohost stop HOST [--dir DIR]\n"
        "  vxdevplatform status [--dir DIR]\n"
        "  vxdevplatform sessions [--dir DIR]   (the session ids handed out)\n"
        "  vxdevplatform accounts\n"
        "DIR holds the platform's private CA, keys, uploads and control socket (default: the\n"
        "folder 'state' beside the program). HOST is a demo identity or user id.\n",
        stderr);
}

void printAccounts()
{
    std::printf("Demo accounts (identity / password):\n");
    for (const auto& a : devplatform::demoAccounts())
        std::printf("  %s / %s   (user %s, programme %s, %s)\n", qPrintable(a.identity),
                    qPrintable(a.password), qPrintable(a.userId), qPrintable(a.programId),
                    a.nickname.toUtf8().constData());
}

// Writes vxlive's settings file (owner only: it holds the application secret), complete before
// it appears under its name.
bool writeSettings(const QString& file, const QMap<QString, QString>& values)
{
    // The temporary file sits beside the target, so the final rename stays within one folder.
    const QString temp = file + QStringLiteral(".part");
    // A leftover from an interrupted run is removed, so the file below is created afresh.
    QFile::remove(temp);
    {
        // The file is created empty and its permissions narrowed before any value goes into it, so
        // the secret is not written to a file that others could already open.
        QFile f(temp);
        if (!f.open(QIODevice::WriteOnly) ||
            !f.setPermissions(QFile::ReadOwner | QFile::WriteOwner))
            return false;
    }
    {
        QSettings ini(temp, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            ini.setValue(it.key(), it.value());
        // sync() writes the values out now, so status() can report a failed write. The inner scope
        // then ends the QSettings object before the file is renamed.
        ini.sync();
        if (ini.status() != QSettings::NoError)
            return false;
    }
    // QFile::rename does not replace an existing file, so the old one has to go first.
    QFile::remove(file);
    return QFile::rename(temp, file);
}

// Sends one command line to the running platform and prints its answer. The result is the exit
// code of the program: 0 only when the answer begins with "ok ".
int control(const QString& folder, const QString& command)
{
    QLocalSocket socket;
    socket.connectToServer(QDir(folder).filePath(QStringLiteral("control.sock")));
    if (!socket.waitForConnected(3000)) {
        std::fprintf(stderr, "no platform runs with the folder %s (%s)\n", qPrintable(folder),
                     qPrintable(socket.errorString()));
        return 1;
    }
    socket.write(command.toUtf8() + '\n');
    socket.waitForBytesWritten(3000);
    QByteArray answer;
    // The answer may come in pieces, so reading goes on until a newline. The 5 seconds apply to
    // each wait, not to the whole answer.
    while (!answer.endsWith('\n') && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    answer += socket.readAll();
    std::fputs(answer.constData(), stdout);
    return answer.startsWith("ok ") ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    PlatformOptions options;
    options.folder = QDir(app.applicationDirPath()).filePath(QStringLiteral("state"));
    QString settingsOut;
    // Values given with --set. The text is cut at the first "=" only, so "a=b=c" sets key "a" to
    // "b=c", and a repeated key keeps the last value.
    QMap<QString, QString> extra;
    QStringList words;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // An option that lacks its value matches none of the branches that need one and falls
        // through to the "--" branch, which prints the usage and returns 2.
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--dir") && hasValue)
            options.folder = args[++i];
        else if (a == QLatin1String("--api-port") && hasValue)
            options.apiPort = quint16(args[++i].toUInt());
        else if (a == QLatin1String("--room-port") && hasValue)
            options.roomPort = quint16(args[++i].toUInt());
        else if (a == QLatin1String("--rtmp-port") && hasValue)
            options.rtmpPort = args[++i].toInt();
        else if (a == QLatin1String("--no-ingest"))
            options.startIngest = false;
        else if (a == QLatin1String("--record"))
            options.record = true;
        else if (a == QLatin1String("--web-login-auto") && hasValue)
            options.autoWebLogin = args[++i];
        else if (a == QLatin1String("--settings-out") && hasValue)
            settingsOut = args[++i];
        else if (a == QLatin1String("--set") && hasValue && args[i + 1].contains('='))
            extra.insert(args[i + 1].section('=', 0, 0), args[i + 1].section('=', 1)), ++i;
        else if (a.startsWith(QLatin1String("--"))) {
            usage();
            return 2;
        } else
            words << a;
    }

    // The whole word list is compared, so "accounts" followed by another word is not accepted and
    // ends at the usage text.
    if (words == QStringList{QStringLiteral("accounts")}) {
        printAccounts();
        return 0;
    }
    if (words == QStringList{QStringLiteral("status")} ||
        words == QStringList{QStringLiteral("sessions")})
        return control(options.folder, words[0]);
    // Only the presence of a second word is checked here; the rest goes to the platform as one
    // line, such as "cohost stop HOST".
    if (words.size() >= 2 && words[0] == QLatin1String("cohost"))
        return control(options.folder, words.join(' '));
    if (words != QStringList{QStringLiteral("serve")}) {
        usage();
        return 2;
    }

    // The pair must exist before the handlers are installed, or an early signal would write to
    // descriptor -1 and be lost.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalFd) != 0)
        return 1;
    QSocketNotifier notifier(gSignalFd[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGHUP, onSignal);

    // Built after app and the notifier and so destroyed before them. As a signal only makes
    // app.exec() return, this destructor runs on a normal stop too.
    DevPlatform platform(options);
    QString error;
    if (!platform.start(&error)) {
        std::fprintf(stderr, "vxdevplatform: %s\n", qPrintable(error));
        return 1;
    }
    if (!settingsOut.isEmpty()) {
        // The --set values go in last and replace the platform's own under the same key.
        QMap<QString, QString> values = platform.vxliveSettings();
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            values.insert(it.key(), it.value());
        if (!writeSettings(settingsOut, values)) {
            std::fprintf(stderr, "vxdevplatform: cannot write %s\n", qPrintable(settingsOut));
            return 1;
        }
    }
    std::printf("vxdevplatform ready: web API %s, room-message server 127.0.0.1:%u, ingest %s\n",
                qPrintable(platform.apiBaseUrl()), unsigned(platform.roomPort()),
                platform.ingestAppUrl().isEmpty() ? "none" : qPrintable(platform.ingestAppUrl()));
    // Into a pipe or file, stdout is buffered in blocks, so without the flush a waiting script
    // would not see the ready line while the platform runs. By then the settings file is already
    // in place.
    std::fflush(stdout);
    return app.exec();
}
