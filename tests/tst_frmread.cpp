// The read-records window, driven as a clerk drives it.
#include "support/boxpresser.h"
#include "support/testdb.h"

#include "common/core/paths.h"
#include "gatewatch/ui/frmquery.h"
#include "emulator/emulatedterminal.h"
#include "gatewatch/ui/frmread.h"
#include "terminal/collect.h"
#include "common/ui/qtprompt.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileSystemModel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <thread>

using namespace att;
using ui::Frm_Read;

namespace {

// Stands in for the terminal: a download notes its arguments and puts `records` where the import
// looks for its input, so a test sees both which terminal the window asked for and what it makes
// of the answer.
class PortLink : public TerminalLink {
public:
    QList<QPair<int, int>> calls; // (port, addr)
    QByteArray records;           // what the terminal holds; empty: nothing
    Download download(int addr, int port) override
    {
        calls << qMakePair(port, addr);
        // The file of an earlier download has to go first. With `records` empty nothing is written
        // after this, and a leftover file would be read as this terminal's data.
        QFile::remove(sourceRecordSetPath());
        if (!records.isEmpty()) {
            QFile f(sourceRecordSetPath());
            f.open(QIODevice::WriteOnly);
            f.write(records);
        }
        // Success is reported even when no file was left, so "no data" has to be found from the
        // file's absence and not from a failed download.
        return Download::done();
    }
};

// Carries one test's window with its database, prompt and files. A test calls open() first, since
// w and link are null before it, and the destructor takes things down in the order they depend on
// each other.
struct Fixture {
    test::ScriptedPrompt prompt;
    std::unique_ptr<Frm_Read> w;
    // Not owned: the window has the ownership from open() on. The pointer is good only while that
    // link stays set, so networkTerminal, which sets another one, doesn't use it afterwards.
    PortLink *link = nullptr;
    QTemporaryDir dir;

    // Each row of `terminals` gives MachAddr, ComX and MachDesc in that order. The rows and the
    // application connection have to be in place before loadForm, which fills the terminal list
    // from them. False means that one of the steps failed, and the test must not go on to use w.
    bool open(const QString &dialect, const QList<QVariantList> &terminals)
    {
        auto cn = test::openTestDb(dialect);
        if (!cn) return false;
        if (!test::insertRows(*cn, QStringLiteral("MachineInfo"), {QStringLiteral("MachAddr"), QStringLiteral("ComX"), QStringLiteral("MachDesc")}, terminals))
            return false;
        setAppCn(std::move(cn));
        w = std::make_unique<Frm_Read>();
        auto l = std::make_unique<PortLink>();
        link = l.get();
        w->setTerminalLink(std::move(l));
        Error e;
        return w->loadForm(&e);
    }
    ~Fixture()
    {
        // The window goes while the connection it works on is still open; left to the members' own
        // destruction it would outlive closeAppCn.
        w.reset();
        closeAppCn();
    }
    QString file(const QString &name, const QByteArray &content)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return f.fileName();
    }
};

const QString inOut = QStringLiteral("進出登記");

// A macro and not a function, because QFETCH and QVERIFY return from the function they stand in
// and the test body needs `fx` as a local. A terminal list with commas between braces has to be
// wrapped in parentheses, or the preprocessor takes it for several arguments.
#define OPEN(fx, terminals)                                                                                                                                    \
    QFETCH(QString, dialect);                                                                                                                                  \
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();                                                                                              \
    Fixture fx;                                                                                                                                                \
    QVERIFY(fx.open(dialect, terminals))

} // namespace

class TestFrmRead : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        static QTemporaryDir source;
        qputenv("ATTENDANCE_SOURCE_DIR", source.path().toUtf8());
    }
    void layoutAndFrames_data() { test::addDialectRows(); }
    void layoutAndFrames();
    void terminalChoice_data() { test::addDialectRows(); }
    void terminalChoice();
    void fileChecksDotsAndMessages_data() { test::addDialectRows(); }
    void fileChecksDotsAndMessages();
    void fileDialogFilterAndLastChoice_data() { test::addDialectRows(); }
    void fileDialogFilterAndLastChoice();
    void importErrorShownWindowUsable_data() { test::addDialectRows(); }
    void importErrorShownWindowUsable();
    void networkTerminal();
    void fileDialogColumnsInTheClerksLanguage();
    void sessionEndedMidFile();
    void liveTerminalNothingToRead_data() { test::addDialectRows(); }
    void liveTerminalNothingToRead();
    void readOnlyAndLostSessionToldInWords_data() { test::addDialectRows(); }
    void readOnlyAndLostSessionToldInWords();
};

void TestFrmRead::layoutAndFrames()
{
    OPEN(fx, QList<QVariantList>{});
    Frm_Read &w = *fx.w;
    QCOMPARE(w.windowTitle(), QStringLiteral("讀取進出記錄"));
    QCOMPARE(w.size(), QSize(495, 220));
    QCOMPARE(w.fromTerminalOption->text(), QStringLiteral("從機器讀取數據"));
    QCOMPARE(w.fromFileOption->text(), QStringLiteral("從文本讀取數據"));
    QCOMPARE(w.Label2->text(), QStringLiteral("機器地址："));
    QCOMPARE(w.CmdSelect->text(), QStringLiteral("選取..."));
    QCOMPARE(w.readButton->text(), QStringLiteral("讀取"));
    QCOMPARE(w.CmdClose->text(), QStringLiteral("關閉"));
    QCOMPARE(w.readButton->geometry(), QRect(184, 173, 65, 25));
    QCOMPARE(w.TxtFile->palette().color(QPalette::Base), QColor(0xE0, 0xE0, 0xE0));
    QVERIFY(w.fromTerminalOption->isChecked());
    // At load both frames are enabled although an option is already checked. One of them is
    // switched off only by a click: Frame2 goes with the terminal option, Frame1 with the file
    // option.
    QVERIFY(w.Frame1->isEnabled() && w.Frame2->isEnabled());
    QVERIFY(w.TxtFile->text().isEmpty());
    QTest::mouseClick(w.fromFileOption, Qt::LeftButton);
    QVERIFY(!w.Frame2->isEnabled() && w.Frame1->isEnabled());
    QTest::mouseClick(w.fromTerminalOption, Qt::LeftButton);
    QVERIFY(w.Frame2->isEnabled() && !w.Frame1->isEnabled());
    // An empty terminal list: reading from a terminal always asks for one.
    QTest::mouseClick(w.readButton, Qt::LeftButton);
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QCOMPARE(fx.prompt.boxes[0].text, QStringLiteral("請選取進出查詢機！"));
    QCOMPARE(fx.prompt.boxes[0].title, QStringLiteral("系統提示"));
    QCOMPARE(fx.prompt.boxes[0].icon, Icon::Information);
}

void TestFrmRead::terminalChoice()
{
    // Rows are given out of order, with address 5 on two ports and one row of another kind, to
    // show the list's filter and its sorting by address, then port.
    OPEN(fx, (QList<QVariantList>{{5, 2, inOut}, {3, 1, inOut}, {5, 1, inOut}, {9, 1, QStringLiteral("門禁")}}));
    Frm_Read &w = *fx.w;
    QStringList items;
    // The visible text is the address and the item data the port, so "5@2" reads as address 5 on
    // port 2. Two items can look alike, which is why a choice has to be followed by index and not
    // by text.
    for (int i = 0; i < w.terminalCombo->count(); ++i)
        items << w.terminalCombo->itemText(i) + QLatin1Char('@') + w.terminalCombo->itemData(i).toString();
    QCOMPARE(items, (QStringList{QStringLiteral("3@1"), QStringLiteral("5@1"), QStringLiteral("5@2")}));
    QCOMPARE(w.terminalCombo->currentIndex(), -1);
    QVERIFY(!w.terminalCombo->isEditable());
    w.TxtFile->setText(fx.file(QStringLiteral("ignored.txt"), "0A1234562403050830\n")); // ignored with fromTerminalOption
    w.terminalCombo->setCurrentIndex(2);                                                // the second terminal with address 5 passes its own port
    QTest::mouseClick(w.readButton, Qt::LeftButton);
    QCOMPARE(fx.link->calls, (QList<QPair<int, int>>{{2, 5}}));
    QCOMPARE(fx.prompt.texts(), QStringList{QStringLiteral("考勤機：[5]沒有數據可采集!")});
    QCOMPARE(w.statusText(), QStringLiteral("機器[5]的任務處理中止。"));
    ResultSet rs = test::query(*AppCn(), QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    QCOMPARE(rs.field(0).toInt(), 0);

    // Records with a bad line: the rows before it stay, the box names the line,
    // and the status keeps the last step reached.
    fx.link->records = "051234562403050830\r\n051234562413050830\r\n";
    w.onRead();
    QCOMPARE(fx.prompt.boxes.size(), 2);
    QVERIFY(fx.prompt.boxes[1].text.contains(sourceRecordSetPath()) && fx.prompt.boxes[1].text.contains(QStringLiteral("第 2 行")));
    QCOMPARE(w.statusText(), QStringLiteral("正在進行機器[5]的數據采集......"));
    rs = test::query(*AppCn(), QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    QCOMPARE(rs.field(0).toInt(), 1);
    // Minute 31 makes this a new record. The 08:30 one is already stored from the run before, so
    // sending it again would give a processed count of 0 instead of 1.
    fx.link->records = "051234562403050831\r\n";
    w.onRead();
    // The card belongs to nobody: said after the collection, as after a file.
    QCOMPARE(fx.prompt.boxes.size(), 3);
    QVERIFY2(fx.prompt.boxes[2].text.contains(QStringLiteral("不屬於任何員工")), qPrintable(fx.prompt.boxes[2].text));
    QCOMPARE(w.statusText(), QStringLiteral("機器[5]數據采集成功,記錄總數：1,正確處理記錄數：1"));
    // Each terminal's last collection beside the list; the items stay as they were.
    QStringList after;
    for (int i = 0; i < w.terminalCombo->count(); ++i)
        after << w.terminalCombo->itemText(i) + QLatin1Char('@') + w.terminalCombo->itemData(i).toString();
    QCOMPARE(after, items);
    QVERIFY2(w.LastCollection->toolTip().endsWith(QStringLiteral("：機器[5]數據采集成功,記錄總數：1,正確處理記錄數：1")),
             qPrintable(w.LastCollection->toolTip()));
    QCOMPARE(w.terminalCombo->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("尚未采集"));

    // A large collection shows the records read so far while it is stored.
    QByteArray many;
    // Every line has its own card, so none is a duplicate. For i = 75 the card is 100075, the hour
    // 8 + 5 = 13 and the minute 75 % 60 = 15, which gives 051000752403061315.
    for (int i = 0; i < 5000; ++i)
        many += QStringLiteral("05%1%2%3\r\n")
                    .arg(QString::number(100000 + i) + QStringLiteral("240306"))
                    .arg(8 + i % 10, 2, 10, QLatin1Char('0'))
                    .arg(i % 60, 2, 10, QLatin1Char('0'))
                    .toLatin1();
    fx.link->records = many;
    QSignalSpy spy(&w, &Frm_Read::statusChanged);
    w.onRead();
    QList<qint64> counts;
    for (const auto &args : spy) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^正在處理機器\\[5\\]的進出數據,已讀取 (\\d+) 筆記錄......$")).match(args.at(0).toString());
        if (m.hasMatch()) counts << m.captured(1).toLongLong();
    }
    QVERIFY2(counts.size() >= 4, qPrintable(QString::number(counts.size())));
    QVERIFY(std::is_sorted(counts.begin(), counts.end()) && counts.last() <= 5000);
    QCOMPARE(w.statusText(), QStringLiteral("機器[5]數據采集成功,記錄總數：5000,正確處理記錄數：5000"));
    QVERIFY(w.StatusBar1->toolTip().startsWith(w.statusText() + QLatin1Char('\n'))); // then the unknown cards' line
}

void TestFrmRead::fileChecksDotsAndMessages()
{
    OPEN(fx, (QList<QVariantList>{{5, 2, inOut}}));
    Frm_Read &w = *fx.w;
    QTest::mouseClick(w.fromFileOption, Qt::LeftButton);
    w.terminalCombo->setCurrentIndex(0); // ignored with fromFileOption
    w.TxtFile->setText(QStringLiteral("   "));
    QTest::mouseClick(w.readButton, Qt::LeftButton);
    QCOMPARE(fx.prompt.texts(), QStringList{QStringLiteral("請選取記錄文本！")});
    QCOMPARE(fx.prompt.boxes[0].title, QStringLiteral("系統提示"));

    QByteArray lines;
    // Seven lines for a cycle of six: each line adds a dot, the sixth shows "......" and the
    // seventh starts again at ".". The minutes run from 10 to 16, so all seven are new records and
    // the final count is 7.
    for (int i = 0; i < 7; ++i)
        lines += QByteArray("0A12345624030508") + QByteArray::number(10 + i) + "\r\n";
    const QString path = fx.file(QStringLiteral("seven lines.txt"), lines);
    w.TxtFile->setText(QStringLiteral("  ") + path + QStringLiteral(" "));
    QSignalSpy spy(&w, &Frm_Read::statusChanged);
    QTest::mouseClick(w.readButton, Qt::LeftButton);
    QStringList statuses;
    for (const auto &args : spy)
        statuses << args.at(0).toString();
    const QString busy = QStringLiteral("正在處理進出數據,請稍候");
    const QString done = QStringLiteral("讀取文件{") + path + QStringLiteral("}數據讀取成功,正確處理記錄數：7");
    QCOMPARE(statuses, (QStringList{busy + QStringLiteral("."), busy + QStringLiteral(".."), busy + QStringLiteral("..."), busy + QStringLiteral("...."),
                                    busy + QStringLiteral("....."), busy + QStringLiteral("......"), busy + QStringLiteral("."), done}));
    // These cards belong to nobody: one line more under the usual text in
    // the box; the status keeps the usual text alone.
    QCOMPARE(fx.prompt.boxes.last().text, done + QStringLiteral("\n其中 7 筆記錄的卡號不屬於任何員工"));
    QCOMPARE(fx.prompt.boxes.last().icon, Icon::None);
    QCOMPARE(w.statusText(), done);
    QVERIFY(fx.link->calls.isEmpty());

    // An empty file: the message with 0 and no progress text before it.
    spy.clear();
    const QString empty = fx.file(QStringLiteral("empty.txt"), "");
    w.TxtFile->setText(empty);
    w.onRead();
    QCOMPARE(spy.size(), 1);
    QCOMPARE(fx.prompt.boxes.last().text, QStringLiteral("讀取文件{") + empty + QStringLiteral("}數據讀取成功,正確處理記錄數：0"));
}

void TestFrmRead::fileDialogFilterAndLastChoice()
{
    OPEN(fx, QList<QVariantList>{});
    Frm_Read &w = *fx.w;
    // `files` queues the chooser's answers, used up one for each opening; an empty string is a
    // cancelled dialog.
    fx.prompt.files = {QString()};
    w.CmdSelect_Click(); // cancelled before any choice: nothing changes
    QVERIFY(w.TxtFile->text().isEmpty());
    QCOMPARE(fx.prompt.lastFilter, QStringLiteral("進出記錄文件(*.txt)|*.txt|所有文件(*.*)|*.*"));
    fx.prompt.files = {QStringLiteral("/data/a.txt"), QString()};
    w.CmdSelect_Click();
    QCOMPARE(w.TxtFile->text(), QStringLiteral("/data/a.txt"));
    w.TxtFile->setText(QStringLiteral("typed.txt"));
    w.CmdSelect_Click(); // cancelled after a choice: the earlier name again
    QCOMPARE(w.TxtFile->text(), QStringLiteral("/data/a.txt"));
    // Once a file is chosen, Enter reads it rather than choosing again.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.fromFileOption->setChecked(true);
    // setChecked emits no clicked signal, so the handler that a mouse click would start is called
    // by hand.
    w.onFromFileOption();
    w.CmdSelect->setFocus();
    fx.prompt.files = {QStringLiteral("/data/b.txt")};
    QTest::mouseClick(w.CmdSelect, Qt::LeftButton);
    QCOMPARE(w.TxtFile->text(), QStringLiteral("/data/b.txt"));
    const qsizetype boxes = fx.prompt.boxes.size();
    // The key goes to whichever widget has the focus after the choice, not to one the test names,
    // so it is the window's own moving of the focus that is being tested.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(fx.prompt.files.isEmpty());          // the chooser was not opened again
    QCOMPARE(fx.prompt.boxes.size(), boxes + 1); // the read ran: the file is not there
    QVERIFY2(fx.prompt.boxes.last().text.contains(QStringLiteral("/data/b.txt")), qPrintable(fx.prompt.boxes.last().text));
}

void TestFrmRead::importErrorShownWindowUsable()
{
    OPEN(fx, QList<QVariantList>{});
    Frm_Read &w = *fx.w;
    w.fromFileOption->setChecked(true);
    const QString path = fx.file(QStringLiteral("bad.txt"), "0A1234562403050830\n0A1234562413050830\n");
    w.TxtFile->setText(path);
    w.onRead();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QVERIFY(fx.prompt.boxes[0].text.contains(path));
    QVERIFY(fx.prompt.boxes[0].text.contains(QStringLiteral("第 2 行")));
    QVERIFY(fx.prompt.boxes[0].text.contains(QStringLiteral("月份 13")));
    QVERIFY(!fx.prompt.boxes[0].text.contains(QStringLiteral("數據讀取成功")));
    // What came before the bad line is stored, and said to be; the status
    // names the file once and has the whole cause on hover.
    QVERIFY2(fx.prompt.boxes[0].text.contains(QStringLiteral("此行之前的 1 行已讀取：新增 1 筆記錄並已儲存")), qPrintable(fx.prompt.boxes[0].text));
    QCOMPARE(w.statusText().count(path), 0);
    QVERIFY(w.statusText().startsWith(QStringLiteral("讀取文件{bad.txt}失敗：")));
    QVERIFY(w.StatusBar1->toolTip().contains(QStringLiteral("已儲存")));
    QVERIFY(w.readButton->isEnabled());
    ResultSet rs = test::query(*AppCn(), QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    QCOMPARE(rs.field(0).toInt(), 1);
    // Read again after mending: the record already there is said to be.
    const QString mended = fx.file(QStringLiteral("mended.txt"), "0A1234562403050830\n0A1234562403060830\n");
    w.TxtFile->setText(mended);
    QList<qsizetype> boxesAtStatus;
    // Notes how many boxes were up at each status change. If the last status comes before the
    // final box, its count is one less than the total at the end: 1 against 2 here.
    connect(&w, &Frm_Read::statusChanged, [&] { boxesAtStatus << fx.prompt.boxes.size(); });
    w.onRead();
    QVERIFY2(fx.prompt.boxes.last().text.startsWith(QStringLiteral("讀取文件{") + mended +
                                                    QStringLiteral("}數據讀取成功,正確處理記錄數：1\n另有 1 筆記錄先前已在資料庫中，未重複儲存。")),
             qPrintable(fx.prompt.boxes.last().text));
    // The final status is shown before the box, never "請稍候" under it.
    QCOMPARE(boxesAtStatus.last(), fx.prompt.boxes.size() - 1);
}

// A database that cannot be written is said before any line is read (no
// line is at fault); a session the server ended is told in the clerk's
// words, the server's own in the details alone.
void TestFrmRead::readOnlyAndLostSessionToldInWords()
{
    OPEN(fx, QList<QVariantList>{});
    Frm_Read &w = *fx.w;
    w.fromFileOption->setChecked(true);
    const QString path = fx.file(QStringLiteral("good.txt"), "0A1234562403050830\n");
    w.TxtFile->setText(path);
    const bool sqlite = test::isSqlite(*AppCn());
    QVERIFY(test::run(*AppCn(), sqlite ? QStringLiteral("PRAGMA query_only = 1") : QStringLiteral("SET default_transaction_read_only = on")));
    w.onRead();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QVERIFY2(fx.prompt.boxes[0].text.startsWith(QStringLiteral("資料庫無法寫入：")) && !fx.prompt.boxes[0].text.contains(QStringLiteral("第 1 行")),
             qPrintable(fx.prompt.boxes[0].text));
    QVERIFY2(w.statusText().startsWith(QStringLiteral("資料庫無法寫入：")), qPrintable(w.statusText()));
    QCOMPARE(test::query(*AppCn(), QStringLiteral("SELECT COUNT(*) FROM InOutReco")).field(0).toInt(), 0);
    {
        // The desktop's own box, pressed: the same words, and still no line read.
        test::BoxPresser real({QMessageBox::Ok});
        w.onRead();
        QCOMPARE(real.texts.size(), 1);
        QVERIFY2(real.texts[0].startsWith(QStringLiteral("資料庫無法寫入：")) && !real.texts[0].contains(QStringLiteral("行")), qPrintable(real.texts[0]));
    }
    setPrompt(&fx.prompt);
    QVERIFY(test::run(*AppCn(), sqlite ? QStringLiteral("PRAGMA query_only = 0") : QStringLiteral("SET default_transaction_read_only = off")));
    if (sqlite) return;
    // The server ends the window's session (as a restart does).
    Error e;
    auto admin = Connection::open(AppCn()->url(), &e);
    QVERIFY2(admin, qPrintable(e.text));
    const qint64 pid = test::query(*AppCn(), QStringLiteral("SELECT pg_backend_pid()")).field(0).toLongLong();
    QVERIFY(test::run(*admin, QStringLiteral("SELECT pg_terminate_backend(?)"), {pid}));
    QTest::qWait(200);
    fx.prompt.boxes.clear();
    w.onRead();
    const QString status = w.statusText();
    for (const char *english : {"FATAL", "terminating", "server closed"})
        QVERIFY2(!status.contains(QLatin1String(english)), qPrintable(status));
    QVERIFY2(!status.contains(QStringLiteral("檔案 ：")) && !status.contains(QStringLiteral("檔案 {")), qPrintable(status));
    for (const auto &box : std::as_const(fx.prompt.boxes))
        QVERIFY2(!box.text.contains(QLatin1String("FATAL")) && !box.text.contains(QLatin1String("terminating")), qPrintable(box.text));
}

// The toolkit's file dialog leaves "Folder" in English and writes a morning
// time as "B9:45": its columns say 資料夾 and 上午9:45.
void TestFrmRead::fileDialogColumnsInTheClerksLanguage()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    const QString file = dir.filePath(QStringLiteral("r.txt"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("0A1234562403050830\n");
        f.close();
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.setFileTime(QDateTime(QDate(2026, 12, 18), QTime(9, 45)), QFileDevice::FileModificationTime));
    }
    QFileSystemModel files;
    QSignalSpy loaded(&files, &QFileSystemModel::directoryLoaded);
    files.setRootPath(dir.path());
    QVERIFY(loaded.wait(5000) || files.rowCount(files.index(dir.path())) == 2);
    ui::ClerkFileColumns columns;
    columns.setSourceModel(&files);
    const auto cell = [&](const QString &path, int column) { return columns.mapFromSource(files.index(path, column)).data().toString(); };
    QCOMPARE(cell(dir.filePath(QStringLiteral("sub")), 2), QStringLiteral("資料夾"));
    QCOMPARE(cell(file, 2), QStringLiteral("TXT 檔案"));
    QCOMPARE(cell(file, 1), QStringLiteral("19 位元組"));
    QCOMPARE(cell(file, 3), QStringLiteral("2026/12/18 上午9:45"));
    QCOMPARE(cell(file, 0), QStringLiteral("r.txt"));
}

// The server ends the window's session half-way through a long file: what
// was committed stays and is said so in the clerk's words, the window reaches
// the database again, and the same file read again adds only the rest.
void TestFrmRead::sessionEndedMidFile()
{
    ATT_REQUIRE_PG();
    Fixture fx;
    QVERIFY(fx.open(QStringLiteral("postgresql"), {}));
    Frm_Read &w = *fx.w;
    w.fromFileOption->setChecked(true);
    constexpr int kLines = 12000; // more than two of the import's batches
    QByteArray lines;
    for (int i = 0; i < kLines; ++i)
        lines += QString::asprintf("0A12345624030%d%02d%02d\n", 1 + i / 1440, i % 1440 / 60, i % 60).toLatin1();
    const QString path = fx.file(QStringLiteral("long.txt"), lines);
    w.TxtFile->setText(path);
    Error e;
    auto admin = Connection::open(AppCn()->url(), &e);
    QVERIFY2(admin, qPrintable(e.text));
    const qint64 pid = test::query(*AppCn(), QStringLiteral("SELECT pg_backend_pid()")).field(0).toLongLong();
    int working = 0;
    const auto ending = connect(&w, &Frm_Read::statusChanged, [&](const QString &t) {
        if (!t.startsWith(QStringLiteral("正在處理")) || ++working != kLines - 1000) return;
        QVERIFY(test::run(*admin, QStringLiteral("SELECT pg_terminate_backend(?)"), {pid}));
        // Gone before the import says another word to it.
        QElapsedTimer waited;
        waited.start();
        while (test::query(*admin, QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = ?"), {pid}).field(0).toInt() > 0 &&
               waited.elapsed() < 5000)
            QThread::msleep(20);
    });
    w.onRead();
    disconnect(ending);
    const QString status = w.statusText();
    QVERIFY2(status.startsWith(QStringLiteral("讀取文件{long.txt}失敗：")) && status.contains(QStringLiteral("可再匯入一次")), qPrintable(status));
    for (const char *english : {"FATAL", "terminating", "server closed", "SSL"})
        QVERIFY2(!status.contains(QLatin1String(english)), qPrintable(status));
    QStringList texts;
    for (const auto &box : std::as_const(fx.prompt.boxes))
        texts << box.text;
    QCOMPARE(texts, QStringList{QStringLiteral("與資料庫伺服器的連線曾中斷，已重新連線，請再試一次。")});
    // What the status says was stored is what the database holds.
    const int stored = test::query(*AppCn(), QStringLiteral("SELECT COUNT(*) FROM InOutReco")).field(0).toInt();
    QVERIFY2(stored > 0 && stored < kLines, qPrintable(QString::number(stored)));
    QVERIFY2(w.StatusBar1->toolTip().contains(QStringLiteral("新增 %1 筆記錄並已儲存").arg(stored)), qPrintable(w.StatusBar1->toolTip()));
    // Read again on the new session: the rest, nothing twice.
    fx.prompt.boxes.clear();
    w.onRead();
    QVERIFY2(w.statusText().endsWith(QStringLiteral("數據讀取成功,正確處理記錄數：%1").arg(kLines - stored)), qPrintable(w.statusText()));
    QCOMPARE(test::query(*AppCn(), QStringLiteral("SELECT COUNT(*) FROM InOutReco")).field(0).toInt(), kLines);
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QVERIFY2(fx.prompt.boxes[0].text.contains(QStringLiteral("另有 %1 筆記錄先前已在資料庫中").arg(stored)), qPrintable(fx.prompt.boxes[0].text));
}

// A terminal the watch keeps live: the desktop's own box says as good news, in
// the clerk's words, that there is nothing to read; nothing in the window
// names the service's command, and the terminal is not asked.
void TestFrmRead::liveTerminalNothingToRead()
{
    OPEN(fx, (QList<QVariantList>{{5, 1, inOut}}));
    Frm_Read &w = *fx.w;
    Error e;
    auto other = Connection::open(AppCn()->url(), &e);
    QVERIFY2(other, qPrintable(e.text));
    WatchLock watch(*other);
    QString why;
    QVERIFY2(watch.acquire(5, &why), qPrintable(why));
    w.terminalCombo->setCurrentIndex(0);
    {
        test::BoxPresser boxes({QMessageBox::Ok});
        w.onRead();
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("機器[5]的打卡已由即時接收隨時存入資料庫，不需要讀取記錄。")});
    }
    setPrompt(&fx.prompt);
    const QString said = QStringLiteral("機器[5]的打卡已即時存入，不需要讀取");
    QCOMPARE(w.statusText(), said);
    // The status is final before the box opens over it.
    QString underTheBox;
    fx.prompt.onShow = [&](const test::ScriptedPrompt::Box &) { underTheBox = w.statusText(); };
    w.onRead();
    QCOMPARE(underTheBox, said);
    QVERIFY2(!w.StatusBar1->toolTip().contains(QLatin1String("attendctl")), qPrintable(w.StatusBar1->toolTip()));
    QVERIFY(fx.link->calls.isEmpty());
    QVERIFY(w.readButton->isEnabled());
}

void TestFrmRead::networkTerminal()
{
    Fixture fx;
    QVERIFY(fx.open(QStringLiteral("sqlite"), QList<QVariantList>{{5, 1, inOut}}));
    Frm_Read &w = *fx.w;
    EmulatedTerminal terminal(
        {{QStringLiteral("123456"), QDateTime(QDate(2026, 12, 16), QTime(8, 1))}, {QStringLiteral("123456"), QDateTime(QDate(2026, 12, 16), QTime(17, 2))}});
    QString why;
    QVERIFY2(terminal.listen(QStringLiteral("127.0.0.1"), 0, &why), qPrintable(why));
    std::atomic<bool> stop{false};
    // onRead doesn't return until the collection is over, so the terminal has to answer from a
    // second thread. `stop` is atomic because both threads use it.
    std::thread serving([&] { terminal.run(stop); });
    const auto writeSection = [](quint16 port) {
        // QFile creates the file but not its directory. The section name carries the terminal's
        // address, 5, which ties the host and port to that terminal.
        QDir().mkpath(QFileInfo(terminalsSettingsPath()).absolutePath());
        QFile f(terminalsSettingsPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("[terminal-5]\nbackend=network\nhost=127.0.0.1\nport=%1\ntimeout=1\n").arg(port).toUtf8());
    };
    writeSection(terminal.port());
    Error e;
    w.setTerminalLink(createTerminalLink(&e));
    w.terminalCombo->setCurrentIndex(0);
    w.onRead();
    // The flag has to be set before the join, which waits for run() to end, and the thread has to
    // be joined before `serving` is destroyed, or std::thread ends the program. Put no QVERIFY of
    // this function between the thread's start and the join: its early return would skip both.
    stop = true;
    serving.join();
    QCOMPARE(w.statusText(), QStringLiteral("機器[5]數據采集成功,記錄總數：2,正確處理記錄數：2"));
    QCOMPARE(fx.prompt.boxes.size(), 1); // the unknown card's line
    QVERIFY(fx.prompt.boxes[0].text.contains(QStringLiteral("不屬於任何員工")));
    fx.prompt.boxes.clear();
    // The terminal gone: the cause, with host and port, in a box.
    w.onRead();
    QCOMPARE(w.statusText(), QStringLiteral("機器[5]數據采集失敗......"));
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QVERIFY2(fx.prompt.boxes[0].text.contains(QStringLiteral("127.0.0.1:%1").arg(terminal.port())), qPrintable(fx.prompt.boxes[0].text));
    QVERIFY(w.StatusBar1->toolTip().contains(fx.prompt.boxes[0].text));
    QFile::remove(terminalsSettingsPath());
}

// QTEST_MAIN and not the guiless form, since the tests build widgets and send them mouse and key
// events.
QTEST_MAIN(TestFrmRead)
#include "tst_frmread.moc"
