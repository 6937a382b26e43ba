// The data layer: where the connection comes from, result sets, and the schema
// rules the other parts rely on (days compare as days, names and texts ignore
// letter case) on both databases.
#include "support/testdb.h"

#include "common/core/db.h"
#include "common/core/schema.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace att;

// Exercises the data layer as Qt Test slots: Qt calls a slot ending in _data first, then runs its
// namesake once for each row it added. The first group takes its rows from test::addDialectRows,
// so one body is checked against each dialect, while the later group builds addresses, settings
// files or special connections itself. Several tests change state shared by the whole process,
// such as the default locale, environment variables and the settings file. Later slots in the same
// run would see those changes, so the tests reset them.
class TestDb : public QObject {
    Q_OBJECT
private slots:
    void dayStoredAsIsoIsFoundByBoundDay_data() { test::addDialectRows(); }
    void dayStoredAsIsoIsFoundByBoundDay();
    void rangeOrdersByDateNotText_data() { test::addDialectRows(); }
    void rangeOrdersByDateNotText();
    void namesAndTextsIgnoreCase_data() { test::addDialectRows(); }
    void namesAndTextsIgnoreCase();
    void resultSetCountsAndNesting_data() { test::addDialectRows(); }
    void resultSetCountsAndNesting();
    void uniquePunchPerCardAndMoment_data() { test::addDialectRows(); }
    void uniquePunchPerCardAndMoment();
    void longPunchTextsFit_data() { test::addDialectRows(); }
    void longPunchTextsFit();
    void initRefusesExistingTables_data() { test::addDialectRows(); }
    void initRefusesExistingTables();

    void urlForms_data();
    void urlForms();
    void missingSqliteFileNamesPathAndRemedy();
    void unreachableServerNamesDatabaseNotPassword();
    void connectionSourceOrder();
    void settingsFilesLayered_data();
    void settingsFilesLayered();
    void clerkWordsForDriverErrors_data();
    void clerkWordsForDriverErrors();
    void clerkWordsForLostSessions_data();
    void clerkWordsForLostSessions();
    void readOnlyFileSaidReadOnly();
    void libpqSettingsReachTheSession();
};

void TestDb::dayStoredAsIsoIsFoundByBoundDay()
{
    ATT_OPEN_DB(cn);
    // The day goes in as plain ISO text but is looked up through dayParam below, so the two forms
    // must agree in the database.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (1, '000001', ?, ?)"),
                      {QStringLiteral("2024-03-05"), QStringLiteral("2024-03-05 08:30:00")}));
    // A day formatted by the default locale, such as 05.03.24 under de_DE, would no longer match
    // the stored 2024-03-05.
    for (const char *locale : {"zh_TW", "en_US", "de_DE"}) {
        QLocale::setDefault(QLocale(QString::fromLatin1(locale)));
        Error e;
        ResultSet rs = test::query(*cn, QStringLiteral("SELECT datatime FROM InOutReco WHERE datadate = ?"), {cn->dayParam(QDate(2024, 3, 5))}, &e);
        QVERIFY2(!e, qPrintable(e.text));
        QCOMPARE(rs.recordCount(), 1);
        QCOMPARE(momentFromVariant(rs.field(0)), wallClock(QDate(2024, 3, 5), QTime(8, 30)));
    }
    // The default locale belongs to the process, so the tests that follow would otherwise run
    // under de_DE.
    QLocale::setDefault(QLocale::c());
}

void TestDb::rangeOrdersByDateNotText()
{
    ATT_OPEN_DB(cn);
    // Days 1 and 31 sit exactly on the bounds and show that BETWEEN includes both. Compared as
    // unpadded text, the order would be 1, 10, 31, 9.
    for (int day : {1, 9, 10, 31})
        QVERIFY(
            test::run(*cn, QStringLiteral("INSERT INTO EmpSheet (EmpID, DateValue, IOSum) VALUES ('000001', ?, '1')"), {cn->dayParam(QDate(2024, 3, day))}));
    // One day past the upper bound, so it must be missing from the result.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO EmpSheet (EmpID, DateValue, IOSum) VALUES ('000001', ?, '1')"), {cn->dayParam(QDate(2024, 4, 1))}));
    Error e;
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT DateValue FROM EmpSheet WHERE DateValue BETWEEN ? AND ? ORDER BY DateValue"),
                               {cn->dayParam(QDate(2024, 3, 1)), cn->dayParam(QDate(2024, 3, 31))}, &e);
    QVERIFY2(!e, qPrintable(e.text));
    QList<QDate> got;
    for (const auto &row : rs.rows())
        got << dayFromVariant(row[0]);
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between the macro's arguments.
    QCOMPARE(got, (QList<QDate>{QDate(2024, 3, 1), QDate(2024, 3, 9), QDate(2024, 3, 10), QDate(2024, 3, 31)}));
}

void TestDb::namesAndTextsIgnoreCase()
{
    ATT_OPEN_DB(cn);
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO TableInfo (TableName, FieldName, Info) VALUES ('PersInfo', 'Dept', '部門')")));
    Error e;
    // Table name, column names and the compared value all differ in case from what was created and
    // inserted.
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT fieldname FROM tableinfo WHERE TABLENAME = 'Persinfo'"), {}, &e);
    QVERIFY2(!e, qPrintable(e.text));
    QCOMPARE(rs.recordCount(), 1);
    QCOMPARE(rs.text(QStringLiteral("FieldName")), QStringLiteral("Dept"));
    // The same comparison with a bound value, because a parameter can be compared under other
    // rules than a literal in the statement.
    rs = test::query(*cn, QStringLiteral("SELECT Info FROM TableInfo WHERE TableName = ?"), {QStringLiteral("PERSINFO")}, &e);
    QCOMPARE(rs.recordCount(), 1);
    // valueOr({}) turns a failed lookup into an empty optional, so this check fails both on an
    // error and on a table that was not found.
    QVERIFY(cn->tableNamed(QStringLiteral("persinfo")).valueOr({}).has_value());
    QVERIFY(cn->columnNamed(QStringLiteral("PERSINFO"), QStringLiteral("empid")).valueOr({}).has_value());
    // The result has two layers: ok() tells that the lookup itself worked, and the optional inside
    // tells whether the table exists. An unknown name is an empty answer, not an error.
    const auto none = cn->tableNamed(QStringLiteral("NoSuchTable"));
    QVERIFY(none.ok() && !*none);
}

void TestDb::resultSetCountsAndNesting()
{
    ATT_OPEN_DB(cn);
    // Rows 0, 1 and 2 get parent 0, and rows 3 to 6 get parent 1. Row 0 is therefore its own
    // parent.
    for (int i = 0; i < 7; ++i)
        QVERIFY(
            test::run(*cn, QStringLiteral("INSERT INTO Dict_Pub (ChiID, ParID, SubItem) VALUES (?, ?, ?)"), {i, i < 3 ? 0 : 1, QStringLiteral("u%1").arg(i)}));
    Error e;
    ResultSet outer = test::query(*cn, QStringLiteral("SELECT ChiID, SubItem FROM Dict_Pub WHERE ParID = 0"), {}, &e);
    QCOMPARE(outer.recordCount(), 3);
    int innerTotal = 0;
    for (const auto &row : outer.rows()) {
        // A second query on the same connection while the outer rows are still being walked.
        // Parents 0, 1 and 2 yield 3, 4 and 0 rows.
        ResultSet inner = test::query(*cn, QStringLiteral("SELECT ChiID FROM Dict_Pub WHERE ParID = ?"), {row[0]}, &e);
        QVERIFY(inner.isOpen());
        innerTotal += inner.recordCount();
        QVERIFY(outer.isOpen());
    }
    QCOMPARE(innerTotal, 7); // three under 0 (0 itself among them) and four under 1
    // Walking rows() must not move the row that text() reads from, so this still gives the first
    // row. The column is found whatever the case of its name.
    QCOMPARE(outer.text(QStringLiteral("SUBITEM")), QStringLiteral("u0"));
    outer.close();
    QVERIFY(!outer.isOpen());
    QCOMPARE(outer.recordCount(), 0);
    // A query without matches leaves an open set with no rows, unlike the closed set above. Both
    // count 0, so only isOpen() tells them apart.
    ResultSet none = test::query(*cn, QStringLiteral("SELECT ChiID FROM Dict_Pub WHERE ParID = 99"), {}, &e);
    QVERIFY(none.isOpen());
    QCOMPARE(none.recordCount(), 0);
    // Reading a field when there is no row gives an empty text.
    QVERIFY(none.text(0).isEmpty());
}

void TestDb::uniquePunchPerCardAndMoment()
{
    ATT_OPEN_DB(cn);
    const QString ins = QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (?, ?, ?, ?)");
    const QVariant day = cn->dayParam(QDate(2024, 3, 5));
    const QVariant t = cn->momentParam(QDateTime(QDate(2024, 3, 5), QTime(8, 30)));
    QVERIFY(test::run(*cn, ins, {1, QStringLiteral("12345A"), day, t}));
    Error e;
    // Only the case of the card's last letter and the machine number differ from the first punch.
    // The refusal shows that case does not make a new card and that MachAddr is not part of the
    // unique key.
    QVERIFY(!test::run(*cn, ins, {2, QStringLiteral("12345a"), day, t}, &e));
    QVERIFY(e.isSet());
    // One minute later the same card is accepted, so the key covers the moment and not just the
    // day.
    QVERIFY(test::run(*cn, ins, {2, QStringLiteral("12345A"), day, cn->momentParam(QDateTime(QDate(2024, 3, 5), QTime(8, 31)))}));
}

void TestDb::longPunchTextsFit()
{
    ATT_OPEN_DB(cn);
    QStringList punches;
    for (int i = 0; i < 60; ++i)
        punches << QStringLiteral("08:%1:00[255]").arg(i, 2, 10, QLatin1Char('0'));
    // 60 punches of 13 characters, 59 slashes and the closing space make 840 characters. The space
    // at the end must survive the round trip too, since the texts are compared exactly.
    const QString text = punches.join(QLatin1Char('/')) + QLatin1Char(' ');
    QVERIFY(text.size() > 600);
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO EmpSheet (EmpID, EmpInOut, IOSum) VALUES ('1', ?, '60')"), {text}));
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT EmpInOut FROM EmpSheet"));
    QCOMPARE(rs.text(0), text);
}

void TestDb::initRefusesExistingTables()
{
    ATT_OPEN_DB(cn);
    Error e;
    // The opened database already holds the tables, as the inserts in the other tests rely on, so
    // a second creation has to fail.
    QVERIFY(!createSchema(*cn, &e));
    // Case is ignored because PostgreSQL folds unquoted names to lower case and may report
    // persinfo.
    QVERIFY(e.text.contains(QLatin1String("PersInfo"), Qt::CaseInsensitive));
}

void TestDb::urlForms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    // Compared only for accepted addresses; refused rows leave it empty.
    QTest::addColumn<QString>("display");
    QTest::newRow("sqlite url") << "sqlite:/var/a.db" << true << "sqlite:/var/a.db";
    QTest::newRow("bare path is sqlite") << "/var/b.db" << true << "sqlite:/var/b.db";
    QTest::newRow("postgresql") << "postgresql://clerk@db.local:5433/att" << true << "postgresql://clerk@db.local:5433/att";
    QTest::newRow("schema kept") << "postgresql://u@h/att?schema=site1" << true << "postgresql://u@h/att?schema=site1";
    QTest::newRow("no database name") << "postgresql://u@h:5432/" << false << "";
    QTest::newRow("password refused") << "postgresql://u:secret@h/att" << false << "";
    // The semicolon would end a statement if the schema name were ever placed in SQL text, so the
    // parser must refuse it.
    QTest::newRow("hostile schema") << "postgresql://u@h/att?schema=a;drop" << false << "";
    QTest::newRow("empty") << "  " << false << "";
}

void TestDb::urlForms()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QString, display);
    QString why;
    const auto u = DbUrl::parse(text, &why);
    QCOMPARE(u.has_value(), ok);
    // A refusal must give a reason, and that reason must not repeat the password from the rejected
    // address.
    if (ok)
        QCOMPARE(u->display(), display);
    else
        QVERIFY(!why.isEmpty() && !why.contains(QLatin1String("secret")));
}

void TestDb::missingSqliteFileNamesPathAndRemedy()
{
    QTemporaryDir dir;
    // The directory exists and only the file is missing, so the failure can come from nothing
    // else.
    const QString path = dir.filePath(QStringLiteral("nothing-here.db"));
    Error e;
    QVERIFY(!Connection::open(QStringLiteral("sqlite:") + path, &e));
    QVERIFY(e.text.contains(path));
    QVERIFY(e.text.contains(QLatin1String("attendctl demo")));
    QVERIFY(e.text.contains(QLatin1String("attendctl init")));
    // SQLite by default creates a missing file on opening. A mistyped path must not leave an empty
    // database behind.
    QVERIFY(!QFile::exists(path));
}

void TestDb::unreachableServerNamesDatabaseNotPassword()
{
    // libpq takes the password from this variable, so it is in play during the attempt without
    // being part of the address.
    qputenv("PGPASSWORD", "hunter2-secret");
    Error e;
    // Nothing normally listens on port 1 of the loopback address, so the attempt fails without
    // needing a real server.
    QVERIFY(!Connection::open(QStringLiteral("postgresql://clerk@127.0.0.1:1/attendance"), &e));
    // Cleared before the checks, because a failing check returns from the test at once.
    qunsetenv("PGPASSWORD");
    QVERIFY(e.text.contains(QLatin1String("postgresql://clerk@127.0.0.1:1/attendance")));
    QVERIFY(!e.text.contains(QLatin1String("hunter2")));
    // The clerk reads where and why in Chinese; the driver's words are the details.
    const ClerkReport r = clerkReport(e);
    QVERIFY2(r.description.contains(QLatin1String("postgresql://clerk@127.0.0.1:1/attendance")), qPrintable(r.description));
    QVERIFY2(r.description.contains(QStringLiteral("無法連線到資料庫伺服器")), qPrintable(r.description));
    QVERIFY(!r.details.isEmpty());
}

// libpq's own words when the server ended a session, which come without a
// state (a statement sent, COPY): the clerk reads the cause in Chinese.
void TestDb::clerkWordsForLostSessions_data()
{
    QTest::addColumn<QString>("driverText");
    QTest::newRow("ended by the server") << QStringLiteral(
        "FATAL:  terminating connection due to administrator command\nserver closed the connection unexpectedly");
    QTest::newRow("send failed") << QStringLiteral("could not send data to server: Broken pipe");
    QTest::newRow("receive failed") << QStringLiteral("could not receive data from server: Connection reset by peer");
}

void TestDb::clerkWordsForLostSessions()
{
    QFETCH(QString, driverText);
    // The message carries a file prefix in front of the driver's words, while driverText holds
    // those words alone.
    Error e(ErrDatabase, QStringLiteral("檔案 /tmp/good.txt：") + driverText);
    e.driverText = driverText;
    const ClerkReport r = clerkReport(e);
    QVERIFY2(r.description.contains(QStringLiteral("無法連線到資料庫伺服器")) && !r.description.contains(QLatin1String("connection")),
             qPrintable(r.description));
    // The details are the driver's words exactly, without the file prefix that was in the message.
    QCOMPARE(r.details, driverText);
}

void TestDb::clerkWordsForDriverErrors_data()
{
    QTest::addColumn<QString>("dialect");
    // When true, a second connection holds a lock while the failing statement runs.
    QTest::addColumn<bool>("otherHoldsLock");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("cause"); // empty: the driver's words stay
    // Roles belong to the whole server and outlive a test schema, hence the check before creating
    // one. USAGE on the schema is granted so that the table is found and the refusal concerns the
    // table; without it PostgreSQL would report the table as missing.
    const QString noRole =
        QStringLiteral("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'att_no_rights') THEN CREATE ROLE att_no_rights; END IF;"
                       " EXECUTE format('GRANT USAGE ON SCHEMA %I TO att_no_rights', current_schema()); END $$;\n"
                       "SET ROLE att_no_rights");
    struct Row {
        const char *name, *dialect;
        bool lock;
        QString setup, failing, cause;
    };
    // An empty setup means no preparation. The 50 ms timeouts keep the locked rows from waiting
    // long. SQLite does not lower max_page_count below the present size, so asking for 1 freezes
    // the file as it is and the new table finds no page. The misspelt SELEC rows stand for faults
    // that have no Chinese wording.
    const Row rows[] = {
        {"sqlite missing table", "sqlite", false, {}, "SELECT * FROM EmpSheetGone", "沒有資料表「EmpSheetGone」"},
        {"sqlite missing column", "sqlite", false, {}, "SELECT NoSuchCol FROM PersInfo", "沒有欄位「NoSuchCol」"},
        {"sqlite insert missing column", "sqlite", false, {}, "INSERT INTO PersInfo (NoSuchCol) VALUES (1)", "沒有欄位「NoSuchCol」"},
        {"sqlite locked", "sqlite", true, "PRAGMA busy_timeout = 50", "DELETE FROM PersInfo", "正被另一個程式"},
        {"sqlite read-only", "sqlite", false, "PRAGMA query_only = 1", "DELETE FROM PersInfo", "唯讀"},
        {"sqlite disk full", "sqlite", false, "PRAGMA max_page_count = 1", "CREATE TABLE Grows (x TEXT)", "磁碟已滿"},
        {"sqlite other fault", "sqlite", false, {}, "SELEC 1", {}},
        {"pg missing table", "postgresql", false, {}, "SELECT * FROM EmpSheetGone", "沒有資料表「empsheetgone」"},
        {"pg missing column", "postgresql", false, {}, "SELECT NoSuchCol FROM PersInfo", "沒有欄位「nosuchcol」"},
        {"pg insert missing column", "postgresql", false, {}, "INSERT INTO PersInfo (NoSuchCol) VALUES (1)", "沒有欄位「nosuchcol」"},
        {"pg locked", "postgresql", true, "SET lock_timeout = '50ms'", "DELETE FROM PersInfo", "已鎖定"},
        {"pg read-only", "postgresql", false, "SET default_transaction_read_only = on", "DELETE FROM PersInfo", "唯讀"},
        {"pg permission denied", "postgresql", false, noRole, "SELECT * FROM PersInfo", "權限"},
        {"pg other fault", "postgresql", false, {}, "SELEC 1", {}},
    };
    for (const Row &r : rows)
        QTest::newRow(r.name) << QString::fromLatin1(r.dialect) << r.lock << r.setup << r.failing << r.cause;
}

void TestDb::clerkWordsForDriverErrors()
{
    QFETCH(QString, dialect);
    QFETCH(bool, otherHoldsLock);
    QFETCH(QString, setup);
    QFETCH(QString, failing);
    QFETCH(QString, cause);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    // The address is handed back so that a second connection can reach the same database.
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn);
    // Declared outside the block so that the lock lasts beyond it, through the failing statement.
    std::unique_ptr<Connection> other;
    if (otherHoldsLock) {
        Error oe;
        other = Connection::open(url, &oe);
        QVERIFY2(other, qPrintable(oe.text));
        // Both transactions are left open on purpose: the locks last only until the transaction
        // ends, and PostgreSQL accepts LOCK TABLE only inside one.
        QVERIFY(test::execAll(*other, test::isSqlite(*cn) ? QStringLiteral("BEGIN EXCLUSIVE")
                                                          : QStringLiteral("BEGIN;\nLOCK TABLE PersInfo IN ACCESS EXCLUSIVE MODE")));
    }
    // The settings apply to this session only, so they must be made on the connection that runs
    // the failing statement.
    if (!setup.isEmpty()) QVERIFY(test::execAll(*cn, setup));
    Error e;
    QVERIFY(!test::run(*cn, failing, {}, &e));
    // Leaves the restricted role before any check can end the test. It changes nothing for rows
    // that set no role.
    if (!test::isSqlite(*cn)) test::run(*cn, QStringLiteral("RESET ROLE"));
    const ClerkReport r = clerkReport(e);
    QVERIFY2(r.text.startsWith(QString::number(e.number) + QLatin1Char(',')), qPrintable(r.text));
    // For a fault without a known cause the report keeps the error's own text, and the details
    // stay empty because they would only repeat it.
    if (cause.isEmpty()) {
        QCOMPARE(r.text, e.report());
        QVERIFY(r.details.isEmpty());
        return;
    }
    QVERIFY2(r.text.contains(cause, Qt::CaseInsensitive), qPrintable(r.text + QStringLiteral(" / ") + e.text));
    // The driver's English is gone from the text and kept as the details.
    QVERIFY2(!r.text.contains(e.driverText), qPrintable(r.text));
    // An empty driverText would let the next check pass for any details, since every text starts
    // with the empty one.
    QVERIFY(!e.driverText.isEmpty());
    QVERIFY(r.details.startsWith(e.driverText));
}

void TestDb::connectionSourceOrder()
{
    // With neither variable nor settings file, only the built-in default remains. Each step below
    // then adds a source that outranks the one before.
    qunsetenv("ATTENDANCE_DB");
    QFile::remove(settingsFilePath());
    QCOMPARE(resolveDbUrlText(), QStringLiteral("sqlite:") + defaultSqlitePath());
    QDir().mkpath(QFileInfo(settingsFilePath()).absolutePath());
    {
        // The inner block matters: QSettings writes its changes out at the latest when it is
        // destroyed, so the file is complete before the next lookup.
        QSettings s(settingsFilePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("url"), QStringLiteral("postgresql://clerk@server/att"));
    }
    QCOMPARE(resolveDbUrlText(), QStringLiteral("postgresql://clerk@server/att"));
    // The settings file is still there, so this shows the variable winning over it.
    qputenv("ATTENDANCE_DB", "sqlite:/tmp/from-env.db");
    QCOMPARE(resolveDbUrlText(), QStringLiteral("sqlite:/tmp/from-env.db"));
    // An explicit override beats both other sources and comes back as given, without a sqlite:
    // prefix.
    QCOMPARE(resolveDbUrlText(QStringLiteral("/tmp/override.db")), QStringLiteral("/tmp/override.db"));
    qunsetenv("ATTENDANCE_DB");
    QFile::remove(settingsFilePath());
}

// The user's database.ini, then the machine's: a file that names no
// database (the package's sample, all comments) changes nothing; one with
// settings but no address is a slip that stops the programs.
void TestDb::settingsFilesLayered_data()
{
    QTest::addColumn<QByteArray>("user"); // empty: no file
    QTest::addColumn<QByteArray>("machine");
    QTest::addColumn<QString>("url"); // "default": the default file
    QTest::addColumn<bool>("problem");
    // Covers both comment signs, # and ;, including a section header that is commented out.
    const QByteArray sample = "# url=postgresql://clerk@dbserver/attendance\n; [database]\n";
    QTest::newRow("the package's sample alone") << QByteArray() << sample << QStringLiteral("default") << false;
    QTest::newRow("both all comments") << sample << sample << QStringLiteral("default") << false;
    QTest::newRow("the machine's names one") << sample << QByteArray("url=sqlite:/srv/site.db\n") << QStringLiteral("sqlite:/srv/site.db") << false;
    // The user's file has the key under [database] and the machine's has it without a section;
    // both forms are accepted.
    QTest::newRow("the user's first") << QByteArray("[database]\nurl=sqlite:/home/a.db\n") << QByteArray("url=sqlite:/srv/site.db\n")
                                      << QStringLiteral("sqlite:/home/a.db") << false;
    // The key is uri instead of url, so the file has a setting but no address. The url column
    // stays empty because it is not compared when a problem is expected.
    QTest::newRow("a slip in the user's") << QByteArray("uri=sqlite:/home/a.db\n") << QByteArray() << QString() << true;
}

void TestDb::settingsFilesLayered()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, machine);
    QFETCH(QString, url);
    QFETCH(bool, problem);
    qunsetenv("ATTENDANCE_DB");
    QTemporaryDir machineDir;
    const QByteArray savedDirs = qgetenv("XDG_CONFIG_DIRS");
    // Points the lookup of the machine's file at an empty temporary directory, so a real one on
    // the computer cannot affect the result.
    qputenv("XDG_CONFIG_DIRS", machineDir.path().toUtf8());
    // Runs even when a check fails and returns early, so neither the variable nor the user's file
    // leaks into later tests.
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_CONFIG_DIRS", savedDirs);
        QFile::remove(settingsFilePath());
    });
    const auto write = [](const QString &path, const QByteArray &text) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        // True only if every byte was accepted. The file closes on return, so its content is on
        // disk before it is read back.
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    QFile::remove(settingsFilePath());
    if (!user.isEmpty()) QVERIFY(write(settingsFilePath(), user));
    if (!machine.isEmpty()) QVERIFY(write(machineDir.filePath(QStringLiteral("attendance/database.ini")), machine));
    QString said;
    const QString got = resolveDbUrlText({}, &said);
    // A message must appear exactly when a problem is expected; files that hold only comments stay
    // silent.
    QCOMPARE(!said.isEmpty(), problem);
    if (!problem) QCOMPARE(got, url == QLatin1String("default") ? QStringLiteral("sqlite:") + defaultSqlitePath() : url);
}

QTEST_GUILESS_MAIN(TestDb)
void TestDb::readOnlyFileSaidReadOnly()
{
    // An immutable file (chattr +i) stops even root from writing: the error
    // must say read-only, not a full disk.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ro.db"));
    {
        // The block closes this connection before the file is made immutable. Passing true lets
        // open create the missing file, which it refuses to do without it.
        Error e;
        auto cn = Connection::open(QStringLiteral("sqlite:") + path, &e, true);
        QVERIFY2(cn, qPrintable(e.text));
        QVERIFY(createSchema(*cn, &e));
    }
    // Setting the attribute needs privileges and a file system that supports it. Any nonzero
    // result, including a chattr that cannot be started, skips the test.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) != 0) QSKIP("chattr +i is not possible here");
    // Declared after dir and therefore run before its destructor, because an immutable file could
    // not be deleted with the temporary directory.
    const auto unlock = qScopeGuard([&] { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path}); });
    Error e;
    // Opening has to succeed even though the file cannot be written; the error is expected only
    // from the insert.
    auto cn = Connection::open(QStringLiteral("sqlite:") + path, &e);
    QVERIFY2(cn, qPrintable(e.text));
    QVERIFY(
        !cn->exec(QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (1, '1', '2024-03-05', '2024-03-05 08:00:00')"), {}, &e));
    const ClerkReport said = clerkReport(e);
    QVERIFY2(said.description.contains(QStringLiteral("唯讀")) && !said.description.contains(QStringLiteral("磁碟已滿")), qPrintable(said.text));
}

void TestDb::libpqSettingsReachTheSession()
{
    ATT_REQUIRE_PG();
    QString url;
    // Only the address is wanted here; the test makes its own connection from an extended copy of
    // it.
    QVERIFY(test::openTestDb(QStringLiteral("postgresql"), false, &url));
    // Several hosts (the first missing), a spaced value, a server option.
    url.replace(QLatin1String("host="), QLatin1String("host=/nonexistent/socket,"));
    // The values are percent-encoded: %20 is a space and %3D an equals sign, so options reads -c
    // statement_timeout=4500.
    url += QStringLiteral("&application_name=clerk%20one&options=-c%20statement_timeout%3D4500");
    Error e;
    auto cn = Connection::open(url, &e);
    QVERIFY2(cn, qPrintable(e.text));
    const ResultSet rs = test::query(*cn, QStringLiteral("SELECT current_setting('application_name'), current_setting('statement_timeout')"));
    QCOMPARE(rs.text(0), QStringLiteral("clerk one"));
    // A bare number for this setting counts as milliseconds. PostgreSQL shows the largest unit
    // that fits evenly, so 4500 stays 4500ms where 4000 would read 4s.
    QCOMPARE(rs.text(1), QStringLiteral("4500ms"));
}

#include "tst_db.moc"
