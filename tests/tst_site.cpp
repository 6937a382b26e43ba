// A site set up from empty without SQL, through the real attendctl on both
// databases: the README's walk-through, CSV faults, and the audit log.
#include "support/testdb.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QElapsedTimer>

using namespace att;
using test::runAttendctl;

namespace {

// The directory comes from ATT_SOURCE_DIR in the environment, so the tests can run from any
// working directory. With the variable unset the path would begin at /examples/ and the imports
// that use it would fail.
QString examples(const QString &name)
{
    return qEnvironmentVariable("ATT_SOURCE_DIR") + QStringLiteral("/examples/") + name;
}

// Gives back the full path of the new file. The QFile closes as it goes out of scope, so the
// content is on disk before the caller starts attendctl on it. The directory belongs to the caller
// and must outlive the runs that read the file, since QTemporaryDir removes it on destruction.
QString writeFile(QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return f.fileName();
}

} // namespace

// Qt Test calls a slot once for each row its _data partner adds, and a slot without a partner
// once. Each call opens a database of its own, so no test relies on what another left behind. The
// CSV value and fault tests use SQLite; the tests of roles, restore and concurrent imports need
// PostgreSQL, because they rest on its locks and rights.
class TestSite : public QObject {
    Q_OBJECT
private slots:
    void walkThrough_data() { test::addDialectRows(); }
    void walkThrough();
    void csvFaults_data();
    void csvFaults();
    void csvValues_data();
    void csvValues();
    void largeStaffFileWhole();
    void siteImportsSideBySide_data();
    void siteImportsSideBySide();
    void grantGivesEachWorkWhatItNeeds_data();
    void grantGivesEachWorkWhatItNeeds();
    void grantLeavesTheLogAndTheSetUpAlone_data();
    void grantLeavesTheLogAndTheSetUpAlone();
    void grantTellsTheTruth();
    void restoreKeepsTheRights();
};

// One long session in which each step builds on the ones before: units before the staff placed in
// them, staff before the records, records before the summary. A command added, dropped or moved
// here may also change the action list compared at the end.
void TestSite::walkThrough()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    // Opened without the tables, which init creates below. The URL handed back lets attendctl, a
    // separate process, reach the same database.
    auto cn = test::openTestDb(dialect, false, &url);
    QVERIFY(cn);
    const QStringList db{QStringLiteral("--db"), url};
    // A failing command is only warned about here, with its stderr. The comparison of its output
    // at the call is what fails the test, and the warning then tells why.
    const auto run = [&](const QStringList &args) {
        const auto r = runAttendctl(db + args);
        if (r.exitCode != 0) qWarning("%s: %s", qPrintable(args.join(QLatin1Char(' '))), qPrintable(r.err));
        return r;
    };
    QCOMPARE(run({QStringLiteral("init")}).out, QStringLiteral("schema created\n"));
    QCOMPARE(run({QStringLiteral("company"), QStringLiteral("示範工廠")}).out, QStringLiteral("company 示範工廠\n"));
    QCOMPARE(run({QStringLiteral("units"), QStringLiteral("import"), examples(QStringLiteral("units.csv"))}).out, QStringLiteral("added=5 updated=0\n"));
    const QString units = run({QStringLiteral("units"), QStringLiteral("list")}).out;
    // Five fields a line, parted by tabs: path, ID, category, name, day start. The path is made of
    // the IDs, so unit 100 under 10 is Root.10.100. An empty day start still leaves its tab at the
    // line's end, and the comma in 裝配二組, 夜班 stays inside one name.
    QCOMPARE(units, QStringLiteral("Root.10\t10\t部門\t生產部\t\nRoot.10.100\t100\t班組\t裝配一組\t\nRoot.10.101\t101\t班組\t裝配二組, 夜班\t\n"
                                   "Root.11\t11\t部門\t品管部\t\nRoot.11.110\t110\t班組\t檢驗組\t\n"));
    // The optional day_start column: a unit's own start, or none (inherited).
    QTemporaryDir days;
    const QString nights = writeFile(days, QStringLiteral("nights.csv"), "id,parent,category,name,day_start\n10,,部門,生產部,06:00\n100,10,班組,裝配一組,\n");
    // Unit 100 is written just as it already stood and is counted all the same: updated counts the
    // rows whose ID was found, not the values that changed.
    QCOMPARE(run({QStringLiteral("units"), QStringLiteral("import"), nights}).out, QStringLiteral("added=0 updated=2\n"));
    // Root.11 is not in nights.csv and must still be listed as before: an import leaves units
    // alone that its file does not name.
    const QStringList listed = run({QStringLiteral("units"), QStringLiteral("list")}).out.split(QLatin1Char('\n'));
    // The unit's own start; empty where inherited or midnight.
    for (const QString &line : {QStringLiteral("Root.10\t10\t部門\t生產部\t06:00"), QStringLiteral("Root.10.100\t100\t班組\t裝配一組\t"),
                                QStringLiteral("Root.11\t11\t部門\t品管部\t")})
        QVERIFY2(listed.contains(line), qPrintable(listed.join(QLatin1Char('|'))));
    // Takes unit 10 from 06:00 back to midnight before records are imported and summarised.
    QCOMPARE(run({QStringLiteral("units"), QStringLiteral("set-day-start"), QStringLiteral("--node"), QStringLiteral("Root.10"), QStringLiteral("00:00")}).out,
             QStringLiteral("day-start Root.10 00:00\n"));
    QCOMPARE(run({QStringLiteral("staff"), QStringLiteral("import"), examples(QStringLiteral("staff.csv"))}).out, QStringLiteral("added=3 updated=0\n"));
    // One new and one known employee in the same file. Together with the three from staff.csv the
    // site now has four.
    QCOMPARE(run({QStringLiteral("staff"), QStringLiteral("import"), examples(QStringLiteral("staff-changes.csv"))}).out,
             QStringLiteral("added=1 updated=1\n"));
    QCOMPARE(run({QStringLiteral("staff"), QStringLiteral("list"), QStringLiteral("--node"), QStringLiteral("Root.10.100")}).out,
             QStringLiteral("100001\t100001\t陳大文\t生產部\t裝配一組\n100003\t100003\t黃美玲\t生產部\t裝配一組\n"));
    QCOMPARE(
        run({QStringLiteral("terminals"), QStringLiteral("add"), QStringLiteral("--addr"), QStringLiteral("1"), QStringLiteral("--port"), QStringLiteral("1")})
            .out,
        QStringLiteral("added\n"));
    // The add above named no kind, so this also pins the default, 進出登記.
    QCOMPARE(run({QStringLiteral("terminals"), QStringLiteral("list")}).out, QStringLiteral("1\t1\t進出登記\n"));
    // The walk-through's records: three known cards and one that belongs to
    // nobody, in the month it summarises.
    const auto imported = run({QStringLiteral("import"), examples(QStringLiteral("records-site.txt"))});
    // All seven are stored, the one of the unknown card included. That one is reported on stderr
    // and does not lower the count.
    QCOMPARE(imported.out, QStringLiteral("lines=7 added=7\n"));
    QVERIFY2(imported.err.contains(QStringLiteral("其中 1 筆記錄的卡號不屬於任何員工")), qPrintable(imported.err));
    // Two employees in Root.10.100 times the 31 days of March make 62: a row is written for a day
    // without punches too.
    QCOMPARE(run({QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-03-01"), QStringLiteral("--to"), QStringLiteral("2024-03-31"),
                  QStringLiteral("--node"), QStringLiteral("Root.10.100")})
                 .out,
             QStringLiteral("rows=62\n"));
    // The summary has the punches: the view of two punches a day shows both staff.
    QCOMPARE(run({QStringLiteral("view"), QStringLiteral("--from"), QStringLiteral("2024-03-01"), QStringLiteral("--to"), QStringLiteral("2024-03-31"),
                  QStringLiteral("--option"), QStringLiteral("2")})
                 .out,
             QStringLiteral("100001\t 陳大文\t生產部\t2024-03-05\t08:00:00[1]/17:00:00[1] \t2\n"
                            "100003\t 黃美玲\t生產部\t2024-03-05\t08:05:00[1]/17:02:00[1] \t2\n"));
    // Card 999999 has a single record, so its first and last times are the same. It can be listed
    // here because the import kept it.
    QCOMPARE(
        run({QStringLiteral("unknown-cards"), QStringLiteral("--from"), QStringLiteral("2024-03-01"), QStringLiteral("--to"), QStringLiteral("2024-03-31")})
            .out,
        QStringLiteral("999999\t2024-03-05 09:00:00\t2024-03-05 09:00:00\t1\t2\n"));
    // The key change works on a site made this way: init wrote the catalogue.
    QVERIFY(run({QStringLiteral("change-id"), QStringLiteral("--emp"), QStringLiteral("100001"), QStringLiteral("--new-emp"), QStringLiteral("100009"),
                 QStringLiteral("--new-card"), QStringLiteral("100009")})
                .out.contains(QLatin1String("InOutReco CardID rows=2")));
    // A failing change is logged too, after its rollback.
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("terminals"), QStringLiteral("remove"), QStringLiteral("--addr"), QStringLiteral("7"),
                                           QStringLiteral("--port"), QStringLiteral("7")})
                 .exitCode,
             1);
    // Newest entry first. Blank parts are skipped because the output ends in a line end, which
    // would otherwise give an empty last entry and fail the tab count.
    const QStringList log = run({QStringLiteral("log")}).out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList actions;
    for (const QString &l : log) {
        // Four tabs mean five fields. An argument logged with a raw tab or line end in it would
        // break this count.
        QCOMPARE(l.count(QLatin1Char('\t')), 4);
        // Field 2 is the action and field 4 the outcome, of which the first word is kept. An
        // outcome that starts with "failed:" and goes on with a message gives "terminals failed:",
        // so the list does not hang on the message's wording.
        actions << l.section(QLatin1Char('\t'), 2, 2) + QLatin1Char(' ') + l.section(QLatin1Char('\t'), 4, 4).section(QLatin1Char(' '), 0, 0);
    }
    // Read from the bottom up this is the order of the calls above. The three units entries are
    // the two imports and set-day-start. Commands that only read, such as list, view and
    // unknown-cards, are not in it, and neither is init.
    QCOMPARE(actions, (QStringList{QStringLiteral("terminals failed:"), QStringLiteral("change-id ok"), QStringLiteral("summary ok"),
                                   QStringLiteral("import ok"), QStringLiteral("terminals ok"), QStringLiteral("staff ok"), QStringLiteral("staff ok"),
                                   QStringLiteral("units ok"), QStringLiteral("units ok"), QStringLiteral("units ok"), QStringLiteral("company ok")}));
}

void TestSite::csvFaults_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QString>("where");
    QTest::newRow("units: unknown parent") << "units" << QByteArray("id,parent,category,name\n10,,部門,甲\n11,77,部門,乙\n") << "第 3 行第 2 欄";
    // Each unit names the other as its parent, so no single cell is at fault and the message is
    // looked up by its word for a cycle.
    QTest::newRow("units: a cycle") << "units" << QByteArray("id,parent,category,name\n10,11,部門,甲\n11,10,部門,乙\n") << "循環";
    QTest::newRow("units: category with no level") << "units" << QByteArray("id,parent,category,name\r\n10,,車間,甲\r\n") << "第 2 行第 3 欄";
    // The third header field is name where category is due, so the header itself is faulted before
    // any row is read.
    QTest::newRow("units: missing column in the header") << "units" << QByteArray("id,parent,name\n10,,甲\n") << "第 1 行第 3 欄";
    // The open quote swallows the line end and runs to the end of the file. The line reported is
    // the one where the quote began.
    QTest::newRow("units: quote left open") << "units" << QByteArray("id,parent,category,name\n10,,部門,\"甲\n") << "第 2 行";
    QTest::newRow("staff: card of another employee") << "staff" << QByteArray("\xEF\xBB\xBFid,card,name\n000001,C1,甲\n000002,C1,乙\n") << "第 3 行第 2 欄";
    QTest::newRow("staff: ID too long") << "staff" << QByteArray("id,card,name\n123456789,C1,甲\n") << "第 2 行第 1 欄";
    QTest::newRow("staff: unknown level column") << "staff" << QByteArray("id,card,name,Floor\n000001,C1,甲,3\n") << "第 1 行第 4 欄";
    // csvFaults() has put in employee 000009 with card C9. A row that gives the same ID card C2
    // would change a key, which staff import refuses, pointing to change-id.
    QTest::newRow("staff: a card change belongs to change-id") << "staff" << QByteArray("id,card,name\n000009,C2,甲\n") << "change-id";
    // Bytes that are no UTF-8 text: refused, never stored as replacement marks.
    QTest::newRow("staff: Big5 without --encoding") << "staff" << QByteArray("id,card,name\n000001,C1,\xb3\xaf\xa4\x40\n")
                                                    << "第 2 行第 3 欄：不是有效的 UTF-8";
    QTest::newRow("staff: a stray byte") << "staff" << QByteArray("id,card,name\n000001,C1,ok\n000002,C\xff,x\n") << "第 3 行第 2 欄";
    // The NUL is appended on its own because a QByteArray made from a plain literal ends at the
    // first NUL. Written into the literal, it would cut the test data short.
    QTest::newRow("staff: NUL in an ID") << "staff" << QByteArray("id,card,name\n0000").append('\0').append("1,C1,x\n") << "第 2 行第 1 欄：含有 NUL";
    QTest::newRow("units: NUL in a name") << "units" << QByteArray("id,parent,category,name\n10,,部門,甲").append('\0').append("\n") << "第 2 行第 4 欄";
    // A character cut short at the very end of the file, as inside a field.
    QTest::newRow("units: a cut character at the end of the file")
        << "units" << QByteArray("id,parent,category,name\n10,,部門,生產\xe4\xb8") << "第 2 行第 4 欄";
    QTest::newRow("units: a working day from 13:00") << "units" << QByteArray("id,parent,category,name,day_start\n10,,部門,甲,06:00\n11,,部門,乙,13:00\n")
                                                     << "第 3 行第 5 欄";
}

void TestSite::csvValues_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QString>("encoding");   // empty: no --encoding
    QTest::addColumn<QStringList>("stored"); // EmpID, CardID, Employee, Dept
    // Inside a quoted field two quotes stand for one, and the outer pair is dropped.
    QTest::newRow("doubled quotes") << QByteArray("id,card,name,Dept\n000001,C1,\"say \"\"hi\"\"\",生產部\n") << QString()
                                    << QStringList{"000001", "C1", "say \"hi\"", "生產部"};
    // The quoted CR LF belongs to the name and is stored unchanged, while the same two bytes
    // outside quotes end the row.
    QTest::newRow("quoted comma and line end") << QByteArray("id,card,name,Dept\r\n000001,C1,\"陳,一\r\n二\",生產部\r\n") << QString()
                                               << QStringList{"000001", "C1", "陳,一\r\n二", "生產部"};
    // 陳一 and 生產部 as a Traditional-Chinese spreadsheet program saves them.
    QTest::newRow("Big5 with --encoding big5") << QByteArray("id,card,name,Dept\r\n000001,C1,\xb3\xaf\xa4\x40,\xa5\xcd\xb2\xa3\xb3\xa1\r\n") << "big5"
                                               << QStringList{"000001", "C1", "陳一", "生產部"};
    QTest::newRow("Big5 with --encoding cp950") << QByteArray("id,card,name,Dept\r\n000001,C1,\xb3\xaf\xa4\x40,\xa5\xcd\xb2\xa3\xb3\xa1\r\n") << "cp950"
                                                << QStringList{"000001", "C1", "陳一", "生產部"};
}

// Checks what reached the table, reading it over the test's own connection instead of through
// attendctl's output. Dept is stored as the file gives it, though no units have been set up in
// this database.
void TestSite::csvValues()
{
    QFETCH(QByteArray, csv);
    QFETCH(QString, encoding);
    QFETCH(QStringList, stored);
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), false, &url);
    QVERIFY(cn);
    const QStringList db{QStringLiteral("--db"), url};
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("init")}).exitCode, 0);
    QTemporaryDir dir;
    QStringList args = db + QStringList{QStringLiteral("staff"), QStringLiteral("import"), writeFile(dir, QStringLiteral("in.csv"), csv)};
    if (!encoding.isEmpty()) args << QStringLiteral("--encoding") << encoding;
    const auto r = runAttendctl(args);
    QCOMPARE(r.exitCode, 0);
    ResultSet rs = test::query(*cn, QStringLiteral("SELECT EmpID, CardID, Employee, Dept FROM PersInfo"));
    // The database was empty, so exactly one row also shows that a quoted line end did not split
    // the record in two.
    QCOMPARE(rs.rows().size(), 1);
    QStringList got;
    for (const QVariant &v : rs.rows().first())
        got << v.toString();
    QCOMPARE(got, stored);
    // An encoding nobody knows is a usage error.
    const auto bad = runAttendctl(db + QStringList{QStringLiteral("staff"), QStringLiteral("import"), dir.filePath(QStringLiteral("in.csv")),
                                                   QStringLiteral("--encoding"), QStringLiteral("klingon")});
    // The file is the one just imported without fault, so the encoding name alone is to blame.
    // Exit code 2 marks wrong usage, where csvFaults() expects 1 for wrong data.
    QCOMPARE(bad.exitCode, 2);
}

void TestSite::largeStaffFileWhole()
{
    // Over 64 MiB: read whole, the last row's name to its last character.
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), false, &url);
    QVERIFY(cn);
    const QStringList db{QStringLiteral("--db"), url};
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("init")}).exitCode, 0);
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("big.csv")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("id,card,name\n");
    // 68000 names of at least 1000 bytes come to 68,000,000 bytes before IDs and cards are
    // counted, above the 67,108,864 of 64 MiB. Fewer rows or a shorter pad could drop below the
    // limit, which the size check after the loop would catch.
    const QByteArray pad(1000, 'x');
    const int rows = 68000;
    // IDs run from 100001 to 168000. The row number at the end of the name makes each name
    // different in its last characters, so a cut or a mixed-up row shows in the comparison.
    for (int i = 1; i <= rows; ++i)
        f.write(QByteArray::number(100000 + i) + ",C" + QByteArray::number(i) + "," + pad + QByteArray::number(i) + "\n");
    // Closing writes out what is still buffered; the size check and attendctl need the whole file.
    f.close();
    QVERIFY(f.size() > (64 << 20));
    const auto r = runAttendctl(db + QStringList{QStringLiteral("staff"), QStringLiteral("import"), f.fileName()});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("added=%1 updated=0\n").arg(rows));
    // Employee 168000, whose name is 1000 times x followed by 68000.
    ResultSet last = test::query(*cn, QStringLiteral("SELECT Employee FROM PersInfo WHERE EmpID = ?"), {QString::number(100000 + rows)});
    QCOMPARE(last.field(0).toString(), QString::fromLatin1(pad) + QString::number(rows));
}

// A faulty file must be refused as a whole: exit code 1, a message that names file and place, and
// the same number of rows as before. Several cases have a good row ahead of the bad one, so an
// import that wrote as it read would be caught.
void TestSite::csvFaults()
{
    QFETCH(QString, what);
    QFETCH(QByteArray, csv);
    QFETCH(QString, where);
    QString url;
    auto cn = test::openTestDb(QStringLiteral("sqlite"), false, &url);
    QVERIFY(cn);
    const QStringList db{QStringLiteral("--db"), url};
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("init")}).exitCode, 0);
    QCOMPARE(runAttendctl(db + QStringList{QStringLiteral("company"), QStringLiteral("廠")}).exitCode, 0);
    // The existing employee that the row about a card change collides with. It is put in directly
    // and before the snapshot, so it is part of the count to be kept.
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO PersInfo (EmpID, CardID, Employee) VALUES ('000009', 'C9', '舊')")));
    // Units go to Dict_Pub and staff to PersInfo. Both are counted whichever kind is imported, so
    // the same check serves all rows of the table.
    const auto snapshot = [&] {
        QStringList s;
        for (const QString &t : {QStringLiteral("Dict_Pub"), QStringLiteral("PersInfo")})
            s << test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM ") + t).field(0).toString();
        return s;
    };
    const QStringList before = snapshot();
    QTemporaryDir dir;
    const QString file = writeFile(dir, QStringLiteral("in.csv"), csv);
    // The dry run must find the same fault as the real import. Both work on one database and are
    // compared with the one snapshot taken before the loop.
    for (const QString &mode : {QStringLiteral("--dry-run"), QString()}) {
        QStringList args = db + QStringList{what, QStringLiteral("import"), file};
        if (!mode.isEmpty()) args << mode;
        const auto r = runAttendctl(args);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(where) && r.err.contains(file), qPrintable(r.err));
        QCOMPARE(snapshot(), before);
    }
}

// The table is the one the import writes to: the third session locks it, and its rows are counted
// before and after.
void TestSite::siteImportsSideBySide_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("table");
    QTest::newRow("staff") << "staff"
                           << "PersInfo";
    QTest::newRow("units") << "units"
                           << "Dict_Pub";
}

void TestSite::siteImportsSideBySide()
{
    // Two runs held at the start by a third session's lock, then let go
    // together: the later one sees the earlier one's rows.
    ATT_REQUIRE_PG();
    QFETCH(QString, what);
    QFETCH(QString, table);
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn);
    QVERIFY(test::seedOrganisation(*cn));
    QTemporaryDir dir;
    QByteArray csv = what == QLatin1String("staff") ? "id,card,name\n" : "id,parent,category,name\n";
    // 300 new keys: staff 500001 to 500300 with cards K1 to K300, or top-level units 5001 to 5300.
    // They must not meet a key from seedOrganisation(), or the first import would report fewer
    // than 300 added.
    for (int i = 1; i <= 300; ++i)
        csv += what == QLatin1String("staff") ? QByteArray::number(500000 + i) + ",K" + QByteArray::number(i) + ",N" + QByteArray::number(i) + "\n"
                                              : QByteArray::number(5000 + i) + ",,部門,U" + QByteArray::number(i) + "\n";
    const QString file = writeFile(dir, QStringLiteral("in.csv"), csv);
    // The seeded rows are already in, so the end is compared with this count and not with 300
    // alone.
    const qint64 before = test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM ") + table).field(0).toLongLong();
    // The lock needs a session of its own, in which a transaction stays open while the two imports
    // start.
    auto holder = test::openTestDb(QStringLiteral("postgresql"), false);
    QVERIFY(holder);
    // The test's tables are in a schema of their own. Without the same search_path, the
    // unqualified table name in LOCK TABLE would not lead to the table the imports use.
    QVERIFY(test::run(*holder, QStringLiteral("SET search_path TO ") + test::query(*cn, QStringLiteral("SELECT current_schema()")).field(0).toString()));
    QVERIFY(test::run(*holder, QStringLiteral("BEGIN")));
    // This mode conflicts with the lock that INSERT and UPDATE take, and with itself, but lets a
    // plain SELECT through. An import that looked up existing keys before waiting would find none
    // in either run, and the later one would then try to add rows already there.
    QVERIFY(test::run(*holder, QStringLiteral("LOCK TABLE %1 IN SHARE ROW EXCLUSIVE MODE").arg(table)));
    QList<QProcess *> runs;
    for (int i = 0; i < 2; ++i) {
        auto *p = new QProcess;
        // start() returns at once, so the second run is launched while the first is still at work.
        p->start(qEnvironmentVariable("ATTENDCTL"), {QStringLiteral("--db"), url, what, QStringLiteral("import"), file});
        runs << p;
    }
    // Both started and waiting for the lock.
    QTest::qWait(1500);
    // qWait() ran the event loop, so state() is up to date. A run that had ended by now did not
    // wait for the lock, and the test would prove nothing about two imports meeting.
    for (QProcess *p : std::as_const(runs))
        QCOMPARE(p->state(), QProcess::Running);
    // The commit releases the lock and lets both go on.
    QVERIFY(test::run(*holder, QStringLiteral("COMMIT")));
    QStringList outs;
    for (QProcess *p : std::as_const(runs)) {
        QVERIFY(p->waitForFinished(60000));
        QCOMPARE(p->exitCode(), 0);
        outs << QString::fromUtf8(p->readAllStandardOutput()).trimmed();
        delete p;
    }
    // Either run may get the lock first, so the outputs are sorted: "added=0" comes before
    // "added=300".
    outs.sort();
    QCOMPARE(outs, (QStringList{QStringLiteral("added=0 updated=300"), QStringLiteral("added=300 updated=0")}));
    // 300 more and not 600: the later run updated the rows the earlier one had added.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT COUNT(*) FROM ") + table).field(0).toLongLong(), before + 300);
}

// Makes a main() with a QCoreApplication, which needs no display. The class is already declared,
// so the slots defined further down are run as well. The moc include at the end is needed because
// the Q_OBJECT class lives in a .cpp file.
QTEST_GUILESS_MAIN(TestSite)
// A role that has nothing is given what one kind of work needs, and then
// does that work and no more; a refusal is one line in Chinese that names
// the table and the command that grants.
void TestSite::grantGivesEachWorkWhatItNeeds_data()
{
    QTest::addColumn<QString>("work"); // empty: nothing granted
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    // The file does not exist yet when the rows are built. The test puts its real path in the
    // place of %FILE%.
    const QStringList import{QStringLiteral("import"), QStringLiteral("%FILE%")};
    const QStringList summary{QStringLiteral("summary"), QStringLiteral("--from"), QStringLiteral("2024-03-05"), QStringLiteral("--to"),
                              QStringLiteral("2024-03-05")};
    const QStringList purge{QStringLiteral("purge"), QStringLiteral("--from"),     QStringLiteral("2024-03-05"),
                            QStringLiteral("--to"),  QStringLiteral("2024-03-05"), QStringLiteral("--yes")};
    QTest::newRow("nothing: import refused, the right named") << QString() << import << 1 << QStringLiteral("attendctl grant");
    QTest::newRow("collect: import") << QStringLiteral("collect") << import << 0 << QStringLiteral("added=1");
    // collect may store records but not work out the sheet, while the same summary succeeds for
    // clerk below. The two rows together show that the rights differ by work.
    QTest::newRow("collect: no summary") << QStringLiteral("collect") << summary << 1 << QStringLiteral("attendctl grant");
    QTest::newRow("watch: import") << QStringLiteral("watch") << import << 0 << QStringLiteral("added=1");
    QTest::newRow("collect: terminals status") << QStringLiteral("collect") << QStringList{QStringLiteral("terminals"), QStringLiteral("history")} << 0
                                               << QString();
    QTest::newRow("clerk: summary") << QStringLiteral("clerk") << summary << 0 << QStringLiteral("rows=");
    QTest::newRow("clerk: purge") << QStringLiteral("clerk") << purge << 0 << QString();
}

// The owner prepares the database and grants; the command under test then runs under the new
// role's name. Exit code and text are both checked, and a refusal has to fit on one line.
void TestSite::grantGivesEachWorkWhatItNeeds()
{
    QFETCH(QString, work);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn);
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO PersInfo (EmpID, CardID, Employee, Dept, team) VALUES ('100001', '100001', ' 陳一', '1', '')")));
    static int n = 0;
    // Roles belong to the whole server, not to a schema, so the name must differ between rows and
    // between test processes: the counter sees to the first, the process ID to the second.
    const QString role = QStringLiteral("t_grant_%1_%2").arg(QCoreApplication::applicationPid()).arg(++n);
    QVERIFY(test::run(*cn, QStringLiteral("CREATE ROLE %1 LOGIN").arg(role)));
    // Also runs when a check below fails and returns early. DROP OWNED comes first because
    // PostgreSQL will not drop a role that still holds rights. The guard is declared after cn and
    // role, which it uses by reference, and so is gone before them.
    const auto drop = qScopeGuard([&] {
        (void)test::run(*cn, QStringLiteral("DROP OWNED BY %1").arg(role));
        (void)test::run(*cn, QStringLiteral("DROP ROLE %1").arg(role));
    });
    if (!work.isEmpty()) {
        const auto g =
            test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("grant"), QStringLiteral("--role"), role, QStringLiteral("--for"), work});
        QVERIFY2(g.exitCode == 0 && g.out.contains(QStringLiteral("GRANT ")), qPrintable(g.err));
    }
    QTemporaryDir dir;
    const QString file = test::writeFileIn(dir, QStringLiteral("in.txt"), test::punchLine(1, 100001, 0));
    // Swaps the user in the URL, with a password if there is one, for the role: ://owner@host
    // becomes ://role@host. There must be a user part for the pattern to match. replace() changes
    // its string in place, hence the copy that keeps the owner's URL.
    QStringList as{QStringLiteral("--db"), QString(url).replace(QRegularExpression(QStringLiteral("://[^@/]*@")), QStringLiteral("://%1@").arg(role))};
    for (const QString &a : args)
        as << (a == QLatin1String("%FILE%") ? file : a);
    const auto r = test::runAttendctl(as);
    QVERIFY2(r.exitCode == exitCode, qPrintable(r.out + r.err));
    QVERIFY2((r.out + r.err).contains(said), qPrintable(r.out + r.err));
    // One line end is the one that closes the message. The second check looks for a backslash
    // followed by n, so a server message of several lines may not be squeezed in with its breaks
    // escaped either.
    if (exitCode != 0) QVERIFY2(r.err.count(QLatin1Char('\n')) == 1 && !r.err.contains(QLatin1String("\\n")), qPrintable(r.err));
}

namespace {
// A role of the test's own, dropped with what it was given.
struct TestRole {
    // Held by reference and used again in the destructor, so the connection must be declared
    // before the role and stay open until the role is gone.
    Connection &cn;
    QString name;
    TestRole(Connection &c, const QString &kind) : cn(c)
    {
        static int n = 0;
        name = QStringLiteral("t_%1_%2_%3").arg(kind).arg(QCoreApplication::applicationPid()).arg(++n);
        (void)test::run(cn, QStringLiteral("CREATE ROLE %1 LOGIN").arg(name));
    }
    // The rights go first, as PostgreSQL refuses to drop a role that still has some. Results are
    // ignored: a failed clean-up does not decide the test.
    ~TestRole()
    {
        (void)test::run(cn, QStringLiteral("DROP OWNED BY %1").arg(name));
        (void)test::run(cn, QStringLiteral("DROP ROLE %1").arg(name));
    }
    QString url(const QString &ownerUrl) const
    {
        return QString(ownerUrl).replace(QRegularExpression(QStringLiteral("://[^@/]*@")), QStringLiteral("://%1@").arg(name));
    }
};
} // namespace

// What each work may not do: the audit log is only added to, the site's
// set-up and catalogue are the owner's.
void TestSite::grantLeavesTheLogAndTheSetUpAlone_data()
{
    QTest::addColumn<QString>("work");
    QTest::addColumn<QString>("statement");
    QTest::addColumn<bool>("allowed");
    // Eight statements for each of the three works, seven refused and one allowed. Adding to the
    // log must stay allowed, since commands run under these roles write their own entries there.
    for (const char *work : {"clerk", "collect", "watch"}) {
        const QString w = QString::fromLatin1(work);
        QTest::newRow(qPrintable(w + QStringLiteral(": delete the log"))) << w << QStringLiteral("DELETE FROM AuditLog") << false;
        QTest::newRow(qPrintable(w + QStringLiteral(": rewrite the log"))) << w << QStringLiteral("UPDATE AuditLog SET Outcome = 'ok'") << false;
        QTest::newRow(qPrintable(w + QStringLiteral(": empty the log"))) << w << QStringLiteral("TRUNCATE AuditLog") << false;
        QTest::newRow(qPrintable(w + QStringLiteral(": register a terminal")))
            << w << QStringLiteral("INSERT INTO MachineInfo VALUES (9, 1, '進出登記')") << false;
        QTest::newRow(qPrintable(w + QStringLiteral(": rewrite the catalogue"))) << w << QStringLiteral("DELETE FROM TableA") << false;
        QTest::newRow(qPrintable(w + QStringLiteral(": set the company"))) << w << QStringLiteral("UPDATE Dict_Pub SET SubItem = 'x'") << false;
        QTest::newRow(qPrintable(w + QStringLiteral(": forge a history"))) << w << QStringLiteral("DELETE FROM CollectHistory") << false;
        QTest::newRow(qPrintable(w + QStringLiteral(": add to the log")))
            << w << QStringLiteral("INSERT INTO AuditLog (LogID, LoggedAt, Who, Action, Given, Outcome) VALUES (99, NULL, 'x', 'x', '', 'ok')") << true;
    }
    QTest::newRow("collect: no rewriting of punches") << QStringLiteral("collect") << QStringLiteral("UPDATE InOutReco SET cardid = '1'") << false;
    QTest::newRow("collect: no session rows") << QStringLiteral("collect") << QStringLiteral("UPDATE CollectHistory SET Outcome = 'x'") << false;
    // The same statement that is refused to collect just above. watch may change a session row,
    // yet deleting from CollectHistory is refused to it as well.
    QTest::newRow("watch: its session row") << QStringLiteral("watch") << QStringLiteral("UPDATE CollectHistory SET Outcome = 'x'") << true;
    QTest::newRow("watch: no purge") << QStringLiteral("watch") << QStringLiteral("DELETE FROM InOutReco") << false;
    QTest::newRow("watch: no summary") << QStringLiteral("watch") << QStringLiteral("DELETE FROM EmpSheet") << false;
    QTest::newRow("clerk: purge") << QStringLiteral("clerk") << QStringLiteral("DELETE FROM InOutReco") << true;
    // Sets the column to itself, so no value changes, but the server still asks for the right to
    // update it.
    QTest::newRow("clerk: key change of the staff") << QStringLiteral("clerk") << QStringLiteral("UPDATE PersInfo SET CardID = CardID") << true;
    QTest::newRow("clerk: no new staff by hand") << QStringLiteral("clerk") << QStringLiteral("INSERT INTO PersInfo (EmpID) VALUES ('x')") << false;
}

// Goes past attendctl and runs the bare statement as the role, so it is the server's own rights
// that are tested and not a check in the program. PostgreSQL checks them even if the statement
// would touch no row, so empty tables are enough.
void TestSite::grantLeavesTheLogAndTheSetUpAlone()
{
    QFETCH(QString, work);
    QFETCH(QString, statement);
    QFETCH(bool, allowed);
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn);
    QVERIFY(test::run(*cn, QStringLiteral("INSERT INTO TableA (TableName, TableType) VALUES ('PersInfo', 1), ('AuditLog', 1)")));
    TestRole role(*cn, QStringLiteral("least"));
    const auto g =
        test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("grant"), QStringLiteral("--role"), role.name, QStringLiteral("--for"), work});
    QVERIFY2(g.exitCode == 0, qPrintable(g.err));
    QString why;
    const auto as = DbUrl::parse(role.url(url), &why);
    QVERIFY2(as, qPrintable(why));
    Error e;
    // Declared after the role, so this session closes before the role is dropped.
    auto roleCn = Connection::open(*as, &e);
    QVERIFY2(roleCn, qPrintable(e.text));
    Error failed;
    const bool ran = roleCn->exec(statement, {}, &failed);
    QVERIFY2(ran == allowed, qPrintable(statement + QStringLiteral(": ") + failed.text));
    // 42501 is PostgreSQL's code for insufficient privilege. Without this check a misspelt table
    // or a broken constraint would also pass as a refusal.
    if (!allowed) QCOMPARE(failed.state, QStringLiteral("42501"));
}

// grant refuses roles rights mean nothing to, and fails (audited as failed)
// when the server gave less than it asked for.
void TestSite::grantTellsTheTruth()
{
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn);
    // The first argument is the URL of the one who grants, the second the role that receives. The
    // work is clerk in each call.
    const auto grant = [&](const QString &by, const QString &role) {
        return test::runAttendctl(
            {QStringLiteral("--db"), by, QStringLiteral("grant"), QStringLiteral("--role"), role, QStringLiteral("--for"), QStringLiteral("clerk")});
    };
    // A superuser and two predefined roles that read or write every table whatever is granted.
    // Exit code 2 with nothing on stdout means the refusal came before any GRANT was reported.
    for (const QString &builtIn : {QStringLiteral("postgres"), QStringLiteral("pg_read_all_data"), QStringLiteral("pg_write_all_data")}) {
        const auto r = grant(url, builtIn);
        QVERIFY2(r.exitCode == 2 && r.out.isEmpty(), qPrintable(builtIn + r.out + r.err));
    }
    TestRole owner(*cn, QStringLiteral("owner"));
    // Makes the role a member of the user who owns the tables, with postgres assumed if the URL
    // names no user. A member has the owner's rights, so limiting it to one kind of work would
    // mean nothing.
    QVERIFY(test::run(*cn, QStringLiteral("GRANT %1 TO %2").arg(cn->url().user.isEmpty() ? QStringLiteral("postgres") : cn->url().user, owner.name)));
    QVERIFY2(grant(url, owner.name).exitCode == 2, "a member of the tables' owner is refused");

    // A clerk may not grant: the server only warns, grant says it failed.
    TestRole clerk(*cn, QStringLiteral("clerk")), other(*cn, QStringLiteral("other"));
    // Needed for the next step. PostgreSQL answers a GRANT with a mere warning if the granter
    // holds some right on the table but may not pass it on; a granter with no right at all would
    // get an error instead.
    QCOMPARE(grant(url, clerk.name).exitCode, 0);
    const auto r = grant(clerk.url(url), other.name);
    QVERIFY2(r.exitCode == 1 && r.err.contains(QStringLiteral("沒有授予")), qPrintable(r.out + r.err));
    // The server's own warning has to reach the user, not just the program's sentence.
    QVERIFY2(r.err.contains(QLatin1String("no privileges")), qPrintable(r.err));
    // Exactly one: the four refusals with exit code 2 above left no failed entry, and the clerk's
    // attempt was logged under its own right to add to the log.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT count(*) FROM AuditLog WHERE Action = 'grant' AND Outcome LIKE 'failed:%'")).field(0).toInt(), 1);
    // Asks the server itself whether anything was given. The name is in lower case because
    // PostgreSQL folds unquoted names that way.
    QCOMPARE(test::query(*cn, QStringLiteral("SELECT has_table_privilege(?, 'persinfo', 'SELECT')"), {other.name}).field(0).toBool(), false);
}

// A backup put back into an empty schema: the dump brings no rights, the
// roles get again what the site's log says they were given.
void TestSite::restoreKeepsTheRights()
{
    ATT_REQUIRE_PG();
    QString url;
    auto cn = test::openTestDb(QStringLiteral("postgresql"), true, &url);
    QVERIFY(cn);
    QVERIFY(test::seedOrganisation(*cn));
    Error e;
    // The same server and database without the test's schema in the URL, so this session can drop
    // that schema and go on working.
    auto admin = Connection::open(QString(url).remove(QRegularExpression(QStringLiteral("[?&]schema=[^&]*"))), &e);
    QVERIFY2(admin, qPrintable(e.text));
    // Created through admin, because cn is closed halfway and the destructor still needs a
    // connection.
    TestRole collector(*admin, QStringLiteral("restored"));
    QCOMPARE(test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("grant"), QStringLiteral("--role"), collector.name, QStringLiteral("--for"),
                                 QStringLiteral("collect")})
                 .exitCode,
             0);
    QTemporaryDir dir;
    const QString backup = dir.filePath(QStringLiteral("site.backup"));
    auto r = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("backup"), backup});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // Has to be read while cn is open; the next statement closes it.
    const QString schema = test::query(*cn, QStringLiteral("SELECT current_schema()")).field(0).toString();
    cn.reset();
    // Takes the tables and the rights on them away. The role stays, as it belongs to the server,
    // so after the restore it exists but has nothing until it is granted again.
    QVERIFY(test::run(*admin, QStringLiteral("DROP SCHEMA %1 CASCADE").arg(schema)));
    r = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("restore"), backup});
    // The work and the role name must come out of the restored log, since the restore command is
    // told neither.
    QVERIFY2(r.exitCode == 0 && r.out.contains(QStringLiteral("regranted: --role %1 --for collect").arg(collector.name)), qPrintable(r.out + r.err));
    const QString file = test::writeFileIn(dir, QStringLiteral("in.txt"), test::punchLine(1, 100001, 0));
    // The collector does its work again under its own name, which shows that the rights are in
    // force and not merely reported.
    r = test::runAttendctl({QStringLiteral("--db"), collector.url(url), QStringLiteral("import"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
}

#include "tst_site.moc"
