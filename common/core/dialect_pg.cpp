// PostgreSQL's answers: a server shared by many workstations, reached over a
// session that can be lost, with its own locks, catalogue and bulk paths
// (COPY, statements sent without waiting).
#include "db.h"
#include "dialect.h"
#include "interrupt.h"

#include <QCoreApplication>
#include <QDebug>
#include <QRegularExpression>
#include <QSqlDriver>

#include <libpq-fe.h>

namespace att {

namespace {

// The driver's handle as libpq's connection, whatever name its type has in
// this Qt ("PGconn*", "pg_conn*"); null for any other driver.
PGconn *libpqConnection(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0)) return nullptr;
    return *static_cast<PGconn *const *>(handle.data());
}

// The server's words on a failed statement, with its SQLSTATE.
bool pgFailure(Error *err, const QString &why, const QString &state = {})
{
    if (err) {
        *err = Error(ErrDatabase, why.trimmed());
        err->driverText = why.trimmed();
        err->state = state;
    }
    return false;
}

// A stored moment: "yyyy-MM-dd HH:mm:ss".
const char kPgMoment[] = "'^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$'";
// The forms of a moment to_timestamp() reads once rewritten: dashes or
// slashes, a space or a T, with or without seconds, months, days and hours
// without their leading zero.
const char kPgReadable[] = "'^[0-9]{4}[-/](0?[1-9]|1[0-2])[-/](0?[1-9]|[12][0-9]|3[01])[ T]([01]?[0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?$'";

// The libpq settings given in the address, with the suite's defaults for
// those it leaves out.
QString connectOptions(const DbUrl &url)
{
    // A server that stops answering is noticed: a bounded connect and TCP
    // keepalives on the session.
    QList<QPair<QString, QString>> given = url.options;
    const auto setDefault = [&given](const char *k, const char *v) {
        for (const auto &kv : std::as_const(given))
            if (kv.first == QLatin1String(k)) return;
        given << qMakePair(QString::fromLatin1(k), QString::fromLatin1(v));
    };
    setDefault("connect_timeout", "10");
    setDefault("keepalives", "1");
    setDefault("keepalives_idle", "30");
    setDefault("keepalives_interval", "10");
    setDefault("keepalives_count", "3");
    // Names the program in the server's list of sessions.
    const QByteArray app = QCoreApplication::applicationName().toLatin1();
    if (!app.isEmpty() && QRegularExpression(QStringLiteral("^[A-Za-z0-9_.-]+$")).match(QString::fromLatin1(app)).hasMatch())
        setDefault("application_name", app.constData());
    QStringList options;
    for (const auto &[k, v] : std::as_const(given))
        options << libpqSetting(k, v);
    return options.join(QLatin1Char(';'));
}

} // namespace

class PgEngine final : public Engine {
public:
    PgEngine() : Engine(Traits{.serverSession = true, .bulkOnServer = true, .readersWaitForWriters = true, .conflictsRetried = true, .tableLocks = true}) {}

    QString storedOrder() const override { return QStringLiteral("ctid"); }
    QString storedOrderParam() const override { return QStringLiteral("CAST(? AS tid)"); }
    // The planner weighs the LIMIT itself.
    QString notIndexed(const QString &column) const override { return column; }
    QString distinctList(const QString &expr) const override { return QStringLiteral("string_agg(DISTINCT CAST(%1 AS text), ',')").arg(expr); }
    QString beginSql(bool snapshot) const override { return snapshot ? QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ") : QStringLiteral("BEGIN"); }
    QString momentKey(const QString &expr) const override { return expr; }
    // The readable forms (checked first, so nothing else reaches
    // to_timestamp) rewritten.
    QString canonicalMoment(const QString &column) const override
    {
        return QStringLiteral("CASE WHEN %1 ~ %2 THEN to_char(to_timestamp(translate(%1, '/T', '- '), CASE WHEN %1 ~ ':[0-9]{2}:[0-9]{2}$' "
                              "THEN 'YYYY-MM-DD HH24:MI:SS' ELSE 'YYYY-MM-DD HH24:MI' END), 'YYYY-MM-DD HH24:MI:SS') END")
            .arg(column, QLatin1String(kPgReadable));
    }

    QString tablesSql(bool) const override
    {
        // Only what the search path shows, as unqualified names.
        return QStringLiteral("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                              "WHERE c.relkind IN ('r','p','v') AND n.nspname = ANY (current_schemas(false))");
    }
    Result<bool> hasTable(Connection &cn, const QString &name) const override
    {
        const auto rs = cn.query(QStringLiteral("SELECT to_regclass(?) IS NOT NULL OR to_regclass(quote_ident(?)) IS NOT NULL"), {name, name});
        if (!rs) return Failure{rs.error()};
        return rs->field(0).toBool();
    }
    QString ownTableCountSql() const override
    {
        return QStringLiteral("SELECT count(*) FROM pg_class c WHERE c.relname = lower(?) "
                              "AND c.relnamespace = (SELECT n.oid FROM pg_namespace n WHERE n.nspname = current_schema())");
    }
    QString objectKindSql() const override
    {
        return QStringLiteral("SELECT CASE WHEN relkind IN ('r', 'p') THEN 'table' ELSE 'view' END FROM pg_class WHERE oid = to_regclass(quote_ident(?))");
    }
    QString indexListSql() const override
    {
        return QStringLiteral("SELECT ic.relname, i.indisunique, i.indpred IS NOT NULL, lower(coalesce(a.attname::text, '')) "
                              "FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid "
                              "CROSS JOIN LATERAL unnest((i.indkey::int2[])[0:(i.indnkeyatts - 1)]) WITH ORDINALITY AS k(attnum, n) "
                              "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
                              "WHERE i.indrelid = to_regclass(quote_ident(?)) AND i.indisvalid ORDER BY ic.relname, k.n");
    }
    QStringList foreignObjectQueries() const override
    {
        return {QStringLiteral("SELECT 'trigger ' || t.tgname || ' on ' || c.relname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
                               "WHERE NOT t.tgisinternal AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) ORDER BY 1"),
                QStringLiteral("SELECT 'rule ' || rulename || ' on ' || tablename FROM pg_rules WHERE schemaname = current_schema() ORDER BY 1"),
                QStringLiteral("SELECT 'policy ' || policyname || ' on ' || tablename FROM pg_policies WHERE schemaname = current_schema() "
                               "ORDER BY 1"),
                QStringLiteral("SELECT 'row-level security on ' || relname FROM pg_class WHERE relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = "
                               "current_schema()) "
                               "AND relrowsecurity ORDER BY 1")};
    }

    // Straight from the catalogue (every import asks): information_schema's
    // views check privileges column by column and cost far more.
    Result<bool> momentsAsText(Connection &cn) const override
    {
        const auto rs = cn.query(
            QStringLiteral("SELECT t.typname FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
                           "JOIN pg_type t ON t.oid = a.atttypid "
                           "WHERE c.relnamespace = (SELECT n.oid FROM pg_namespace n WHERE n.nspname = current_schema()) AND lower(c.relname) = 'inoutreco' "
                           "AND lower(a.attname) = 'datatime' AND a.attnum > 0 AND NOT a.attisdropped"));
        if (!rs) return Failure{rs.error()};
        const QString type = rs->field(0).toString();
        return type == QLatin1String("text") || type == QLatin1String("varchar") || type == QLatin1String("bpchar");
    }
    QString momentInOtherFormWhere() const override { return QStringLiteral("datatime !~ %1").arg(QLatin1String(kPgMoment)); }
    QString momentUnreadableWhere() const override { return QStringLiteral("datatime !~ %1").arg(QLatin1String(kPgReadable)); }
    QString momentRewritableWhere() const override
    {
        return QStringLiteral("datatime !~ %1 AND datatime ~ %2").arg(QLatin1String(kPgMoment), QLatin1String(kPgReadable));
    }
    // The schema's day column is of type date.
    QString dayInOtherFormWhere() const override { return {}; }

    bool lockTable(Connection &cn, const QString &table, const QString &mode, Error *err) const override
    {
        return cn.exec(QStringLiteral("LOCK TABLE %1 IN %2 MODE").arg(table, mode), {}, err);
    }
    // Any lock on the table that a writer's exclusive lock would wait for.
    Result<LockHolder> writerOf(Connection &cn, const QString &table) const override
    {
        const auto rs = cn.query(QStringLiteral("SELECT a.usename, a.application_name, host(a.client_addr), a.xact_start FROM pg_locks l "
                                                "JOIN pg_stat_activity a ON a.pid = l.pid "
                                                "WHERE l.locktype = 'relation' AND l.relation = to_regclass(?) AND l.granted "
                                                "AND l.mode <> 'AccessShareLock' AND l.pid <> pg_backend_pid() "
                                                "ORDER BY a.xact_start LIMIT 1"),
                                 {table});
        if (!rs) return Failure{rs.error()};
        if (rs->rows().isEmpty()) return LockHolder{};
        const auto &r = rs->rows().first();
        const QString where = r[2].isNull() ? QStringLiteral("本機") : r[2].toString();
        const QString program = r[1].toString().isEmpty() ? QString() : QStringLiteral("，%1").arg(r[1].toString());
        return LockHolder{true, QStringLiteral("%1（%2%3）自 %4 起")
                                    .arg(r[0].toString(), where, program, momentFromVariant(r[3]).toLocalTime().toString(QStringLiteral("HH:mm:ss")))};
    }
    Result<QString> readOnlyReason(Connection &cn, bool punchesOnly) const override
    {
        const auto rs = cn.query(punchesOnly ? QStringLiteral("SELECT current_setting('transaction_read_only'), pg_is_in_recovery(), true, "
                                                              "has_table_privilege('InOutReco', 'INSERT')")
                                             : QStringLiteral("SELECT current_setting('transaction_read_only'), pg_is_in_recovery(), "
                                                              "has_table_privilege('EmpSheet', 'INSERT, DELETE'), has_table_privilege('InOutReco', 'DELETE')"));
        if (!rs) return Failure{rs.error()};
        if (rs->rows().isEmpty()) return QString();
        const auto &r = rs->rows().first();
        if (r[1].toBool()) return QStringLiteral("資料庫伺服器是唯讀的備援伺服器");
        if (r[0].toString() == QLatin1String("on")) return QStringLiteral("這個連線設定為唯讀（default_transaction_read_only）");
        if (!r[2].toBool() || !r[3].toBool())
            return punchesOnly ? QStringLiteral("登入的使用者沒有存入打卡記錄的權限") : QStringLiteral("登入的使用者沒有寫入每日打卡彙總或打卡記錄的權限");
        return QString();
    }
    bool sessionAnswers(Connection &cn, Error *probe) const override { return cn.exec(QStringLiteral("SELECT 1"), {}, probe) && !cn.sessionLost(); }
    void releaseMappedFile(Connection &) const override {}
    bool limitLockWait(Connection &cn, int ms, Error *err) const override
    {
        return cn.exec(QStringLiteral("SET lock_timeout = %1").arg(std::max(ms, 1)), {}, err);
    }
    bool notifyPunchesStored(Connection &cn, Error *err) const override { return cn.exec(QStringLiteral("NOTIFY ") + punchesChannel(), {}, err); }
    QString punchesChannel() const override { return QStringLiteral("attendance_punches"); }
    QString databaseUser(Connection &cn) const override
    {
        const auto rs = cn.query(QStringLiteral("SELECT current_user"));
        return rs ? rs->field(0).toString() : QString(); // a name only; the entry is written without it
    }
    QString nextOfSequence(Connection &cn, const QString &sequence) const override
    {
        const auto rs = cn.query(QStringLiteral("SELECT to_regclass(?)"), {sequence});
        return rs && !rs->field(0).isNull() ? QStringLiteral("nextval('%1')").arg(sequence) : QString();
    }

    QSqlDatabase addDatabase(const DbUrl &url, const QString &name, bool, bool *newFile, Error *) const override
    {
        *newFile = false;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setDatabaseName(url.dbname);
        if (!url.host.isEmpty()) db.setHostName(url.host);
        if (url.port) db.setPort(url.port);
        if (!url.user.isEmpty()) db.setUserName(url.user);
        db.setConnectOptions(connectOptions(url));
        return db;
    }

    bool setUp(Connection &cn, bool, Error *err) const override
    {
        Error e;
        const DbUrl &url = cn.url();
        if (!cn.exec(QStringLiteral("SET client_min_messages TO warning"), {}, &e) ||
            (!url.schema.isEmpty() && !cn.exec(QStringLiteral("SET search_path TO ") + cn.quoteIdent(url.schema), {}, &e))) {
            if (err) *err = Error(ErrDbOpen, QStringLiteral("無法開啟資料庫 %1：%2").arg(url.display(), e.text));
            return false;
        }
        // The server gives up a statement whose client went away (killed,
        // or its machine gone) instead of finishing and committing it.
        // Servers before 14 do not know the setting; they go on without it.
        Error older;
        if (!cn.exec(QStringLiteral("SET client_connection_check_interval = '1s'"), {}, &older)) { /* a server before 14 */
        }
        // A schema this role may not use hides its tables: what fails on
        // them is told as the missing right it is.
        if (!url.schema.isEmpty()) {
            const auto rs = cn.query(QStringLiteral("SELECT current_schema() IS NULL"));
            if (rs && rs->field(0).toBool()) cn.m_schemaRefused = url.schema;
        }
        if (PGconn *pg = libpqConnection(cn.db())) {
            // The server's words outside a statement (a session ended by an
            // administrator) reach the operator through the error of the
            // statement that meets them, not as a bare line on stderr; its
            // warnings are kept for whoever asks.
            PQsetNoticeProcessor(
                pg,
                [](void *arg, const char *message) {
                    qDebug("database: %s", message);
                    auto *c = static_cast<Connection *>(arg);
                    const QString m = QString::fromUtf8(message).trimmed();
                    if (m.startsWith(QLatin1String("WARNING:")) && c->m_warnings.size() < 100) c->m_warnings << m.mid(8).trimmed();
                },
                &cn);
            PGcancel *c = PQgetCancel(pg);
            cn.m_cancel = c;
            interrupts::watch(c);
        }
        return true;
    }

    void tearDown(Connection &cn) const override
    {
        if (!cn.m_cancel) return;
        interrupts::unwatch(static_cast<PGcancel *>(cn.m_cancel));
        PQfreeCancel(static_cast<PGcancel *>(cn.m_cancel));
        cn.m_cancel = nullptr;
    }

    Error refine(const Connection &cn, Error e, const QSqlError &qe) const override
    {
        // What the server said when it cancelled a statement for a signal is
        // kept for the refusals that follow: the command tells it in the end.
        interrupts::noteStopped(qe, false);
        if (e.state == QLatin1String("42P01") && !cn.schemaRefused().isEmpty()) {
            // Not missing: out of this role's sight.
            const QString said = QStringLiteral("permission denied for schema %1").arg(cn.schemaRefused());
            if (e.text.endsWith(e.driverText)) e.text = e.text.left(e.text.size() - e.driverText.size()) + said;
            e.driverText = said;
            e.state = QStringLiteral("42501");
        }
        return e;
    }
    bool readOnlyFile(const Connection &) const override { return false; }
    bool sessionLost(const Connection &cn) const override
    {
        const QSqlDatabase d = cn.db();
        if (!d.isOpen()) return true;
        const PGconn *pg = libpqConnection(d);
        return pg && PQstatus(pg) == CONNECTION_BAD;
    }
};

const Engine &pgEngine()
{
    static const PgEngine engine;
    return engine;
}

// The server's own bulk paths: a statement sent without waiting, COPY.

bool Connection::sendQuery(const QString &sql, Error *err)
{
    if (interrupts::refused(err)) return false;
    PGconn *pg = libpqConnection(db());
    if (!pg) return pgFailure(err, QStringLiteral("no PostgreSQL connection"));
    ++m_statements;
    if (PQsendQuery(pg, sql.toUtf8().constData()) == 1) return true;
    return pgFailure(err, QString::fromUtf8(PQerrorMessage(pg)));
}

Result<ResultSet> Connection::awaitSent()
{
    PGconn *pg = libpqConnection(db());
    QStringList names;
    QVector<QVector<QVariant>> rows;
    QString why, state;
    bool ok = true;
    // Every result is read, so the connection is free afterwards.
    while (PGresult *r = PQgetResult(pg)) {
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK) {
            const int n = PQnfields(r), count = PQntuples(r);
            names.clear();
            for (int i = 0; i < n; ++i)
                names << QString::fromUtf8(PQfname(r, i));
            rows.reserve(rows.size() + count);
            for (int row = 0; row < count; ++row) {
                QVector<QVariant> values(n);
                for (int i = 0; i < n; ++i)
                    if (!PQgetisnull(r, row, i)) values[i] = QString::fromUtf8(PQgetvalue(r, row, i), PQgetlength(r, row, i));
                rows.push_back(std::move(values));
            }
        } else if (status != PGRES_COMMAND_OK && ok) {
            ok = false;
            why = QString::fromUtf8(PQresultErrorMessage(r));
            state = QString::fromLatin1(PQresultErrorField(r, PG_DIAG_SQLSTATE));
        }
        PQclear(r);
    }
    if (!ok) {
        Error e;
        pgFailure(&e, why.isEmpty() ? QString::fromUtf8(PQerrorMessage(pg)) : why, state);
        return Failure{e};
    }
    return ResultSet(names, std::move(rows));
}

bool Connection::copyIn(const QString &copySql, const QByteArray &data, Error *err, qint64 *affected)
{
    const auto fail = [&](const QString &why, const QString &state = {}) { return pgFailure(err, why, state); };
    PGconn *pg = libpqConnection(db());
    if (!pg) return fail(QStringLiteral("no PostgreSQL connection"));
    ++m_statements;
    PGresult *r = PQexec(pg, copySql.toUtf8().constData());
    if (PQresultStatus(r) != PGRES_COPY_IN) {
        const QString why = QString::fromUtf8(PQresultErrorMessage(r));
        const QString state = QString::fromLatin1(PQresultErrorField(r, PG_DIAG_SQLSTATE));
        PQclear(r);
        return fail(why, state);
    }
    PQclear(r);
    // In pieces of 1 MiB: libpq buffers what it cannot send at once.
    bool sent = true;
    for (qsizetype at = 0; at < data.size() && sent; at += 1 << 20)
        sent = PQputCopyData(pg, data.constData() + at, int(std::min<qsizetype>(1 << 20, data.size() - at))) == 1;
    if (PQputCopyEnd(pg, sent ? nullptr : "sending the rows failed") != 1) sent = false;
    bool ok = sent;
    QString why, state;
    while ((r = PQgetResult(pg))) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK) {
            ok = false;
            if (why.isEmpty()) {
                why = QString::fromUtf8(PQresultErrorMessage(r));
                state = QString::fromLatin1(PQresultErrorField(r, PG_DIAG_SQLSTATE));
            }
        } else if (affected) {
            *affected = QByteArray(PQcmdTuples(r)).toLongLong();
        }
        PQclear(r);
    }
    if (!ok) return fail(why.isEmpty() ? QString::fromUtf8(PQerrorMessage(pg)) : why, state);
    return true;
}

} // namespace att
