#include "staff.h"

namespace att {

QString GetLevelField(Connection &cn, qint64 chiId, Error *err)
{
    ResultSet rs = cn.execute(QStringLiteral("SELECT F.FieldName FROM Dict_Pub AS D INNER JOIN TableInfo AS F "
                                             "ON D.PubItem = F.Info WHERE F.TableName = 'PersInfo' AND D.ChiID = ?"),
                              {chiId}, err);
    if (err && *err) return {};
    if (rs.recordCount() == 1) return rs.text(0).trimmed();
    return {};
}

std::optional<StaffFilter> NodeFilter(Connection &cn, const QVector<PathNode> &path, Error *err)
{
    QStringList terms;
    QVariantList params;
    const QStringList columns = cn.columns(QStringLiteral("PersInfo"));
    for (qsizetype depth = path.size() - 1; depth >= 1; --depth) {
        const PathNode &node = path[depth];
        const QStringList parts = node.key.split(QLatin1Char('.'));
        bool ok = false;
        const qlonglong id = parts.value(depth).toLongLong(&ok);
        if (!ok || id < std::numeric_limits<qint32>::min() || id > std::numeric_limits<qint32>::max()) {
            if (err) *err = Error(ErrOverflow, QStringLiteral("溢出：節點 %1 的單位編號不正確").arg(node.key));
            return std::nullopt;
        }
        Error e;
        const QString field = GetLevelField(cn, id, &e);
        if (e) {
            if (err) *err = e;
            return std::nullopt;
        }
        if (field.isEmpty()) {
            if (err)
                *err = Error(ErrNoSuchColumn,
                             QStringLiteral("找不到單位「%1」（編號 %2）所屬層級的人員欄位").arg(node.text).arg(id));
            return std::nullopt;
        }
        QString real;
        for (const QString &c : columns)
            if (c.compare(field, Qt::CaseInsensitive) == 0) real = c;
        if (real.isEmpty()) {
            if (err) *err = Error(ErrNoSuchColumn, QStringLiteral("PersInfo 沒有欄位 %1（單位「%2」的層級）").arg(field, node.text));
            return std::nullopt;
        }
        terms.prepend(cn.quoteIdent(real) + QStringLiteral(" = ?"));
        params.prepend(node.text);
    }
    StaffFilter f;
    f.where = QStringLiteral("1=1");
    for (const QString &t : terms) f.where += QStringLiteral(" AND ") + t;
    f.params = params;
    return f;
}

QString staffQuerySql(const StaffFilter &f)
{
    return QStringLiteral("SELECT EmpID, Employee FROM PersInfo WHERE ") + f.where;
}

std::optional<QStringList> loadStaffEntries(Connection &cn, const StaffFilter &f, Error *err)
{
    Error e;
    ResultSet rs = cn.execute(staffQuerySql(f), f.params, &e);
    if (e) {
        if (err) *err = e;
        return std::nullopt;
    }
    QStringList out;
    out.reserve(rs.recordCount());
    const QString gap(5, QLatin1Char(' '));
    for (const auto &row : rs.rows())
        out << (row[0].isNull() ? QString() : row[0].toString()) + gap + (row[1].isNull() ? QString() : row[1].toString());
    return out;
}

} // namespace att
