// The summary workbook, read back from the file: unzip it and parse its XML.
#include "support/testdb.h"
#include "gatewatch/core/corrections.h"
#include "gatewatch/core/summary.h"

#include "common/core/clock.h"
#include "gatewatch/core/summary.h"
#include "gatewatch/core/workbook.h"
#include "gatewatch/ui/frmquery.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

using namespace att;

namespace {

// Runs the unzip program, which must be on the path; -p sends the member's bytes to standard
// output without messages. If the program or the member is missing the result is simply empty,
// which sheetRows turns into an empty list.
QByteArray unzipMember(const QString &xlsx, const QString &member)
{
    QProcess p;
    p.start(QStringLiteral("unzip"), {QStringLiteral("-p"), xlsx, member});
    p.waitForFinished(30000);
    return p.readAllStandardOutput();
}

// Each row of the sheet as its cells joined by "|"; a date cell as "#serial".
QStringList sheetRows(const QString &xlsx)
{
    QStringList rows;
    // The workbook has one sheet, so its cells are in sheet1.xml.
    QXmlStreamReader x(unzipMember(xlsx, QStringLiteral("xl/worksheets/sheet1.xml")));
    QStringList cells;
    // atEnd also becomes true on an XML error, so a damaged sheet gives the rows read up to that
    // point rather than an endless loop.
    while (!x.atEnd()) {
        x.readNext();
        // cells collects one row at a time: emptied at the row's start tag, joined at its end tag.
        // Text is expected in the sheet itself, in t elements; a cell that stores its content in a
        // v element comes out with the # mark, as dates do.
        if (x.isStartElement() && x.name() == QLatin1String("row"))
            cells.clear();
        else if (x.isEndElement() && x.name() == QLatin1String("row"))
            rows << cells.join(QLatin1Char('|'));
        else if (x.isStartElement() && x.name() == QLatin1String("t"))
            cells << x.readElementText();
        else if (x.isStartElement() && x.name() == QLatin1String("v"))
            cells << QLatin1Char('#') + x.readElementText();
    }
    return rows;
}

// Excel's day number of a date (the 1900 date system).
QString serial(const QDate &d)
{
    // Counting from 30 December 1899 allows for the 29 February 1900 that Excel's calendar has and
    // the real one lacks, so it is right from 1 March 1900 on. 5 March 2024 gives #45356.
    return QLatin1Char('#') + QString::number(QDate(1899, 12, 30).daysTo(d));
}

// Fills EmpSheet directly, without punches or a summary run. Several tests depend on exactly these
// six rows, so a change here shifts their counts and row lists.
bool seedSheet(Connection &cn)
{
    // The name is a blank, 名 and the ID, so a row's name can be checked against its ID. The blank
    // in front must survive the export.
    const auto row = [&](const char *id, int day, const char *inOut, const char *sum) {
        return test::run(cn, QStringLiteral("INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum) VALUES (?, ?, ?, ?, ?, ?)"),
                         {QString::fromUtf8(id), QStringLiteral(" 名%1").arg(QString::fromUtf8(id)), QStringLiteral("生產部"), cn.dayParam(QDate(2024, 3, day)),
                          QString::fromUtf8(inOut), QString::fromUtf8(sum)});
    };
    // Stored out of order on purpose: 000002 before 000001, and the 6th before the 5th and 4th.
    // The punch counts are 2, 1, 0, 3, 10 and 1; the day with 0 belongs to no option.
    return row("000002", 5, "08:00:00[1]/17:00:00[1] ", "2") && row("000001", 6, "08:00:00[1] ", "1") && row("000001", 5, " ", "0") &&
           row("000001", 4, "08:00:00[1]/09:00:00[1]/10:00:00[1] ", "3") && row("000003", 5, "a/b/c/d/e/f/g/h/i/j ", "10") &&
           row("000003", 9, "08:00:00[1] ", "1");
}

} // namespace

// Most cases fill EmpSheet, export it into a temporary folder and read the result back with
// unzipMember and sheetRows, so they judge the file and not the writer's calls. The formatting
// order is checked on a recording writer instead. Two cases go through the FrmQuery window, which
// takes its connection from setAppCn; there the window must be gone before closeAppCn.
class TestWorkbook : public QObject {
    Q_OBJECT
private slots:
    void rowsByOptionAndOrder_data();
    void rowsByOptionAndOrder();
    void formattingInTheFile_data() { test::addDialectRows(); }
    void formattingInTheFile();
    void formatSheetMakesTheTenSettingsInOrder();
    void writerFailureLeavesNoFile_data() { test::addDialectRows(); }
    void writerFailureLeavesNoFile();
    void pastAWorksheetRefusedAtOnce();
    void printExcelFromTheWindow_data() { test::addDialectRows(); }
    void printExcelFromTheWindow();
    void exportSaysWhenAnotherRunReplacedTheSheet_data() { test::addDialectRows(); }
    void exportSaysWhenAnotherRunReplacedTheSheet();
    void correctionsMarkedInTheWorkbook_data() { test::addDialectRows(); }
    void correctionsMarkedInTheWorkbook();
};

void TestWorkbook::rowsByOptionAndOrder_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<int>("option");
    QTest::addColumn<int>("lastDay");
    QTest::addColumn<QStringList>("ids"); // "ID@day" of the data rows, in order
    // Options 1 to 3 hold days with at least one punch and at most that many. The range ends on
    // the 8th here, because 000003 has a single punch on the 9th that would otherwise belong in
    // the list.
    test::caseOnEachEngine(QStringLiteral("option 1"), 1, 8, QStringList{QStringLiteral("000001@6")});
    test::caseOnEachEngine(QStringLiteral("option 2 holds one- and two-punch days"), 2, 8, QStringList{QStringLiteral("000001@6"), QStringLiteral("000002@5")});
    // The three-punch day of 000001 joins at this option. Rows go by ID and then by day, so the
    // 4th comes before the 6th although it was stored later.
    test::caseOnEachEngine(QStringLiteral("option 3"), 3, 8, QStringList{QStringLiteral("000001@4"), QStringLiteral("000001@6"), QStringLiteral("000002@5")});
    // Has no upper limit: the ten-punch day appears here. 000001 on the 5th, with no punches,
    // still stays out.
    test::caseOnEachEngine(QStringLiteral("option 4 holds every punched day"), 4, 9,
                           QStringList{QStringLiteral("000001@4"), QStringLiteral("000001@6"), QStringLiteral("000002@5"), QStringLiteral("000003@5"),
                                       QStringLiteral("000003@9")});
}

void TestWorkbook::rowsByOptionAndOrder()
{
    QFETCH(int, option);
    QFETCH(int, lastDay);
    QFETCH(QStringList, ids);
    ATT_OPEN_DB(cn);
    QVERIFY(seedSheet(*cn));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.xlsx"));
    Error e;
    const auto n = exportSummaryWorkbook(*cn, path, QDate(2024, 3, 1), QDate(2024, 3, lastDay), option, &e);
    QVERIFY2(n, qPrintable(e.text));
    // The count returned is of data rows, without the heading row.
    QCOMPARE(*n, ids.size());
    const QStringList rows = sheetRows(path);
    QCOMPARE(rows.value(0), QStringLiteral("用戶ID|姓名|部門|日期|打卡記錄|次數"));
    QStringList got;
    // mid(1) passes over the heading row.
    for (const QString &r : rows.mid(1)) {
        const QStringList c = r.split(QLatin1Char('|'));
        const QString id = c.value(0);
        int day = 0;
        // Finds the day by comparing the cell with the serial of each day of March 2024. A cell
        // that is no such date leaves 0, which matches none of the expected entries.
        for (int d = 1; d <= 31; ++d)
            if (c.value(3) == serial(QDate(2024, 3, d))) day = d;
        got << id + QLatin1Char('@') + QString::number(day);
        QCOMPARE(c.value(1), QStringLiteral(" 名") + id);
        QCOMPARE(c.value(2), QStringLiteral("生產部"));
    }
    QCOMPARE(got, ids);
    // The whole row once, for the cells the loop does not compare: the punches keep their trailing
    // blank, and the count is a text cell, as it has no # mark.
    if (option == 2)
        QCOMPARE(rows.value(2), QStringLiteral("000002| 名000002|生產部|") + serial(QDate(2024, 3, 5)) + QStringLiteral("|08:00:00[1]/17:00:00[1] |2"));
    // A range without rows: the heading row only.
    QVERIFY(exportSummaryWorkbook(*cn, path, QDate(2025, 1, 1), QDate(2025, 1, 31), option, &e));
    // The export went to the same path, so the earlier file was replaced and not added to. No rows
    // is a success, not an error.
    QCOMPARE(sheetRows(path).size(), 1);
}

// A punch added by hand shows as [補] in the workbook, a voided one not at
// all, the day's count without it.
void TestWorkbook::correctionsMarkedInTheWorkbook()
{
    // The corrections are made before buildSummary because the export reads EmpSheet, which that
    // run fills; a correction made later would not show until the next run.
    ATT_OPEN_DB(cn);
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"),
                             {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept")},
                             {{QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("陳一"), QStringLiteral("生產部")}}));
    const QDate d(2024, 3, 5);
    // Two punches 20 seconds apart, both from the terminal; the second is the one voided below.
    for (const QTime &t : {QTime(8, 0), QTime(8, 0, 20)})
        QVERIFY(test::insertRows(*cn, QStringLiteral("InOutReco"),
                                 {QStringLiteral("MachAddr"), QStringLiteral("cardid"), QStringLiteral("datadate"), QStringLiteral("datatime")},
                                 {{1, QStringLiteral("C00001"), cn->dayParam(d), cn->momentParam(wallClock(d, t))}}));
    QVERIFY(addPunch(*cn, QStringLiteral("000001"), wallClock(d, QTime(17, 30)), QStringLiteral("忘記")).ok());
    // The moment is given with its seconds, which tell this punch from the one at 08:00:00.
    QVERIFY(voidPunch(*cn, QStringLiteral("000001"), wallClock(d, QTime(8, 0, 20)), QStringLiteral("重複"), false).ok());
    Error e;
    QVERIFY2(buildSummary(*cn, {QStringLiteral("000001     陳一")}, d, d, {}, &e), qPrintable(e.text));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.xlsx"));
    QVERIFY2(exportSummaryWorkbook(*cn, path, d, d, 4, &e), qPrintable(e.text));
    // Two stored, one added and one voided leave 2. The added punch has 補 in the brackets where
    // the terminal's number stands otherwise.
    QCOMPARE(sheetRows(path).value(1), QStringLiteral("000001| 陳一|生產部|") + serial(d) + QStringLiteral("|08:00:00[1]/17:30:00[補] |2"));
}

// Looks for pieces of the XML as text, so these checks also depend on the order in which the
// writer puts out attributes.
void TestWorkbook::formattingInTheFile()
{
    ATT_OPEN_DB(cn);
    QVERIFY(seedSheet(*cn));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fmt.xlsx"));
    Error e;
    QVERIFY(exportSummaryWorkbook(*cn, path, QDate(2024, 3, 1), QDate(2024, 3, 31), 4, &e));
    const QString workbook = QString::fromUtf8(unzipMember(path, QStringLiteral("xl/workbook.xml")));
    QVERIFY(workbook.contains(QStringLiteral("<sheet name=\"職工進出記錄\"")));
    // The blank after the word keeps the enclosing sheets element out of the count.
    QCOMPARE(workbook.count(QStringLiteral("<sheet ")), 1);
    const QString sheet = QString::fromUtf8(unzipMember(path, QStringLiteral("xl/worksheets/sheet1.xml")));
    // The part [^>]* keeps the match inside one tag, so the attribute must belong to pageSetup
    // itself.
    QVERIFY(sheet.contains(QRegularExpression(QStringLiteral("<pageSetup[^>]*paperSize=\"9\""))));
    QVERIFY(sheet.contains(QRegularExpression(QStringLiteral("<pageSetup[^>]*orientation=\"portrait\""))));
    // Zoom 100 and no printed gridlines are what the file holds when nothing
    // else is set; that FormatSheet asks for them is checked with a recording
    // writer (formatSheetMakesTheTenSettingsInOrder).
    QVERIFY(!sheet.contains(QRegularExpression(QStringLiteral("<pageSetup[^>]*scale=\"(?!100\")"))));
    QVERIFY(!sheet.contains(QStringLiteral("gridLines=\"1\"")));
    // The row height is pinned in the file: the default and every written row.
    QVERIFY(sheet.contains(QStringLiteral("<sheetFormatPr defaultRowHeight=\"15\" customHeight=\"1\"")));
    const int rows = int(sheet.count(QStringLiteral("<row ")));
    QCOMPARE(rows, 6); // the headings and five summary rows
    // As many rows with the fixed height as there are rows, so none is without it.
    QCOMPARE(int(sheet.count(QRegularExpression(QStringLiteral("<row [^>]*ht=\"15\" customHeight=\"1\"")))), rows);
    // Five characters of the default font, as Excel stores a column width.
    QVERIFY(sheet.contains(QRegularExpression(QStringLiteral("<col min=\"1\" max=\"16384\" width=\"5\\.71\\d*\" style=\"1\""))));
    const QString styles = QString::fromUtf8(unzipMember(path, QStringLiteral("xl/styles.xml")));
    QVERIFY(styles.contains(QRegularExpression(QStringLiteral("<font><sz val=\"9\"/>(<color[^>]*>)?<name val=\"宋體\"/>"))));
    // One centred alignment for each of the two cell styles, text and date.
    QCOMPARE(styles.count(QStringLiteral("<alignment horizontal=\"center\" vertical=\"center\"/>")), 2);
    // Every written cell uses a centred 宋體 style: the text style 1 or the date style 2.
    QVERIFY(!sheet.contains(QRegularExpression(QStringLiteral("<c r=\"[A-Z]+\\d+\"(?! s=\"[12]\")"))));
}

// FormatSheet is given a writer that writes no file, so settings that leave no trace in a
// workbook, being the default, can be seen too.
void TestWorkbook::formatSheetMakesTheTenSettingsInOrder()
{
    // Records each setting; the second refuses, and the rest still follow.
    struct Recorder : WorkbookWriter {
        QStringList calls;
        // The call is listed before the answer is given, so the refused one is in the list as
        // well. The size is 2 just at the second call, the paper size, which therefore returns
        // false.
        bool note(const QString &c)
        {
            calls << c;
            return calls.size() != 2;
        }
        bool setOrientationPortrait() override { return note(QStringLiteral("portrait")); }
        bool setPaperSize(int paper) override { return note(QStringLiteral("paper %1").arg(paper)); }
        // A bool is formatted as a number, so off reads "gridlines 0" in the expected list.
        bool setPrintGridlines(bool on) override { return note(QStringLiteral("gridlines %1").arg(on)); }
        bool setPrintZoom(int percent) override { return note(QStringLiteral("zoom %1").arg(percent)); }
        bool setFontName(const QString &name) override { return note(QStringLiteral("font ") + name); }
        bool setFontSize(double points) override { return note(QStringLiteral("size %1").arg(points)); }
        bool setHorizontalCentre() override { return note(QStringLiteral("centre across")); }
        bool setVerticalCentre() override { return note(QStringLiteral("centre down")); }
        bool setRowHeight(double points) override { return note(QStringLiteral("row %1").arg(points)); }
        bool setColumnWidth(double characters) override { return note(QStringLiteral("column %1").arg(characters)); }
        // The name, the cells and the closing are accepted but not listed, so calls holds the ten
        // format settings alone.
        bool setSheetName(const QString &) override { return true; }
        bool writeText(int, int, const QString &) override { return true; }
        bool writeDate(int, int, const QDate &) override { return true; }
        bool close(QString *) override { return true; }
    } rec;
    FormatSheet(rec);
    // Comparing whole lists checks the values, the order and that nothing is set twice.
    QCOMPARE(rec.calls, (QStringList{QStringLiteral("portrait"), QStringLiteral("paper 9"), QStringLiteral("gridlines 0"), QStringLiteral("zoom 100"),
                                     QStringLiteral("font 宋體"), QStringLiteral("size 9"), QStringLiteral("centre across"), QStringLiteral("centre down"),
                                     QStringLiteral("row 15"), QStringLiteral("column 5")}));
}

void TestWorkbook::writerFailureLeavesNoFile()
{
    ATT_OPEN_DB(cn);
    QVERIFY(seedSheet(*cn));
    QTemporaryDir dir;
    // The folder does not exist, so the file cannot be created.
    const QString path = dir.filePath(QStringLiteral("no such folder/out.xlsx"));
    Error e;
    QVERIFY(!exportSummaryWorkbook(*cn, path, QDate(2024, 3, 1), QDate(2024, 3, 31), 4, &e));
    QVERIFY(!e.text.isEmpty());
    // A query that fails half-way also leaves nothing behind.
    QVERIFY(test::run(*cn, QStringLiteral("DROP TABLE EmpSheet")));
    const QString path2 = dir.filePath(QStringLiteral("out.xlsx"));
    QVERIFY(!exportSummaryWorkbook(*cn, path2, QDate(2024, 3, 1), QDate(2024, 3, 31), 4, &e));
    // PostgreSQL folds an unquoted table name to lower case in its message, while SQLite gives it
    // as written.
    QVERIFY2(e.text.contains(QLatin1String("empsheet"), Qt::CaseInsensitive), qPrintable(e.text));
    // Lists whatever files are in the folder, not just out.xlsx, so a half-written file under
    // another name would show up too.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{});
}

// More rows than a worksheet holds: refused before anything is written,
// with the count and the limit (it failed half-way on a cell before).
void TestWorkbook::pastAWorksheetRefusedAtOnce()
{
    auto cn = test::openTestDb(QStringLiteral("sqlite"));
    QVERIFY(cn);
    // A worksheet has 1048576 rows and the headings take one, leaving 1048575 for data. This makes
    // 1048576 rows, one too many. The recursive query and printf are SQLite's, and spare a million
    // separate inserts.
    QVERIFY(test::run(*cn, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1048576) "
                                          "INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum) "
                                          "SELECT printf('%06d', i), ' 人', '部', '2024-03-01', '08:00:00[1] ', '1' FROM n")));
    QTemporaryDir dir;
    // Into a folder that is not there: an export that began writing before it
    // counted would fail on the file instead, without the count.
    const QString path = dir.filePath(QStringLiteral("missing/big.xlsx"));
    Error e;
    QElapsedTimer took;
    // Started after the rows are stored, so it times the refusal alone.
    took.start();
    QVERIFY(!exportSummaryWorkbook(*cn, path, QDate(2024, 3, 1), QDate(2024, 3, 1), 4, &e));
    QVERIFY2(took.elapsed() < 3000, qPrintable(QString::number(took.elapsed())));
    // Both numbers must be in the message: the rows found and the most that fit.
    QVERIFY2(e.text.contains(QStringLiteral("1048576 列")) && e.text.contains(QStringLiteral("1048575 列")), qPrintable(e.text));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{});
}

void TestWorkbook::printExcelFromTheWindow()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    // Collects the message boxes in p.boxes instead of showing them. It is declared before the
    // window, so it outlives it.
    test::ScriptedPrompt p;
    auto cn = test::openTestDb(dialect);
    QVERIFY(cn && seedSheet(*cn));
    // The connection now belongs to the application and cn is empty; from here on it is reached
    // through AppCn().
    setAppCn(std::move(cn));
    {
        // The window lives in an inner block so that it is destroyed before closeAppCn takes its
        // connection away.
        ui::FrmQuery w;
        w.loadForm();
        p.boxes.clear(); // this database has no organisation: the tree reports that
        QStringList opened;
        // Stands in for starting a spreadsheet program: notes the path and reports success.
        w.openWorkbook = [&](const QString &path) {
            opened << path;
            return true;
        };
        // The pickers as they stand when "輸出" is clicked.
        w.FromDate->setDate(QDate(2024, 3, 5));
        w.EndDate->setDate(QDate(2024, 3, 5));
        // Of the three staff with a row on the 5th, 000001 has 0 punches and 000003 has 10, so
        // one- and two-punch days leave just 000002.
        w.twoPunchOption->setChecked(true);
        // Triggers the toolbar action instead of calling PrintExcel, so the link between the two
        // is tested as well.
        w.tool(QStringLiteral("Tool302"))->trigger();
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened[0].endsWith(QLatin1String(".xlsx")) && opened[0].contains(QStringLiteral("職工進出記錄")));
        const QStringList rows = sheetRows(opened[0]);
        QCOMPARE(rows.size(), 2);
        QVERIFY(rows[1].startsWith(QLatin1String("000002|")));
        // In the documents folder, named by the range; the box says where and
        // what it holds, also when a program opened it.
        QVERIFY2(
            opened[0].startsWith(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/職工進出記錄_2024-03-05至2024-03-05_")),
            qPrintable(opened[0]));
        QCOMPARE(p.boxes.size(), 1);
        // The second line of the box must be the path and nothing else.
        QCOMPARE(p.boxes[0].text.section(QLatin1Char('\n'), 1, 1), opened[0]);
        QVERIFY2(p.boxes[0].text.contains(QStringLiteral("共 1 列：每天打卡 1 至 2 次的記錄")), qPrintable(p.boxes[0].text));
        p.boxes.clear();
        // The window exports to the documents folder and not to a temporary one, so the test
        // removes its files itself.
        QFile::remove(opened[0]);

        // Nothing can open it: the operator is told where it is.
        w.openWorkbook = [](const QString &) { return false; };
        w.PrintExcel();
        QCOMPARE(p.boxes.size(), 1);
        // This openWorkbook keeps no path, so the box is the one place to learn it. The file must
        // still exist although nothing opened it.
        const QString where = p.boxes[0].text.section(QLatin1Char('\n'), 1, 1);
        QVERIFY2(QFile::exists(where), qPrintable(p.boxes[0].text));
        QFile::remove(where);

        // A failure: "系統錯誤：", a line break and the description, with the program's title.
        QVERIFY(test::run(*AppCn(), QStringLiteral("DROP TABLE EmpSheet")));
        w.PrintExcel();
        // The box of the export before has not been cleared, so the error is the second one.
        QCOMPARE(p.boxes.size(), 2);
        QVERIFY(p.boxes[1].text.startsWith(QStringLiteral("系統錯誤：\r\n")));
        QCOMPARE(p.boxes[1].title, QCoreApplication::applicationName());
        QCOMPARE(p.boxes[1].buttons, Buttons::Ok);
    }
    closeAppCn();
}

void TestWorkbook::exportSaysWhenAnotherRunReplacedTheSheet()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    test::ScriptedPrompt p;
    QString url;
    // The URL is kept so that a second connection can be opened to the same database.
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn && seedSheet(*cn));
    setAppCn(std::move(cn));
    {
        ui::FrmQuery w;
        w.loadForm();
        QStringList opened;
        w.openWorkbook = [&](const QString &path) {
            opened << path;
            return true;
        };
        w.FromDate->setDate(QDate(2024, 3, 5));
        w.EndDate->setDate(QDate(2024, 3, 5));
        // The window's own run comes first; the export is then refused because EmpSheet no longer
        // comes from that run.
        w.RunQuery();
        p.boxes.clear();
        // Another workstation rebuilds EmpSheet.
        Error e;
        auto other = Connection::open(url, &e);
        QVERIFY(other);
        // Uses a different range, 1 to 2 March, so the message can be seen to name the other run's
        // days and not the 5th chosen in this window.
        QVERIFY(buildSummary(*other, {}, QDate(2024, 3, 1), QDate(2024, 3, 2), {}, &e));
        w.PrintExcel();
        // The refusal comes before a workbook is opened; a warning beside an opened file would not
        // pass.
        QVERIFY(opened.isEmpty());
        QCOMPARE(p.boxes.size(), 1);
        QVERIFY2(p.boxes[0].text.startsWith(QStringLiteral("另一工作站已重新統計")) && p.boxes[0].text.contains(QStringLiteral("2024-03-01 至 2024-03-02")) &&
                     p.boxes[0].text.endsWith(QStringLiteral("請重新查詢。")),
                 qPrintable(p.boxes[0].text));
        // After a run of its own the export works again.
        w.RunQuery();
        w.PrintExcel();
        QCOMPARE(opened.size(), 1);
        QFile::remove(opened[0]);
    }
    closeAppCn();
}

// Not the GUI-less main: FrmQuery is a window and needs a full application object.
QTEST_MAIN(TestWorkbook)
#include "tst_workbook.moc"
