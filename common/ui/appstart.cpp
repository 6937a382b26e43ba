#include "appstart.h"
#include "qtprompt.h"

#include <QApplication>
#include <QCommandLineParser>

namespace att::ui {

QString startDesktopProgram(QApplication &app, const QString &name, const QString &description)
{
    QApplication::setApplicationName(name);
    QCommandLineParser p;
    p.setApplicationDescription(description);
    p.addHelpOption();
    const QCommandLineOption db(QStringLiteral("db"), QStringLiteral("資料庫位置（sqlite:/路徑 或 postgresql://使用者@主機/資料庫）"),
                                QStringLiteral("URL"));
    p.addOption(db);
    p.process(app);
    static QtPrompt prompt;
    setPrompt(&prompt);
    return p.value(db);
}

} // namespace att::ui
