/*
 * Maps a dialect to its single shared engine and builds stored-order column names from a
 * connection's engine.
 */
#include "dialect.h"
#include "db.h"

namespace att {

const Engine &sqliteEngine();
const Engine &pgEngine();

const Engine &engineFor(Dialect d)
{
    return d == Dialect::SQLite ? sqliteEngine() : pgEngine();
}

// The table name goes in unquoted, so a statement's alias works too.
QString storedOrder(const Connection &cn, const QString &table)
{
    const QString column = cn.engine().storedOrder();
    return table.isEmpty() ? column : table + QLatin1Char('.') + column;
}

} // namespace att
