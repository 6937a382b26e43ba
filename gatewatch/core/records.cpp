#include "records.h"

namespace att {

QString DateDelim;

std::optional<qint64> deleteRawRecords(Connection &cn, const QDate &from, const QDate &to, Error *err)
{
    qint64 n = 0;
    if (!cn.exec(QStringLiteral("DELETE FROM InOutReco WHERE (datadate BETWEEN ? AND ?)"),
                 {cn.dayParam(from), cn.dayParam(to)}, err, &n))
        return std::nullopt;
    return n;
}

std::optional<qint64> countRawRecords(Connection &cn, const QDate &from, const QDate &to, Error *err)
{
    ResultSet rs = cn.execute(QStringLiteral("SELECT COUNT(*) FROM InOutReco WHERE (datadate BETWEEN ? AND ?)"),
                              {cn.dayParam(from), cn.dayParam(to)}, err);
    if (err && *err) return std::nullopt;
    return rs.field(0).toLongLong();
}

} // namespace att
