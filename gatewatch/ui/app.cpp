#include "app.h"
#include "frmquery.h"

#include "common/core/db.h"
#include "common/core/dbcheck.h"
#include "common/ui/appstart.h"
#include "common/ui/qtprompt.h"

#include <QApplication>

namespace att::ui {

int gatewatchMain(QApplication &app, const QString &dbOverride, bool runEventLoop)
{
    Error e;
    // Decided as attendctl decides it: a settings file with a slip stops here.
    QString problem;
    const QString url = resolveDbUrlText(dbOverride, &problem);
    if (!problem.isEmpty()) {
        showErrorText(Icon::Critical, QApplication::applicationName(), Error(ErrDbOpen, problem));
        return 1;
    }
    auto cn = Connection::open(url, &e);
    if (!cn) {
        showErrorText(Icon::Critical, QApplication::applicationName(), e);
        return 1;
    }
    setAppCn(std::move(cn));
    int rc = 0;
    {
        FrmQuery w;
        QObject::connect(&w, &FrmQuery::exitRequested, &app, [] { QApplication::exit(0); });
        w.loadForm();
        restoreWindowState(&w);
        w.show();
        // Said once: what the database lacks that slows or endangers the work.
        if (const QString advice = startupAdvice(*AppCn()); !advice.isEmpty())
            prompt().show(Icon::Information, QApplication::applicationName(), advice, Buttons::Ok);
        if (endedBySignal() >= 0)
            rc = endedBySignal();
        else if (runEventLoop)
            rc = app.exec();
        saveWindowState(&w);
    }
    closeAppCn();
    return rc;
}

} // namespace att::ui
