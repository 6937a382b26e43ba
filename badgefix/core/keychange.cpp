#include "keychange.h"

namespace att {

std::optional<Employee> lookupEmployee(Connection &cn, const QString &id, Error *err)
{
    Error e;
    ResultSet rs = cn.execute(QStringLiteral("SELECT * FROM PersInfo WHERE empid = ?"), {id}, &e);
    if (e) {
        if (err) *err = e;
        return std::nullopt;
    }
    if (rs.recordCount() != 1) return std::nullopt;
    return Employee{rs.text(QStringLiteral("empid")).trimmed(), rs.text(QStringLiteral("cardid")).trimmed(),
                    rs.text(QStringLiteral("Employee")).trimmed()};
}

std::optional<QString> findClash(Connection &cn, bool byCard, const QString &value, Error *err)
{
    const QString sql = QStringLiteral("SELECT PersInfo.EmpID, PersInfo.CardID, employee, dept, team FROM PersInfo WHERE %1 = ?")
                            .arg(byCard ? QStringLiteral("PersInfo.CardID") : QStringLiteral("PersInfo.EmpID"));
    Error e;
    ResultSet rs = cn.execute(sql, {value}, &e);
    if (e) {
        if (err) *err = e;
        return std::nullopt;
    }
    if (rs.recordCount() < 1) return QString();
    QStringList values;
    for (int i = 0; i < 5; ++i) values << rs.text(i);
    return values.join(QLatin1Char(','));
}

QString clashWarning(bool byCard, const QString &values)
{
    return (byCard ? QStringLiteral("新卡號已存在！") : QStringLiteral("新用戶ID已存在！")) + QLatin1Char('\n')
           + QStringLiteral("用戶ID、卡號、姓名、部門、班組") + QLatin1Char('\n') + values + QLatin1Char('\n') + QStringLiteral("繼續嗎？");
}

std::optional<QList<CatalogueRow>> readCatalogue(Connection &cn, Error *err)
{
    Error e;
    ResultSet rs = cn.execute(
        QStringLiteral("SELECT TableInfo.TableName, TableInfo.Info, TableA.TableType FROM TableA INNER JOIN TableInfo ON "
                       "TableA.TableName = TableInfo.TableName Where (((TableInfo.Info) = '用戶ID') Or ((TableInfo.Info) = '卡號')) "
                       "And (((TableA.TableType) = 0))"),
        {}, &e);
    if (e) {
        if (err) *err = e;
        return std::nullopt;
    }
    QList<CatalogueRow> out;
    for (const auto &r : rs.rows()) out << CatalogueRow{r[0].toString(), r[1].toString(), r[2].toInt()};
    return out;
}

QString changeColumn(const CatalogueRow &row)
{
    if (!row.idRow()) return QStringLiteral("CardID");
    return row.table == QLatin1String("UpdatePay") ? QStringLiteral("UserID") : QStringLiteral("EmpID");
}

ChangeOutcome applyKeyChange(Connection &cn, const QList<CatalogueRow> &catalogue, const ChangeRequest &req, bool dryRun,
                             const std::function<void(int done)> &progress)
{
    ChangeOutcome out;
    Transaction tx(cn);
    if (!tx.begin(&out.error)) return out;
    const QStringList tables = cn.tables();
    int done = 0;
    for (const CatalogueRow &row : catalogue) {
        out.failedTable = row.table;
        // Only a table the database really has, under its real name.
        const auto real = matchName(tables, row.table);
        if (!real) {
            out.error = Error(ErrNoSuchTable, QStringLiteral("資料庫沒有這個表"));
            return out;
        }
        const QString column = changeColumn(row);
        const auto realColumn = cn.realColumn(*real, column);
        if (!realColumn) {
            out.error = Error(ErrNoSuchColumn, QStringLiteral("表中沒有欄位 %1").arg(column));
            return out;
        }
        const QString col = cn.quoteIdent(*realColumn);
        qint64 n = 0;
        if (!cn.exec(QStringLiteral("UPDATE %1 SET %2 = ? WHERE %2 = ?").arg(cn.quoteIdent(*real), col),
                     {row.idRow() ? req.newId : req.newCard, row.idRow() ? req.curId : req.curCard}, &out.error, &n))
            return out;
        out.steps << ChangeStep{row.table, *realColumn, n};
        if (progress) progress(++done);
    }
    out.failedTable.clear();
    if (dryRun) {
        tx.rollback();
        out.ok = true;
        return out;
    }
    if (!tx.commit(&out.error)) return out;
    out.ok = true;
    return out;
}

} // namespace att
