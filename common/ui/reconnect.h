#pragma once
// A server that restarted, or a network that dropped the session, leaves the
// program's connection broken. A read is then run once more on a new
// connection; a write is not repeated: the clerk is told to try again.
#include "common/core/db.h"

#include <utility>

namespace att::ui {

// Runs read on the program's connection (nothing, with e saying why, when
// none is open: never an empty answer that reads as "not found"); when it failed because the connection was lost, the connection is
// opened again and read runs a second time on the new one. On failure e holds
// the last error: the second run's, or why the server could not be reached.
template <class Read> auto readReconnecting(Read &&read, Error *e) -> decltype(read(std::declval<Connection &>(), e))
{
    if (!AppCn()) {
        *e = Error(ErrDbOpen, QStringLiteral("沒有開啟的資料庫：請重新啟動程式，或檢查資料庫設定"));
        return {};
    }
    auto r = read(*AppCn(), e);
    if (r) return r;
    Error reopen;
    switch (reopenAppCnIfLost(*e, &reopen)) {
    case AppCnReopen::NotLost:
        return r;
    case AppCnReopen::Unreachable:
        *e = reopen;
        return r;
    case AppCnReopen::Reopened:
        break;
    }
    *e = Error();
    return read(*AppCn(), e);
}

// After a write failed: when the connection was lost, it is opened again and
// the clerk is told "已重新連線，請再試一次" (or, when that fails, that the
// server cannot be reached). True when the failure was told here.
bool toldReconnected(const Error &failure);

} // namespace att::ui
