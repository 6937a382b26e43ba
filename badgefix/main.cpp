#include "badgefix/ui/frmupdata.h"
#include "common/core/db.h"
#include "common/ui/qtprompt.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QScreen>

namespace {

// Opens the database and shows the change window; the window is the program.
int InitDatabase(QApplication &app, const QString &dbOverride)
{
    att::Error e;
    auto cn = att::Connection::open(att::resolveDbUrlText(dbOverride), &e);
    if (!cn) {
        att::prompt().show(att::Icon::Critical, QApplication::applicationName(), e.text, att::Buttons::Ok);
        return 1;
    }
    att::setAppCn(std::move(cn));
    int rc;
    {
        att::ui::Frm_UpdataEmpIDCardID w;
        if (const QScreen *s = QGuiApplication::primaryScreen()) w.move(s->availableGeometry().center() - w.rect().center());
        w.show();
        w.Form_Load();
        rc = app.exec();
    }
    att::closeAppCn();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("badgefix"));
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("員工用戶ID與卡號修改"));
    p.addHelpOption();
    const QCommandLineOption db(QStringLiteral("db"), QStringLiteral("資料庫位置（sqlite:/路徑 或 postgresql://使用者@主機/資料庫）"), QStringLiteral("URL"));
    p.addOption(db);
    p.process(app);
    att::ui::QtPrompt prompt;
    att::setPrompt(&prompt);
    const int rc = InitDatabase(app, p.value(db));
    att::setPrompt(nullptr);
    return rc;
}
