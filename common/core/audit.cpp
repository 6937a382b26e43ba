#include "audit.h"
#include "clock.h"

#include <QSysInfo>

namespace att {

QString osUserAndHost()
{
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty()) user = qEnvironmentVariable("LOGNAME", QStringLiteral("?"));
    return user + QLatin1Char('@') + QSysInfo::machineHostName();
}

void audit(Connection &cn, const QString &action, const QString &given, const QString &outcome)
{
    if (!cn.hasTable(QStringLiteral("AuditLog"))) return;
    QString who = osUserAndHost();
    if (!cn.isSqlite()) {
        const QString dbUser = cn.execute(QStringLiteral("SELECT current_user")).field(0).toString();
        if (!dbUser.isEmpty()) who += QStringLiteral(" (") + dbUser + QLatin1Char(')');
    }
    cn.exec(QStringLiteral("INSERT INTO AuditLog (LogID, LoggedAt, Who, Action, Given, Outcome) "
                           "SELECT coalesce(max(LogID), 0) + 1, ?, ?, ?, ?, ? FROM AuditLog"),
            {cn.momentParam(Clock::now()), who, action, given, outcome});
}

std::optional<QList<AuditEntry>> readAudit(Connection &cn, const QDate &since, int limit, Error *err)
{
    QList<AuditEntry> out;
    if (!cn.hasTable(QStringLiteral("AuditLog"))) return out;
    QString sql = QStringLiteral("SELECT LoggedAt, Who, Action, Given, Outcome FROM AuditLog");
    QVariantList params;
    if (since.isValid()) {
        sql += QStringLiteral(" WHERE LoggedAt >= ?");
        params << cn.momentParam(QDateTime(since, QTime(0, 0)));
    }
    sql += QStringLiteral(" ORDER BY LogID DESC");
    if (limit > 0) sql += QStringLiteral(" LIMIT %1").arg(limit);
    Error e;
    ResultSet rs = cn.execute(sql, params, &e);
    if (e) {
        if (err) *err = e;
        return std::nullopt;
    }
    for (const auto &r : rs.rows()) out << AuditEntry{momentFromVariant(r[0]), r[1].toString(), r[2].toString(), r[3].toString(), r[4].toString()};
    return out;
}

} // namespace att
