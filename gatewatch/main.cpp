/*
 * Settles the time zone first, then lets answerWithoutDisplay end the program with a status of 0
 * or more before any QApplication is made.
 */
#include "common/core/clock.h"
#include "gatewatch/ui/app.h"
#include "common/ui/appstart.h"

#include <QApplication>

int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    if (const int rc = att::ui::answerWithoutDisplay(argc, argv, QStringLiteral("gatewatch"), QStringLiteral("員工進出查詢繫統")); rc >= 0) return rc;
    QApplication app(argc, argv);
    const QString db = att::ui::startDesktopProgram(app, QStringLiteral("gatewatch"), QStringLiteral("員工進出查詢繫統"));
    return att::ui::gatewatchMain(app, db);
}
