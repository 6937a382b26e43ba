/*
 * Tells the clerk how a failed write on the program's connection ended: server unreachable, or
 * connection reopened and worth another try. When the connection was not lost it shows nothing and
 * returns false.
 */
#include "reconnect.h"

#include "common/core/prompt.h"

#include <QCoreApplication>

namespace att::ui {

bool toldReconnected(const Error &failure)
{
    Error why;
    switch (reopenAppCnIfLost(failure, &why)) {
    case AppCnReopen::NotLost:
        return false;
    case AppCnReopen::Unreachable:
        showError(Icon::Critical, QCoreApplication::applicationName(), why);
        return true;
    case AppCnReopen::Reopened:
        prompt().show(Icon::Information, QCoreApplication::applicationName(), QStringLiteral("與資料庫伺服器的連線曾中斷，已重新連線，請再試一次。"),
                      Buttons::Ok);
        return true;
    }
    return false;
}

} // namespace att::ui
