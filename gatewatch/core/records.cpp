/*
 * Deletes or counts the raw punches of a range of days, both ends included; the two functions
 * share one condition, so a count taken first matches the deletion as long as nothing is stored or
 * removed in between.
 */
#include "records.h"

#include "common/core/audit.h"

namespace att {

std::optional<qint64> deleteRawRecords(Connection &cn, const QDate &from, const QDate &to, Error *err)
{
    qint64 n = 0;
    const QString range = isoDayText(from) + QStringLiteral("..") + isoDayText(to);
    Transaction tx(cn);
    Error e;
    if (!tx.begin(&e) || !cn.exec(QStringLiteral("DELETE FROM InOutReco WHERE (datadate BETWEEN ? AND ?)"), {cn.dayParam(from), cn.dayParam(to)}, &e, &n)) {
        tx.rollback();
        // Written after the rollback, so that the entry about the failure is not undone together
        // with the deletion.
        tellUnaudited(audit(cn, QStringLiteral("purge"), range, QStringLiteral("failed: ") + e.text));
        if (err) *err = e;
        return std::nullopt;
    }
    tellUnaudited(audit(cn, QStringLiteral("purge"), range, QStringLiteral("ok deleted=%1").arg(n)));
    if (!tx.commit(err)) return std::nullopt;
    return n;
}

std::optional<qint64> countRawRecords(Connection &cn, const QDate &from, const QDate &to, Error *err)
{
    const auto rs = cn.query(QStringLiteral("SELECT COUNT(*) FROM InOutReco WHERE (datadate BETWEEN ? AND ?)"), {cn.dayParam(from), cn.dayParam(to)});
    if (!rs.report(err)) return std::nullopt;
    return rs->field(0).toLongLong();
}

} // namespace att
