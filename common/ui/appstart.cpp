#include "version.h"
#include "appstart.h"
#include "qtprompt.h"

#include <QApplication>
#include <QGuiApplication>
#include <QCommandLineParser>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QSocketNotifier>
#include <QWidget>
#include <QTranslator>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace att::ui {

namespace {

const QCommandLineOption &dbOption()
{
    static const QCommandLineOption db(QStringLiteral("db"), QStringLiteral("資料庫位置（sqlite:/路徑 或 postgresql://使用者@主機/資料庫）"),
                                       QStringLiteral("URL"));
    return db;
}

void describe(QCommandLineParser &p, const QString &name, const QString &description)
{
    nameProgram(name);
    p.setApplicationDescription(description);
    p.addHelpOption();
    p.addVersionOption();
    p.addOption(dbOption());
}

} // namespace

void nameProgram(const QString &name)
{
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(QStringLiteral(ATTENDANCE_VERSION));
    // Settings beside the suite's other files: ~/.config/attendance/NAME.conf.
    QCoreApplication::setOrganizationName(QStringLiteral("attendance"));
}

void restoreWindowState(QWidget *w)
{
    const QVariant g = QSettings().value(QStringLiteral("window/geometry"));
    if (g.isValid()) w->restoreGeometry(g.toByteArray());
}

void saveWindowState(const QWidget *w)
{
    QSettings().setValue(QStringLiteral("window/geometry"), w->saveGeometry());
}

namespace {

// The toolkit's own options (it takes them off the command line itself), and
// those of them that take a value.
bool isToolkitOption(const QByteArray &a, bool *takesValue)
{
    static const QList<QByteArray> withValue = {
        "-platform",        "-platformpluginpath", "-platformtheme", "-plugin", "-display",       "-geometry", "-style", "-stylesheet", "-session", "-title",
        "-qwindowgeometry", "-qwindowtitle",       "-qwindowicon",   "-name",   "-qmljsdebugger", "-font",     "-bg",    "-fg",         "-btn"};
    static const QList<QByteArray> alone = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync", "-visual", "-ncols", "-cmap"};
    const QByteArray key = a.startsWith("--") ? a.mid(1) : a;
    const QByteArray bare = key.left(key.indexOf('=') < 0 ? key.size() : key.indexOf('='));
    *takesValue = withValue.contains(bare) && !key.contains('=');
    return withValue.contains(bare) || alone.contains(bare);
}

// The first argument neither program nor toolkit knows; empty when none.
QString unknownArgument(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--") return {};
        if (a == "--db" || a == "-db") {
            ++i;
            continue;
        }
        if (a.startsWith("--db=")) continue;
        bool takesValue = false;
        if (isToolkitOption(a, &takesValue)) {
            if (takesValue) ++i;
            continue;
        }
        return QString::fromLocal8Bit(a);
    }
    return {};
}

} // namespace

int answerWithoutDisplay(int argc, char **argv, const QString &name, const QString &description)
{
    bool info = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--") break;
        info = info || a == "-h" || a == "--help" || a == "-v" || a == "--version" || a == "--help-all";
    }
    if (!info) {
        // A mistyped command line is a usage error, told before any window
        // (or display) is needed.
        const QString unknown = unknownArgument(argc, argv);
        if (unknown.isEmpty()) {
            // Without a display the toolkit would abort: one line instead.
            bool platformGiven = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
            for (int i = 1; i < argc; ++i)
                platformGiven = platformGiven || qstrcmp(argv[i], "-platform") == 0;
            if (!platformGiven && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
                std::fprintf(
                    stderr, "%s: %s\n", qPrintable(name),
                    qPrintable(QStringLiteral("沒有可用的圖形顯示（DISPLAY 與 WAYLAND_DISPLAY 都未設定）：請在桌面環境中執行；命令列的工作可用 attendctl")));
                return 2;
            }
            return -1;
        }
        std::fprintf(stderr, "%s: %s\n%s\n", qPrintable(name), qPrintable(QStringLiteral("不認得的參數：「%1」").arg(unknown)),
                     qPrintable(QStringLiteral("用法：%1 [--db URL]（%1 --help 可看說明）").arg(name)));
        return 2;
    }
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    describe(p, name, description);
    p.process(app); // prints and ends the program
    return 0;
}

void loadQtTranslations(QApplication &app)
{
    // Qt's own texts (standard buttons, the file dialog) in the user's
    // language; traditional Chinese when the locale says nothing (C, POSIX),
    // as every other text of the programs is.
    const QLocale locale;
    QStringList names;
    if (locale.language() == QLocale::C || locale.name() == QLatin1String("C"))
        names << QStringLiteral("zh_TW");
    else
        names << locale.name();
    if (locale.language() == QLocale::Chinese && locale.script() != QLocale::SimplifiedChineseScript) names << QStringLiteral("zh_TW");
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString &n : std::as_const(names)) {
        auto *t = new QTranslator(&app);
        if (t->load(QStringLiteral("qtbase_") + n, dir)) {
            app.installTranslator(t);
            return;
        }
        delete t;
    }
}

namespace {
int g_signalPipe[2] = {-1, -1};
int g_endCode = -1; // 128 + the signal that ended the program

void onEndSignal(int sig)
{
    const unsigned char n = static_cast<unsigned char>(sig);
    const ssize_t written = ::write(g_signalPipe[1], &n, 1);
    (void)written;
}
} // namespace

int endedBySignal()
{
    return g_endCode;
}

void endOnSignals(QApplication &app)
{
    // A signal only writes its number into a pipe; the event loop reads it and
    // ends the program the ordinary way, windows and connection closed in turn.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        unsigned char n = 0;
        if (::read(g_signalPipe[0], &n, 1) == 1) {
            g_endCode = 128 + n;
            QApplication::exit(g_endCode);
        }
    });
    struct sigaction sa {};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

QString startDesktopProgram(QApplication &app, const QString &name, const QString &description)
{
    // The desktop finds the program's entry (its icon, its name) by this.
    QGuiApplication::setDesktopFileName(name);
    endOnSignals(app);
    loadQtTranslations(app);
    QCommandLineParser p;
    describe(p, name, description);
    p.process(app);
    const QCommandLineOption &db = dbOption();
    static QtPrompt prompt;
    setPrompt(&prompt);
    return p.value(db);
}

} // namespace att::ui
