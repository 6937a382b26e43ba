#include "audit.h"
#include "clock.h"

#include <QSysInfo>

#include <pwd.h>
#include <unistd.h>

namespace att {

QString osUserAndHost()
{
    // The account the kernel runs us as: the environment can say anything.
    const uid_t uid = ::geteuid();
    QString user;
    if (const passwd *pw = ::getpwuid(uid)) user = QString::fromLocal8Bit(pw->pw_name);
    if (user.isEmpty()) user = QStringLiteral("uid=%1").arg(uid);
    return user + QLatin1Char('@') + QSysInfo::machineHostName();
}

namespace {

// One entry on one connection; an empty error when written or when the
// database keeps no log.
Error writeAudit(Connection &cn, const QString &action, const QString &given, const QString &outcome, qint64 *number)
{
    Error e;
    // A connection the server dropped says so here, before the table is
    // looked for (a lost session would look like a database without a log).
    if (!cn.engine().sessionAnswers(cn, &e)) return e ? e : Error(ErrDatabase, QStringLiteral("與資料庫的連線中斷"));
    const auto log = cn.hasTable(QStringLiteral("AuditLog"));
    if (!log.ok()) return log.error();
    if (!*log) return {};
    QString who = osUserAndHost();
    if (const QString dbUser = cn.engine().databaseUser(cn); !dbUser.isEmpty()) who += QStringLiteral(" (") + dbUser + QLatin1Char(')');
    // Writers side by side each take their own number from the sequence
    // where there is one; otherwise they write one at a time.
    const QString next = cn.engine().nextOfSequence(cn, QStringLiteral("auditlog_logid_seq"));
    const QString id = next.isEmpty() ? QStringLiteral("coalesce(max(LogID), 0) + 1") : next;
    const auto rs = cn.query(QStringLiteral("INSERT INTO AuditLog (LogID, LoggedAt, Who, Action, Given, Outcome) SELECT %1, ?, ?, ?, ?, ?%2 RETURNING LogID")
                                 .arg(id, next.isEmpty() ? QStringLiteral(" FROM AuditLog") : QString()),
                             {cn.momentParam(Clock::now()), who, action, given, outcome});
    if (!rs) return rs.error();
    *number = rs->field(0).toLongLong();
    return {};
}

} // namespace

namespace {
thread_local int t_paused = 0;
} // namespace

AuditPaused::AuditPaused()
{
    ++t_paused;
}
AuditPaused::~AuditPaused()
{
    --t_paused;
}

Result<qint64> audit(Connection &cn, const QString &action, const QString &given, const QString &outcomeIn)
{
    if (t_paused > 0) return qint64(0);
    // Written although a signal came: the entry tells of it.
    InterruptExempt exempt;
    QString outcome = outcomeIn;
    if (interruptSignal() != 0 && !outcome.startsWith(QLatin1String("ok"))) outcome += QStringLiteral(" interrupted");
    // The entry is written after the action it tells of: a failure here
    // cannot undo that action, and is told where the program's output goes.
    qint64 number = 0;
    Error e = writeAudit(cn, action, given, outcome, &number);
    if (e) {
        // The server dropped the session (a restart, an administrator's
        // pg_terminate_backend): the entry goes in on a session of its own.
        auto fresh = reopenIfLost(cn, e);
        if (!fresh) return Failure{fresh.error()};
        if (*fresh) e = writeAudit(**fresh, action, given, outcome, &number);
    }
    if (e) return Failure{e};
    return number;
}

void tellUnaudited(const Result<qint64> &written)
{
    if (!written.ok()) qWarning("audit log: %s", qPrintable(written.error().text));
}

std::optional<QList<AuditEntry>> readAudit(Connection &cn, const QDate &since, int limit, Error *err)
{
    QList<AuditEntry> out;
    const auto log = cn.hasTable(QStringLiteral("AuditLog"));
    if (!log.report(err)) return std::nullopt;
    if (!*log) return out;
    QString sql = QStringLiteral("SELECT LoggedAt, Who, Action, Given, Outcome FROM AuditLog");
    QVariantList params;
    if (since.isValid()) {
        sql += QStringLiteral(" WHERE LoggedAt >= ?");
        params << cn.momentParam(QDateTime(since, QTime(0, 0)));
    }
    sql += QStringLiteral(" ORDER BY LogID DESC");
    if (limit > 0) sql += QStringLiteral(" LIMIT %1").arg(limit);
    Error e;
    const auto rs = cn.query(sql, params);
    if (!rs.report(err)) return std::nullopt;
    for (const auto &r : rs->rows())
        out << AuditEntry{momentFromVariant(r[0]), r[1].toString(), r[2].toString(), r[3].toString(), r[4].toString()};
    return out;
}

} // namespace att
