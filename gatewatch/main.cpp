#include "gatewatch/ui/app.h"
#include "common/ui/qtprompt.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("gatewatch"));
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("員工進出查詢繫統"));
    p.addHelpOption();
    const QCommandLineOption db(QStringLiteral("db"), QStringLiteral("資料庫位置（sqlite:/路徑 或 postgresql://使用者@主機/資料庫）"), QStringLiteral("URL"));
    p.addOption(db);
    p.process(app);
    att::ui::QtPrompt prompt;
    att::setPrompt(&prompt);
    const int rc = att::ui::gatewatchMain(app, p.value(db));
    att::setPrompt(nullptr);
    return rc;
}
