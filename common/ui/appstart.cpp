#include "version.h"
#include "appstart.h"
#include "qtprompt.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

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
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(QStringLiteral(ATTENDANCE_VERSION));
    p.setApplicationDescription(description);
    p.addHelpOption();
    p.addVersionOption();
    p.addOption(dbOption());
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
    if (!info) return -1;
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
    if (locale.language() == QLocale::C || locale.name() == QLatin1String("C")) names << QStringLiteral("zh_TW");
    else names << locale.name();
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

QString startDesktopProgram(QApplication &app, const QString &name, const QString &description)
{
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
