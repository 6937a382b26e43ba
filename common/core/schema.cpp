#include "schema.h"

namespace att {

namespace {

// %T: a text column compared without regard to letter case
// %D: a day column; %M: a moment column (to the second)
const char *const kTables[] = {
    "CREATE TABLE PersInfo (EmpID %T, CardID %T, Employee %T, Dept %T, team %T)",
    "CREATE INDEX PersInfo_EmpID ON PersInfo (EmpID)",
    "CREATE INDEX PersInfo_CardID ON PersInfo (CardID)",
    // A tree node's staff: the department, then the team.
    "CREATE INDEX PersInfo_Dept ON PersInfo (Dept, team)",
    "CREATE TABLE InOutReco (MachAddr INTEGER, cardid %T, datadate %D, datatime %M)",
    "CREATE INDEX InOutReco_card_day ON InOutReco (cardid, datadate)",
    "CREATE UNIQUE INDEX InOutReco_card_time ON InOutReco (cardid, datatime)",
    "CREATE INDEX InOutReco_day ON InOutReco (datadate)",
    "CREATE TABLE EmpSheet (EmpID %T, EmpName %T, EmpDept %T, DateValue %D, EmpInOut %L, IOSum %T)",
    // A view's count from the index alone; its pages in order, by employee.
    "CREATE INDEX EmpSheet_day ON EmpSheet (DateValue, IOSum)",
    "CREATE INDEX EmpSheet_emp_day ON EmpSheet (EmpID, DateValue)",
    "CREATE TABLE MachineInfo (MachAddr INTEGER, ComX INTEGER, MachDesc %T)",
    "CREATE TABLE TableInfo (TableName %T, FieldName %T, Info %T)",
    "CREATE TABLE Dict_Pub (ChiID INTEGER, ParID INTEGER, SubItem %T, PubItem %T)",
    "CREATE INDEX Dict_Pub_ParID ON Dict_Pub (ParID)",
    "CREATE TABLE TableA (TableName %T, TableType INTEGER)",
    "CREATE TABLE UpdatePay (UserID %T, CardID %T, PayMonth %T, Amount NUMERIC(12,2))",
};

// Tables of the suite's own, beside the classic tables; upgrade adds them to
// a database made elsewhere.
const char *const kOwnTables[] = {
    // One row per summary run: who rebuilt EmpSheet, when, for which days;
    // its rows of one, two, three and four or more punches (the grid's views).
    "CREATE TABLE SummaryRun (RunID INTEGER, RunBy %T, RunAt %M, FromDay %D, ToDay %D, RowCount INTEGER, Rows1 INTEGER, Rows2 INTEGER, Rows3 INTEGER, "
    "Rows4 INTEGER)",
    // Every change to the data, who made it and how it ended.
    "CREATE TABLE AuditLog (LogID INTEGER, LoggedAt %M, Who %T, Action %T, Given %L, Outcome %L)",
    // Every collection from a terminal.
    "CREATE TABLE CollectHistory (StartedAt %M, EndedAt %M, MachAddr INTEGER, ComX INTEGER, LinesRead INTEGER, Added INTEGER, Outcome %L, "
    "ClockOffset INTEGER, HeldBack INTEGER, Result %L, WatchState %L, StateSince %M, FreshUntil %M, CompleteTo %M)",
    // Every terminal record a collection held back, and its filing once filed.
    "CREATE TABLE HeldBackReco (MachAddr INTEGER, UserID %L, RawClock BIGINT, RecTime %M, CardID %T, Reason %L, Kind %L, HeldAt %M, "
    "FiledAt %M, FiledBy %L, FiledLog BIGINT)",
    // A unit's working day when it does not start at midnight: minutes after
    // midnight, for the unit and the units below it that set none.
    "CREATE TABLE UnitDayStart (ChiID INTEGER, DayStart INTEGER)",
    // A clerk's corrections of the punches, never edits of them: a punch
    // added by hand (its own InOutReco row, terminal address 0) or one the
    // terminal or a file gave marked void (kept in InOutReco, left out of
    // every result), with the reason, who and when, and the audit entry.
    "CREATE TABLE PunchMark (cardid %T, datatime %M, MachAddr INTEGER, Kind %L, Reason %L, MarkedBy %L, MarkedAt %M, LogID BIGINT)",
    // A day's exception a clerk has seen and accepted as it stands.
    "CREATE TABLE DayAccept (EmpID %T, CardID %T, WorkDay %D, Kind %L, Reason %L, AcceptedBy %L, AcceptedAt %M, LogID BIGINT)",
};

// Indexes created with their own table.
const char *const kOwnIndexes[] = {
    // A terminal record is held back once.
    "CREATE UNIQUE INDEX HeldBackReco_record ON HeldBackReco (MachAddr, UserID, RawClock)",
    // One mark of a kind per punch.
    "CREATE UNIQUE INDEX PunchMark_punch ON PunchMark (cardid, datatime, Kind)",
    "CREATE UNIQUE INDEX DayAccept_day ON DayAccept (EmpID, CardID, WorkDay, Kind)",
};

// Columns added to the suite's own tables since they were first created.
struct OwnColumn {
    const char *table, *column, *type;
};
const OwnColumn kOwnColumns[] = {
    // The terminal's clock minus the PC's, seconds; NULL: unknown.
    {"CollectHistory", "ClockOffset", "INTEGER"},
    // Records a collection did not store because they cannot be filed exactly.
    {"CollectHistory", "HeldBack", "INTEGER"},
    // How the collection ended, as a code (CollectRecord::Result).
    {"CollectHistory", "Result", "TEXT"},
    // A watch's session: where it stands (live, catching-up, terminal-lost,
    // database-lost, stopped) and since when.
    {"CollectHistory", "WatchState", "TEXT"},
    {"CollectHistory", "StateSince", "%M"},
    // A watch's session: until when its state holds; the watch writes it at
    // every keep-alive while it stores, so a watch frozen or blocked is seen.
    {"CollectHistory", "FreshUntil", "%M"},
    // A watch's session: when its last reconciliation matched, so everything
    // the terminal held until then is stored.
    {"CollectHistory", "CompleteTo", "%M"},
    // A run's rows by its views (one, two, three, four or more punches), so
    // that a view's count is not a count of the sheet; NULL: not told.
    {"SummaryRun", "Rows1", "INTEGER"},
    {"SummaryRun", "Rows2", "INTEGER"},
    {"SummaryRun", "Rows3", "INTEGER"},
    {"SummaryRun", "Rows4", "INTEGER"},
};

QString dialectSql(const char *tmpl, Dialect d)
{
    QString s = QString::fromUtf8(tmpl);
    if (d == Dialect::SQLite) {
        s.replace(QLatin1String("%T"), QLatin1String("TEXT COLLATE NOCASE"));
        s.replace(QLatin1String("%L"), QLatin1String("TEXT"));
        s.replace(QLatin1String("%D"), QLatin1String("TEXT"));
        s.replace(QLatin1String("%M"), QLatin1String("TEXT"));
    } else {
        s.replace(QLatin1String("%T"), QLatin1String("TEXT COLLATE ci"));
        s.replace(QLatin1String("%L"), QLatin1String("TEXT"));
        s.replace(QLatin1String("%D"), QLatin1String("DATE"));
        s.replace(QLatin1String("%M"), QLatin1String("TIMESTAMP(0)"));
    }
    return s;
}

// Text that compares without regard to letter case (PostgreSQL).
bool createCollation(Connection &cn, Error *err)
{
    return cn.dialect() == Dialect::SQLite ||
           cn.exec(QStringLiteral("CREATE COLLATION IF NOT EXISTS ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false)"), {}, err);
}

} // namespace

QStringList schemaTables()
{
    return {QStringLiteral("PersInfo"),  QStringLiteral("InOutReco"), QStringLiteral("EmpSheet"), QStringLiteral("MachineInfo"),
            QStringLiteral("TableInfo"), QStringLiteral("Dict_Pub"),  QStringLiteral("TableA"),   QStringLiteral("UpdatePay")};
}

bool createSchema(Connection &cn, Error *err)
{
    for (const QString &t : schemaTables()) {
        const auto real = cn.tableNamed(t);
        if (!real.report(err)) return false;
        if (*real) {
            if (err) *err = Error(ErrDatabase, QStringLiteral("資料庫 %1 已有表 %2，未建立任何表").arg(cn.url().display(), **real));
            return false;
        }
    }
    Transaction tx(cn);
    if (!tx.begin(err) || !createCollation(cn, err)) return false;
    for (const char *stmt : kTables) {
        Error e;
        if (!cn.exec(dialectSql(stmt, cn.dialect()), {}, &e)) {
            if (err) *err = Error(e.number, QStringLiteral("建立表失敗：%1").arg(e.text));
            return false;
        }
    }
    return createOwnTables(cn, err) && tx.commit(err);
}

QStringList ownTables()
{
    QStringList out;
    for (const char *stmt : kOwnTables)
        if (QLatin1String(stmt).startsWith(QLatin1String("CREATE TABLE "))) out << QString::fromLatin1(stmt).section(QLatin1Char(' '), 2, 2);
    return out;
}

Result<QStringList> ownTablesMissing(Connection &cn)
{
    const auto have = cn.tables();
    if (!have) return Failure{have.error()};
    QStringList out;
    for (const char *stmt : kOwnTables) {
        const QString name = QString::fromLatin1(stmt).section(QLatin1Char(' '), 2, 2);
        if (!have->contains(name, Qt::CaseInsensitive)) out << name;
    }
    return out;
}

Result<bool> auditSequenceMissing(Connection &cn)
{
    if (cn.dialect() == Dialect::SQLite) return false;
    const auto log = cn.hasTable(QStringLiteral("AuditLog"));
    if (!log.ok() || !*log) return log;
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT to_regclass('auditlog_logid_seq')"));
    if (!rs) return Failure{rs.error()};
    return rs->field(0).isNull();
}

bool addAuditSequence(Connection &cn, Error *err)
{
    // Numbers for the audit log's writers side by side, after those in use.
    const auto missing = auditSequenceMissing(cn);
    if (!missing.report(err)) return false;
    return !*missing || (cn.exec(QStringLiteral("CREATE SEQUENCE auditlog_logid_seq"), {}, err) &&
                         cn.exec(QStringLiteral("SELECT setval('auditlog_logid_seq', (SELECT coalesce(max(LogID), 0) + 1 FROM AuditLog), false)"), {}, err));
}

Result<QStringList> ownColumnsMissing(Connection &cn)
{
    QStringList out;
    for (const OwnColumn &c : kOwnColumns) {
        const auto table = cn.tableNamed(QLatin1String(c.table));
        if (!table.ok()) return Failure{table.error()};
        if (!*table) continue;
        const auto column = cn.columnNamed(**table, QLatin1String(c.column));
        if (!column.ok()) return Failure{column.error()};
        if (!*column) out << QStringLiteral("%1.%2").arg(QLatin1String(c.table), QLatin1String(c.column));
    }
    return out;
}

bool addOwnColumns(Connection &cn, Error *err)
{
    const auto missing = ownColumnsMissing(cn);
    if (!missing.report(err)) return false;
    for (const OwnColumn &c : kOwnColumns) {
        if (!missing->contains(QStringLiteral("%1.%2").arg(QLatin1String(c.table), QLatin1String(c.column)))) continue;
        const auto table = cn.tableNamed(QLatin1String(c.table));
        if (!table.report(err)) return false;
        if (!cn.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                         .arg(table->value_or(QLatin1String(c.table)), QLatin1String(c.column), dialectSql(c.type, cn.dialect())),
                     {}, err))
            return false;
    }
    return true;
}

static bool createOwnTablesOnly(Connection &cn, Error *err);

bool createOwnTables(Connection &cn, Error *err)
{
    return createOwnTablesOnly(cn, err) && addAuditSequence(cn, err);
}

static bool createOwnTablesOnly(Connection &cn, Error *err)
{
    const auto missing = ownTablesMissing(cn);
    if (!missing.report(err)) return false;
    if (!missing->isEmpty() && !createCollation(cn, err)) return false;
    for (const char *stmt : kOwnTables) {
        if (!missing->contains(QString::fromLatin1(stmt).section(QLatin1Char(' '), 2, 2))) continue;
        Error e;
        if (!cn.exec(dialectSql(stmt, cn.dialect()), {}, &e)) {
            if (err) *err = Error(e.number, QStringLiteral("建立表失敗：%1").arg(e.text));
            return false;
        }
        const QString table = QString::fromLatin1(stmt).section(QLatin1Char(' '), 2, 2);
        for (const char *index : kOwnIndexes)
            if (QString::fromLatin1(index).section(QLatin1Char(' '), 5, 5) == table && !cn.exec(QString::fromLatin1(index), {}, err)) return false;
    }
    return true;
}

} // namespace att
