/*
 * Picks the engine's built-in row-position column: table "p" gives p.rowid or p.ctid.
 */
#include "dialect.h"

namespace att {

QString storedOrder(const Connection &cn, const QString &table)
{
    const QString column = cn.isSqlite() ? QStringLiteral("rowid") : QStringLiteral("ctid");
    return table.isEmpty() ? column : table + QLatin1Char('.') + column;
}

} // namespace att
