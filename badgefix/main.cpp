/*
 * Runs the change window on one opened database and returns the exit code. The opened connection
 * becomes the application's connection, which the window fetches through AppCn, so it has to be
 * set before the window loads and closed after the window is gone.
 */
#include "common/core/clock.h"
#include "badgefix/ui/frmupdata.h"
#include "common/core/db.h"
#include "common/core/dbcheck.h"
#include "common/core/prompt.h"
#include "common/ui/appstart.h"

#include <QApplication>
#include <QScreen>

namespace {

// Opens the database and shows the change window; the window is the program.
int InitDatabase(QApplication &app, const QString &dbOverride)
{
    att::Error e;
    auto cn = att::Connection::open(att::resolveDbUrlText(dbOverride), &e);
    if (!cn) {
        att::showErrorText(att::Icon::Critical, QApplication::applicationName(), e);
        return 1;
    }
    att::setAppCn(std::move(cn));
    int rc;
    {
        // The enclosing block destroys the window before closeAppCn, so its FormCn pointer does
        // not outlive the connection.
        att::ui::Frm_UpdataEmpIDCardID w;
        if (const QScreen *s = QGuiApplication::primaryScreen()) w.move(s->availableGeometry().center() - w.rect().center());
        att::ui::restoreWindowState(&w);
        w.show();
        w.loadForm();
        if (const QString advice = att::startupAdvice(*att::AppCn()); !advice.isEmpty())
            att::prompt().show(att::Icon::Information, QApplication::applicationName(), advice, att::Buttons::Ok);
        // With a signal already recorded the event loop is not entered; the recorded value becomes
        // the exit code.
        rc = att::ui::endedBySignal() >= 0 ? att::ui::endedBySignal() : app.exec();
        att::ui::saveWindowState(&w);
    }
    att::closeAppCn();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    // Has to run before QApplication, which needs a display; a result of 0 or more ends the
    // program.
    if (const int rc = att::ui::answerWithoutDisplay(argc, argv, QStringLiteral("badgefix"), QStringLiteral("員工用戶ID與卡號修改")); rc >= 0) return rc;
    QApplication app(argc, argv);
    const QString db = att::ui::startDesktopProgram(app, QStringLiteral("badgefix"), QStringLiteral("員工用戶ID與卡號修改"));
    return InitDatabase(app, db);
}
