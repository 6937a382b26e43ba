// The query main window: controls, toolbar dispatch, resize rules, staff list
// and the deletion of raw records, driven as a clerk would drive them.
#include "support/boxpresser.h"
#include "support/testdb.h"

#include "common/core/clock.h"
#include "common/core/daystart.h"
#include "common/core/site.h"
#include "common/core/days.h"
#include "common/ui/appstart.h"
#include "common/ui/reconnect.h"
#include "common/ui/treefill.h"
#include "gatewatch/ui/app.h"
#include "gatewatch/ui/frmquery.h"
#include "gatewatch/ui/presencepanel.h"
#include "gatewatch/ui/exceptionswindow.h"
#include "gatewatch/ui/frmread.h"
#include "gatewatch/ui/layout.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QProgressDialog>
#include <QSettings>
#include <QScopeGuard>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QHeaderView>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>

using namespace att;
using ui::FrmQuery;

namespace {

// The day the tests run on: Fixture::open() fixes the clock at 09:00 of it, so the pickers'
// starting dates, the stored punches and the expected texts such as 2024/3/15 do not depend on the
// real date.
const QDate kToday(2024, 3, 15);

// A window loaded over a fresh database with the small organisation and staff.
struct Fixture {
    // Takes the place of real message boxes from its construction on, so boxes raised while the
    // window loads are recorded as well. Boxes shown are appended to boxes, and replies are taken
    // from answers. It is declared before the window and so outlives it.
    test::ScriptedPrompt prompt;
    std::unique_ptr<FrmQuery> w;

    // The order matters: the clock is fixed before loadForm() puts today in the pickers, and the
    // connection is made the program's own before the window reads from it. On failure it returns
    // false with no window made, so callers wrap it in QVERIFY. The url, when asked for, lets a
    // test reach the same database from another session or process.
    bool open(const QString &dialect, bool seed = true, QString *url = nullptr)
    {
        Clock::setFixed(QDateTime(kToday, QTime(9, 0)));
        auto cn = test::openTestDb(dialect, true, url);
        if (!cn) return false;
        if (seed && !(test::seedOrganisation(*cn) && addStaff(*cn))) return false;
        setAppCn(std::move(cn));
        w = std::make_unique<FrmQuery>();
        w->loadForm();
        return true;
    }
    static bool addStaff(Connection &cn)
    {
        // The expected counts in the tests rest on these rows: three staff in 生產部 (one in 一組, two
        // in 二組) and one in 品管部. 000003 has a null name on purpose, to show that a nameless
        // employee is still listed.
        return test::insertRows(
            cn, QStringLiteral("PersInfo"),
            {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept"), QStringLiteral("team")},
            {{QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("陳一"), QStringLiteral("生產部"), QStringLiteral("一組")},
             {QStringLiteral("000002"), QStringLiteral("C00002"), QStringLiteral("林二"), QStringLiteral("生產部"), QStringLiteral("二組")},
             {QStringLiteral("000003"), QStringLiteral("C00003"), QVariant(), QStringLiteral("生產部"), QStringLiteral("二組")},
             {QStringLiteral("000004"), QStringLiteral("C00004"), QStringLiteral("黃四"), QStringLiteral("品管部"), QStringLiteral("檢驗組")}});
    }
    // Takes things down in the reverse of open(): the window first, while the connection it reads
    // from still exists, then the connection, then the fixed clock, so that the next test starts
    // from nothing.
    ~Fixture()
    {
        w.reset();
        closeAppCn();
        Clock::setFixed({});
    }
    // Dereferences without a check, so it may be called only between a successful open() and the
    // destructor. It asks for the program's connection each time and keeps no reference of its
    // own.
    Connection &cn() { return *AppCn(); }
    // Shown and active, as keys and the focus need it.
    bool showActive()
    {
        w->show();
        w->activateWindow();
        // The window system grants activation some time after the request, so the wait is part of
        // the job. It gives false when the time runs out, and a key test that went on regardless
        // would send its keys to a window without the focus.
        return QTest::qWaitForWindowActive(w.get());
    }
    // Calls the click handler directly, with no mouse event: the staff list changes but the tree's
    // current item does not. Keys are paths of unit numbers, so Root.12.7 is team 7 within unit
    // 12; the key has to exist in the tree as it was last loaded.
    void click(const QString &key) { w->TV_Dept_NodeClick(ui::findNode(w->TV_Dept, key)); }
    QStringList list() const
    {
        // Returns a sorted copy, so the expected lists hold whatever order the database gives the
        // rows in. A test that cares about the order must read ListPers itself.
        QStringList out;
        for (int i = 0; i < w->ListPers->count(); ++i)
            out << w->ListPers->item(i)->text();
        out.sort();
        return out;
    }
};

// A macro and not a function, because QVERIFY returns from the function it stands in: inside a
// helper it would leave the helper and the test would run on with no window. It also declares fx
// in the test's own scope, and it needs the dialect column that addDialectRows() supplies.
#define OPEN_WINDOW(fx)                                                                                                                                        \
    QFETCH(QString, dialect);                                                                                                                                  \
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();                                                                                              \
    Fixture fx;                                                                                                                                                \
    QVERIFY(fx.open(dialect))

} // namespace

// Qt Test runs the private slots in the order declared here, initTestCase first. A slot ending in
// _data fills the table for the test of the same name, which then runs once for each row; a test
// without one runs once. Tests that use the window build their own Fixture, so none relies on rows
// another test has left behind.
class TestFrmQuery : public QObject {
    Q_OBJECT
private slots:
    // Days are shown in the default locale's short form, and the expected texts are written for
    // this one. Without it they would follow the machine's settings. A test that changes the
    // default has to put it back.
    void initTestCase() { QLocale::setDefault(QLocale(QStringLiteral("zh_TW"))); }
    void keyboardMovesTheList_data() { test::addDialectRows(); }
    void keyboardMovesTheList();
    void longRangeAskedFirst();
    void exceptionsMendedFromTheWindow_data() { test::addDialectRows(); }
    void exceptionsMendedFromTheWindow();
    void keysRunTheTools_data() { test::addDialectRows(); }
    void keysRunTheTools();
    void tabIntoTreeFillsNothing_data() { test::addDialectRows(); }
    void tabIntoTreeFillsNothing();
    void typedDigitsAfterAClick();
    void tabLeavesTheDatePickers();
    void whoIsInNowFollowsOtherProcesses_data() { test::addDialectRows(); }
    void whoIsInNowFollowsOtherProcesses();
    void emptyGridShowsItsFocus();
    void lostConnectionComesBack();
    void programEndsCleanly_data();
    void programEndsCleanly();
    void windowStateRemembered();
    void controlsAtLoad_data() { test::addDialectRows(); }
    void controlsAtLoad();
    void toolbarDispatch_data() { test::addDialectRows(); }
    void toolbarDispatch();
    void resizeRules_data();
    void resizeRules();
    void minimisedDoesNothing_data() { test::addDialectRows(); }
    void minimisedDoesNothing();

    void staffList_data() { test::addDialectRows(); }
    void staffList();
    void staffListApostropheAndMissingLevel_data() { test::addDialectRows(); }
    void staffListApostropheAndMissingLevel();
    void refreshKeepsStaffList_data() { test::addDialectRows(); }
    void refreshKeepsStaffList();
    void moreStaffThan16Bits_data() { test::addDialectRows(); }
    void moreStaffThan16Bits();

    void runQueryChoosesStaffAndFillsGrid_data() { test::addDialectRows(); }
    void runQueryChoosesStaffAndFillsGrid();
    void runQueryWithEmptyList_data() { test::addDialectRows(); }
    void runQueryWithEmptyList();

    void workingDayShownAndDeletionSaysCalendarDays_data() { test::addDialectRows(); }
    void workingDayShownAndDeletionSaysCalendarDays();
    void deletionAskedAndInclusive_data() { test::addDialectRows(); }
    void deletionAskedAndInclusive();
    void queryWaitsForAnotherSummary_data() { test::addDialectRows(); }
    void queryWaitsForAnotherSummary();
    void exportWaitsForAnotherSummary();
    void readOnlyDatabaseSaid_data() { test::addDialectRows(); }
    void readOnlyDatabaseSaid();
    void deletionFailureReportedWindowStays_data() { test::addDialectRows(); }
    void deletionFailureReportedWindowStays();
    void startupFailureEndsWithStatus();
    void missingTablesWindowStaysOpen_data() { test::addDialectRows(); }
    void missingTablesWindowStaysOpen();
    void daysNeverSpelledOut_data();
    void daysNeverSpelledOut();
};

// Checks the window as loadForm() leaves it, before it is shown and before any unit is chosen:
// texts, default choices, headings, and places in pixels.
void TestFrmQuery::controlsAtLoad()
{
    OPEN_WINDOW(fx);
    FrmQuery &w = *fx.w;
    QCOMPARE(w.windowTitle(), QStringLiteral("員工進出查詢繫統"));
    QCOMPARE(w.toolBar->windowTitle(), QStringLiteral("工具栏"));
    QStringList tools;
    // Folds each action into one string, so that name, order and kind are compared together: a
    // separator becomes "Tool301=-", a tool "Que=查詢". A tool added, dropped or moved fails the
    // comparison that follows.
    for (QAction *a : w.toolBar->actions())
        tools << a->objectName() + QLatin1Char('=') + (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(tools, (QStringList{QStringLiteral("Que=查詢"), QStringLiteral("Resh=刷新"), QStringLiteral("Tool301=-"), QStringLiteral("Tool302=輸出"),
                                 QStringLiteral("Tool303=-"), QStringLiteral("Tool304=讀取記錄"), QStringLiteral("Tool306=刪除歷史記錄"),
                                 QStringLiteral("Tool305=-"), QStringLiteral("Tool216=Tool216"), QStringLiteral("exit=退出")}));
    QCOMPARE(w.onePunchOption->text(), QStringLiteral("一次打卡點"));
    QCOMPARE(w.manyPunchOption->text(), QStringLiteral("多次打卡點"));
    QVERIFY(w.manyPunchOption->isChecked());
    QVERIFY(!w.onePunchOption->isChecked());
    QCOMPARE(w.FromDate->date(), kToday);
    QCOMPARE(w.EndDate->date(), kToday);
    QCOMPARE(w.Label1->text(), QStringLiteral("日期："));
    QCOMPARE(w.Label2->text(), QStringLiteral("到"));
    // The window has not been shown, so isVisible() would be false for every control in it.
    // isHidden() tells whether this one was hidden on purpose.
    QVERIFY(w.PersBar->isHidden());
    QCOMPARE(w.QueryGridTable->columnCount(), 6);
    QStringList heads;
    for (int c = 0; c < 6; ++c)
        heads << w.QueryGridTable->horizontalHeaderItem(c)->text();
    QCOMPARE(heads, (QStringList{QStringLiteral("用戶ID"), QStringLiteral("姓名"), QStringLiteral("部門"), QStringLiteral("日期"), QStringLiteral("打卡記錄"),
                                 QStringLiteral("次數")}));
    QCOMPARE(w.QueryGridTable->rowCount(), 0);
    QCOMPARE(w.ListPers->count(), 0);
    // Design placements at 96 dpi: 15 twips to the pixel.
    // The tree and the list share a pane (a splitter): the tree where designed.
    QCOMPARE(QRect(w.TV_Dept->mapTo(&w, QPoint(0, 0)), w.TV_Dept->size()), QRect(0, 27, 161, 241));
    // mapTo() is needed because the list lies inside the splitter, and its own position counts
    // from there. The tree starts at 27 and is 241 high, so it ends at 268; the list follows after
    // a gap of two pixels.
    QCOMPARE(w.ListPers->mapTo(&w, QPoint(0, 0)).y(), 270);
    QCOMPARE(w.twoPunchOption->geometry(), QRect(472, 5, 81, 17));
    // The picker sits where designed, and is wider only when its day would be cut.
    QCOMPARE(w.FromDate->geometry().topLeft(), QPoint(64, 20));
    QCOMPARE(w.FromDate->height(), 20);
    // The width needed depends on the font and the day format of the machine, so the designed 89
    // pixels are only the lower limit.
    QCOMPARE(w.FromDate->width(), std::max(89, w.FromDate->sizeHint().width()));
    QVERIFY(w.EndDate->x() >= w.Label2->geometry().right());
    // What follows the pickers moves along with them.
    QVERIFY2(w.PresenceButton->x() > w.EndDate->geometry().right(),
             qPrintable(QStringLiteral("%1 <= %2").arg(w.PresenceButton->x()).arg(w.EndDate->geometry().right())));
    QVERIFY(w.DayStartLabel->x() > w.PresenceButton->geometry().right());
    QCOMPARE(w.TV_Dept->topLevelItemCount(), 1);
    QVERIFY(fx.prompt.boxes.isEmpty());
}

// Triggers the tools through their actions, as the toolbar does, and checks what each leaves
// behind: nothing, a rebuilt tree, or the exit signal.
void TestFrmQuery::toolbarDispatch()
{
    OPEN_WINDOW(fx);
    FrmQuery &w = *fx.w;
    // The window only announces that it wants to end. Counting the signal tests 退出 without ending
    // the test program.
    QSignalSpy exits(&w, &FrmQuery::exitRequested);
    // The three separators and Tool216 are actions too and can be triggered; the dispatch has to
    // let their names pass without a box and without an exit.
    for (const char *inert : {"Tool301", "Tool303", "Tool305", "Tool216"}) {
        w.tool(QString::fromLatin1(inert))->trigger();
        QVERIFY(fx.prompt.boxes.isEmpty());
        QCOMPARE(exits.count(), 0);
    }
    // "刷新" rebuilds the tree from the database as it is now.
    QVERIFY(test::run(fx.cn(), QStringLiteral("INSERT INTO Dict_Pub (ChiID, ParID, SubItem, PubItem) VALUES (14, 1, '新部門', '部門')")));
    // The row is already stored but the tree does not show it: the tree is a picture of the last
    // load, and only 刷新 brings it up to date. A row with ParID 1 hangs directly under the root,
    // hence Root.14.
    QVERIFY(!ui::findNode(w.TV_Dept, QStringLiteral("Root.14")));
    w.tool(QStringLiteral("Resh"))->trigger();
    QVERIFY(ui::findNode(w.TV_Dept, QStringLiteral("Root.14")));
    w.tool(QStringLiteral("exit"))->trigger();
    QCOMPARE(exits.count(), 1);
}

// At 96 dpi the rules work out as height less 313 for the list, height less 141 for the grid,
// width less 173 for the grid, the full width for the strip, and the grid's width less 267 for the
// bar (4,000 twips).
void TestFrmQuery::resizeRules_data()
{
    QTest::addColumn<QSize>("outer");
    QTest::addColumn<QList<int>>("sizes"); // list height, grid height, grid width, strip width, bar width
    // Traced for 800 x 560: 560 - 313 = 247, 560 - 141 = 419, 800 - 173 = 627, the strip 800, and
    // 627 - 267 = 360.
    QTest::newRow("design size") << QSize(800, 560) << QList<int>{247, 419, 627, 800, 360};
    QTest::newRow("maximised") << QSize(1280, 800) << QList<int>{487, 659, 1107, 1280, 840};
    // The differences would be negative here (100 - 141 = -41 for the grid's height), so each is
    // held at 1; a widget is never given a size of zero or less.
    QTest::newRow("smaller than the margins") << QSize(100, 100) << QList<int>{1, 1, 1, 100, 1};
    // Only the bar falls below its limit: the grid still gets 300 - 173 = 127, but 127 - 267 is
    // negative and becomes 1. Each size is limited by itself.
    QTest::newRow("grid narrower than the bar margin") << QSize(300, 400) << QList<int>{87, 259, 127, 300, 1};
}

// Works on the layout function alone, without a window, so no window manager can round or refuse
// the small sizes.
void TestFrmQuery::resizeRules()
{
    QFETCH(QSize, outer);
    QFETCH(QList<int>, sizes);
    const ui::QueryLayout l = ui::queryLayout(outer, 96);
    QCOMPARE((QList<int>{l.listPersHeight, l.gridHeight, l.gridWidth, l.valuePicWidth, l.persBarWidth}), sizes);
}

// Resizes a shown window first, to learn the sizes the rules give, and then checks that the same
// handler leaves them alone once the window is minimised.
void TestFrmQuery::minimisedDoesNothing()
{
    OPEN_WINDOW(fx);
    FrmQuery &w = *fx.w;
    w.show();
    w.resize(900, 600);
    QCoreApplication::processEvents();
    // The rules take the outer size, frame included. Where the window manager adds a frame, the
    // inner 900 x 600 would give other numbers than the window itself used.
    const ui::QueryLayout l = ui::queryLayout(w.frameGeometry().size(), 96);
    // The grid ends where the rules say; the tree's pane takes its share of
    // the wider window from the grid's left side.
    QCOMPARE(w.QueryGridTable->height(), l.gridHeight);
    // 163 is the grid's designed left edge. The real left edge has moved with the pane, so the
    // right edge is compared: with no frame that is 163 + 727 - 1 = 889.
    QCOMPARE(w.QueryGridTable->geometry().right(), 163 + l.gridWidth - 1);
    // The pane keeps its designed share of the width, 2415 parts of 11685. For 900 pixels the
    // whole-number division gives 186, against 161 in the design.
    QCOMPARE(w.Panes->width(), 900 * 2415 / 11685);
    QVERIFY(w.Panes->geometry().right() < w.QueryGridTable->x());
    QCOMPARE(w.ListPers->height(), l.listPersHeight);
    // The bar is the grid's width as set less 4,000 twips; the strip ends
    // where the rules put it, its left edge moved with the pane.
    QCOMPARE(w.PersBar->width(), w.QueryGridTable->width() - ui::twipsToPx(4000, 96));
    // The strip's width is the full outer width counted from 144, so its right edge lies beyond
    // the window's own.
    QCOMPARE(w.ValuePic->geometry().right(), 144 + l.valuePicWidth - 1);
    const QSize grid = w.QueryGridTable->size();
    // The size asked for next would give a grid of 327 x 259 by the rules. The handler is also
    // called by hand, since a minimised window need not receive a resize event; an unchanged grid
    // then shows that it turned back early.
    w.setWindowState(Qt::WindowMinimized);
    w.resize(500, 400);
    w.Form_Resize();
    QCOMPARE(w.QueryGridTable->size(), grid);
}

// Goes through the levels of the tree: the root takes all staff, a department its own, and a team
// only its members. PersCount() has to agree with the list each time.
void TestFrmQuery::staffList()
{
    OPEN_WINDOW(fx);
    fx.click(QStringLiteral("Root"));
    QCOMPARE(fx.w->PersCount(), 4);
    // An entry is the employee number, five spaces and the name. For 000003, whose name is null,
    // the spaces stay and nothing follows them.
    QCOMPARE(fx.list(), (QStringList{QStringLiteral("000001     陳一"), QStringLiteral("000002     林二"), QStringLiteral("000003     "),
                                     QStringLiteral("000004     黃四")}));
    fx.click(QStringLiteral("Root.12"));
    QCOMPARE(fx.w->PersCount(), 3);
    fx.click(QStringLiteral("Root.12.8"));
    QCOMPARE(fx.list(), (QStringList{QStringLiteral("000002     林二"), QStringLiteral("000003     ")}));
    // The same unit again: the list is replaced and not added to, so the count stays 2 and does
    // not become 4.
    fx.click(QStringLiteral("Root.12.8"));
    QCOMPARE(fx.w->PersCount(), 2);
    QCOMPARE(fx.w->ListPers->count(), 2);
    fx.click(QStringLiteral("Root.13.9"));
    QCOMPARE(fx.list(), QStringList{QStringLiteral("000004     黃四")});
    QVERIFY(fx.prompt.boxes.isEmpty());
}

// Uses the click handler to learn which staff belong to each unit, then moves by keys alone and
// expects the same lists.
void TestFrmQuery::keyboardMovesTheList()
{
    OPEN_WINDOW(fx);
    fx.w->show();
    QTreeWidget *tree = fx.w->TV_Dept;
    tree->setFocus();
    tree->setCurrentItem(ui::findNode(tree, QStringLiteral("Root.12")));
    // The line above only made the unit current in the tree; this fills the list, since click()
    // itself does not move the current item. Both are needed before the first key.
    fx.click(QStringLiteral("Root.12"));
    const QStringList production = fx.list();
    QTest::keyClick(tree, Qt::Key_Down); // 生產部's first team
    QCOMPARE(tree->currentItem(), ui::findNode(tree, QStringLiteral("Root.12.7")));
    // Gives the reference list for the team. The list has to differ from the department's, or the
    // comparisons after the keys would pass even if the keys did nothing.
    fx.click(QStringLiteral("Root.12.7"));
    const QStringList team = fx.list();
    QVERIFY(team != production);
    QTest::keyClick(tree, Qt::Key_Up);
    QCOMPARE(fx.list(), production); // followed the keyboard, no click
    QTest::keyClick(tree, Qt::Key_Down);
    QCOMPARE(fx.list(), team);
    QVERIFY(fx.prompt.boxes.isEmpty());
}

namespace {
// Stores one punch from machine 1. The punch carries the card and not the employee number: C00001
// belongs to 000001 through PersInfo.
bool addPunch(Connection &cn, const QString &card, const QDate &day, const QTime &at)
{
    // The two databases store days and times in different forms, so the connection turns them into
    // parameters. A date written into the text would fit only one of them.
    return test::run(cn, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (1, ?, ?, ?)"),
                     {card, cn.dayParam(day), cn.momentParam(QDateTime(day, at))});
}
} // namespace

// The window must be active, or its shortcuts do not fire. The steps share one state: the punch
// and the staff list made for F5 are used again by Enter and Delete.
void TestFrmQuery::keysRunTheTools()
{
    OPEN_WINDOW(fx);
    FrmQuery &w = *fx.w;
    QVERIFY(fx.showActive());
    // Each tool tells its keys and takes the focus by Tab.
    const QList<QPair<QString, QString>> keys = {{QStringLiteral("Que"), QStringLiteral("F5")},
                                                 {QStringLiteral("Tool302"), QStringLiteral("Ctrl+E")},
                                                 {QStringLiteral("Tool304"), QStringLiteral("Ctrl+R")},
                                                 {QStringLiteral("Tool306"), QStringLiteral("Del")},
                                                 {QStringLiteral("exit"), QStringLiteral("Ctrl+Q")}};
    // The tooltip is where the clerk learns the key, so it is checked for each tool. The focus
    // policy sits on the toolbar's button and not on the action, hence widgetForAction().
    for (const auto &[name, key] : keys) {
        QAction *a = w.tool(name);
        QVERIFY2(a->toolTip().contains(key), qPrintable(a->toolTip()));
        QVERIFY(w.toolBar->widgetForAction(a)->focusPolicy() & Qt::TabFocus);
    }
    QVERIFY(addPunch(fx.cn(), QStringLiteral("C00001"), kToday, QTime(8, 0)));
    // 查詢 works on the staff in the list, so a unit has to be chosen first. The single punch at
    // 08:00 then falls under the one-punch option.
    fx.click(QStringLiteral("Root"));
    w.onePunchOption->setChecked(true);
    // F5 runs the query.
    QTest::keyClick(&w, Qt::Key_F5);
    // The extent counts rows of data without the headings: one employee with one punch on one day
    // gives 1.
    QCOMPARE(w.grid().RowExtent(), 1);
    QCOMPARE(w.ViewPanel->text(), QStringLiteral("一次打卡點：共 1 筆"));
    // Enter in the list runs it for the staff marked there.
    w.ViewPanel->clear();
    w.ListPers->setFocus();
    // With an entry marked, only the marked staff are queried. 000002 has no punches, so the grid
    // empties and the panel names the one employee chosen, which shows that the marking was used.
    w.ListPers->item(1)->setSelected(true); // 000002: no punches
    QTest::keyClick(w.ListPers, Qt::Key_Return);
    QCOMPARE(w.grid().RowExtent(), 0);
    QCOMPARE(w.ViewPanel->text(), QStringLiteral("一次打卡點：所選 1 位員工在這段期間沒有這種打卡記錄"));
    // Delete asks the deletion question (No leaves everything).
    fx.prompt.answers = {Answer::No};
    // Delete goes to the list because that is where the focus was left. With No as the reply there
    // is just the question; a second box would mean that the deletion had gone ahead.
    QTest::keyClick(w.ListPers, Qt::Key_Delete);
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QCOMPARE(fx.prompt.boxes[0].title, QStringLiteral("刪除歷史記錄"));
    // Ctrl+Q ends the program as 退出 does.
    QSignalSpy exits(&w, &FrmQuery::exitRequested);
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(exits.count(), 1);
}

// Keeps two things apart: the tree making an item current because it received the focus, and the
// clerk choosing one. Only the choice may fill the list.
void TestFrmQuery::tabIntoTreeFillsNothing()
{
    OPEN_WINDOW(fx);
    FrmQuery &w = *fx.w;
    QVERIFY(fx.showActive());
    // The focus arriving by Tab makes the first unit current: the list stays.
    QVERIFY(!w.TV_Dept->currentItem());
    // The reason is passed because the tree picks a first item when the focus comes by Tab. A test
    // by mouse or without a reason would not reach this case.
    w.TV_Dept->setFocus(Qt::TabFocusReason);
    QVERIFY(w.TV_Dept->currentItem());
    // An item is current now, yet no staff are listed. A handler that simply followed the current
    // item would have listed all four here.
    QCOMPARE(w.ListPers->count(), 0);
    // Enter on it, or an arrow key, is a deliberate choice.
    QTest::keyClick(w.TV_Dept, Qt::Key_Return);
    QCOMPARE(w.ListPers->count(), 4);
    QVERIFY(fx.prompt.boxes.isEmpty());
}

// Tab leaves a date picker at once, from any of its parts, and Shift+Tab
// comes back; the arrow keys still move between the year, month and day.
void TestFrmQuery::tabLeavesTheDatePickers()
{
    Fixture fx;
    QVERIFY(fx.open(QStringLiteral("sqlite")));
    FrmQuery &w = *fx.w;
    QVERIFY(fx.showActive());
    w.FromDate->setFocus(Qt::TabFocusReason);
    QVERIFY(w.FromDate->hasFocus());
    // A date edit by itself uses Tab to step to its next section. Starting at the year, with month
    // and day still ahead, shows that one Tab leaves the picker without visiting them.
    w.FromDate->setCurrentSection(QDateTimeEdit::YearSection);
    // The key goes to whichever widget holds the focus, as a real key would, and not to the picker
    // by name.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QVERIFY2(!w.FromDate->hasFocus(), qPrintable(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString()));
    QVERIFY(w.EndDate->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QVERIFY(w.FromDate->hasFocus());
}

// Who is in now: the selected unit's punches of today appear in the panel
// within two seconds of another program storing them, and a second punch
// marks the employee gone; hidden, the panel listens to nothing.
void TestFrmQuery::whoIsInNowFollowsOtherProcesses()
{
    // Written out where other tests use OPEN_WINDOW, because the database's url is needed for the
    // other program to write to the same place.
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    Fixture fx;
    QString url;
    QVERIFY(fx.open(dialect, true, &url));
    fx.click(QStringLiteral("Root.12"));
    QTest::mouseClick(fx.w->PresenceButton, Qt::LeftButton);
    ui::PresencePanel *panel = fx.w->findChild<ui::PresencePanel *>();
    // The pointer is tested first, so a panel that was never made fails here and is not
    // dereferenced.
    QVERIFY(panel && panel->isVisible());
    QCOMPARE(panel->table->rowCount(), 0);
    QTemporaryDir dir;
    // An import line is two digits, the card, the day as yyMMdd and the time as HHmm with nothing
    // between, so the first one reads 01C000012403150801.
    const QString day = kToday.toString(QStringLiteral("yyMMdd"));
    // Runs the import as a separate process, so the panel can learn of the punch only through the
    // database. The file is closed first, so that its bytes are on disk when the other program
    // reads it. A QVERIFY in here leaves only the lambda: the failure is recorded, but the test
    // goes on.
    const auto store = [&](const QString &name, const QByteArray &lines) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(lines);
        f.close();
        const auto r = test::runAttendctl({QStringLiteral("--db"), url, QStringLiteral("import"), f.fileName()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    };
    QElapsedTimer took;
    store(QStringLiteral("in.txt"), "01C00001" + day.toLatin1() + "0801\r\n");
    // Started after the import process has ended, so the time reported leaves out the program's
    // own start and work.
    took.start();
    // Within two seconds on a quiet machine (a few hundred milliseconds);
    // a loaded one running the whole suite side by side is given more.
    QTRY_VERIFY_WITH_TIMEOUT(panel->table->rowCount() == 1, 5000);
    qInfo("shown %lld ms after the other program stored it", qint64(took.elapsed()));
    QCOMPARE(panel->table->item(0, 0)->text(), QStringLiteral("000001"));
    QCOMPARE(panel->table->item(0, 5)->text(), QStringLiteral("在場"));
    QVERIFY2(panel->heading->text().contains(QStringLiteral("在場 1 人")), qPrintable(panel->heading->text()));
    // Staff of another unit are not shown; a second punch: gone.
    store(QStringLiteral("out.txt"), "01C00004" + day.toLatin1() + "0802\r\n01C00001" + day.toLatin1() + "1701\r\n");
    // The same file also holds a punch of 000004, who belongs to Root.13 while the panel shows
    // Root.12. The row count must therefore stay at 1, and the second punch of 000001 changes the
    // existing row without adding one.
    QTRY_COMPARE_WITH_TIMEOUT(panel->table->item(0, 5)->text(), QStringLiteral("已離開"), 5000);
    QCOMPARE(panel->table->rowCount(), 1);
    QCOMPARE(panel->table->item(0, 3)->text(), QStringLiteral("17:01:00"));
    // A hidden panel stops listening, so it is hidden while the window and its connection still
    // exist.
    panel->hide();
}

// The empty grid, focused by Tab, shows a focus mark.
void TestFrmQuery::emptyGridShowsItsFocus()
{
    Fixture fx;
    QVERIFY(fx.open(QStringLiteral("sqlite")));
    FrmQuery &w = *fx.w;
    QVERIFY(fx.showActive());
    QCOMPARE(w.QueryGridTable->rowCount(), 0);
    w.TV_Dept->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    // The tree was given the focus first, so this picture surely shows the grid without it.
    // Comparing pixels is the direct way to test a mark that is painted and has no property to ask
    // for.
    const QImage unfocused = w.QueryGridTable->viewport()->grab().toImage();
    w.QueryGridTable->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    const QImage focused = w.QueryGridTable->viewport()->grab().toImage();
    // Checked before the pictures are compared: if the focus had been refused, the comparison
    // below would be testing nothing.
    QVERIFY(w.QueryGridTable->hasFocus());
    QVERIFY(focused != unfocused);
}

void TestFrmQuery::typedDigitsAfterAClick()
{
    Fixture fx;
    QVERIFY(fx.open(QStringLiteral("sqlite")));
    FrmQuery &w = *fx.w;
    QVERIFY(fx.showActive());
    QDateEdit *picker = w.FromDate;
    // A fixed format makes the character positions known. In "2024/3/15" the month's digit lies
    // between cursor positions 5 and 6.
    picker->setDisplayFormat(QStringLiteral("yyyy/M/d"));
    picker->setDate(QDate(2024, 3, 15));
    QLineEdit *edit = picker->findChild<QLineEdit *>();
    // A click on the month ("2024/3/15": the cursor lands beside the 3).
    int x = 0;
    // Moves right until the cursor would land behind the 3 (position 6). One pixel back is the
    // last point that still lands in front of it, whatever the font's width.
    while (x < edit->width() && edit->cursorPositionAt(QPoint(x, edit->height() / 2)) < 6)
        ++x;
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(x - 1, edit->height() / 2));
    // Lets anything the click has put off until the event loop run before the digit arrives, as it
    // would with a real clerk.
    QCoreApplication::processEvents();
    QTest::keyClick(edit, Qt::Key_7);
    // The 7 replaces the month. It is not added to the 3 beside it, and year and day stay as they
    // were.
    QCOMPARE(picker->date(), QDate(2024, 7, 15));
}

void TestFrmQuery::lostConnectionComesBack()
{
    // Only a server can end a session under a running program, so there is no SQLite row for this
    // test.
    ATT_REQUIRE_PG();
    Fixture fx;
    QVERIFY(fx.open(QStringLiteral("postgresql")));
    FrmQuery &w = *fx.w;
    QVERIFY(addPunch(fx.cn(), QStringLiteral("C00001"), kToday, QTime(8, 0)));
    fx.click(QStringLiteral("Root"));
    w.onePunchOption->setChecked(true);
    // The server ends the window's session (as a restart does) between two runs.
    const auto endSession = [&] {
        // The session's number has to be asked over the window's own connection, as each session
        // sees its own. A second connection then ends it, and the window finds out only when it
        // next uses the connection.
        const qint64 pid = test::query(fx.cn(), QStringLiteral("SELECT pg_backend_pid()")).field(0).toLongLong();
        Error e;
        auto admin = Connection::open(fx.cn().url(), &e);
        QVERIFY2(admin, qPrintable(e.text));
        QVERIFY(test::run(*admin, QStringLiteral("SELECT pg_terminate_backend(?)"), {pid}));
    };
    w.RunQuery();
    QCOMPARE(w.grid().RowExtent(), 1);
    endSession();
    // The first statement meets the dead session. A read can be repeated without harm, so the
    // window connects again and finishes with no box and the same single row.
    w.RunQuery();
    QVERIFY2(fx.prompt.boxes.isEmpty(), qPrintable(fx.prompt.texts().join(QLatin1Char('\n'))));
    QCOMPARE(w.grid().RowExtent(), 1);
    QCOMPARE(w.ViewPanel->text(), QStringLiteral("一次打卡點：共 1 筆"));
    // A tree click reads again too.
    endSession();
    fx.click(QStringLiteral("Root.13"));
    QVERIFY(fx.prompt.boxes.isEmpty());
    QCOMPARE(fx.list(), QStringList{QStringLiteral("000004     黃四")});
    // 刷新 (the tree) and the read-records window's terminal list too.
    endSession();
    w.tool(QStringLiteral("Resh"))->trigger();
    QVERIFY2(fx.prompt.boxes.isEmpty(), qPrintable(fx.prompt.texts().join(QLatin1Char('\n'))));
    QVERIFY(ui::findNode(w.TV_Dept, QStringLiteral("Root.13")));
    QVERIFY(test::run(fx.cn(), QStringLiteral("INSERT INTO MachineInfo (MachAddr, ComX, MachDesc) VALUES (5, 1, '進出登記')")));
    endSession();
    // This window reads the terminals for itself when it loads, on the session that has just been
    // ended. The stored terminal has to appear as the one entry, and not a notice that the list
    // could not be read.
    ui::Frm_Read read;
    Error loadErr;
    QVERIFY2(read.loadForm(&loadErr), qPrintable(loadErr.text));
    QCOMPARE(read.terminalCombo->count(), 1);
    QVERIFY(!read.terminalCombo->itemData(0, Qt::ToolTipRole).toString().contains(QStringLiteral("無法讀取")));
    // The deletion: the server drops the session while the clerk reads the
    // question. It runs once or not at all: here not, and the clerk is told.
    fx.prompt.boxes.clear();
    fx.prompt.answers = {Answer::Yes};
    // A range that takes in every punch: had the deletion run, the table would be empty. The check
    // that there are punches beforehand gives the later comparison its meaning.
    w.FromDate->setDate(QDate(2000, 1, 1));
    w.EndDate->setDate(QDate(2099, 12, 31));
    const qint64 punchesBefore = test::query(fx.cn(), QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toLongLong();
    QVERIFY(punchesBefore > 0);
    // Called while a box is on show. Only the yes/no question ends the session, so the connection
    // is lost after the question was prepared and before Yes is acted on.
    fx.prompt.onShow = [&](const test::ScriptedPrompt::Box &b) {
        if (b.buttons == Buttons::YesNo) endSession();
    };
    w.tool(QStringLiteral("Tool306"))->trigger();
    // Taken off again, since the steps that follow end the session themselves and must not have a
    // box do it a second time.
    fx.prompt.onShow = {};
    QVERIFY2(fx.prompt.texts().join(QLatin1Char('\n')).contains(QStringLiteral("已重新連線，請再試一次")),
             qPrintable(fx.prompt.texts().join(QLatin1Char('\n'))));
    QCOMPARE(test::query(fx.cn(), QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toLongLong(), punchesBefore);
    fx.prompt.boxes.clear();
    // A write is not repeated: the clerk is told to try again.
    endSession();
    // Unlike the reads above, a failed write comes back as an error: the program cannot know
    // whether the server had already carried it out. toldReconnected() recognises that error and
    // tells the clerk in one box; the punch is still there.
    Error e;
    QVERIFY(!fx.cn().exec(QStringLiteral("DELETE FROM InOutReco"), {}, &e));
    QVERIFY(ui::toldReconnected(e));
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QVERIFY(fx.prompt.boxes[0].text.contains(QStringLiteral("已重新連線，請再試一次")));
    QCOMPARE(test::query(fx.cn(), QStringLiteral("SELECT count(*) FROM InOutReco")).field(0).toInt(), 1);
}

// The days that need a look, from the main window (F9): the unit's and the
// dates' exceptions; a day's punches mended there (補登 asked first), an
// exception accepted with its reason; the list reads again after each, and
// the grid's next 查詢 shows the added punch marked.
void TestFrmQuery::exceptionsMendedFromTheWindow()
{
    // Both windows work on the same rows, so the steps build on each other: the single punch of
    // 000001 is mended, the three of 000002 are accepted, and the grid is then asked for what has
    // changed.
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    Fixture fx;
    QVERIFY(fx.open(dialect));
    FrmQuery &w = *fx.w;
    QVERIFY(addPunch(fx.cn(), QStringLiteral("C00001"), kToday, QTime(8, 0)));
    for (const QTime &t : {QTime(8, 0), QTime(12, 0), QTime(17, 0)})
        QVERIFY(addPunch(fx.cn(), QStringLiteral("C00002"), kToday, t));
    // Unit and dates are set before the button is pressed, because the exceptions window takes
    // them from the main window when it opens.
    fx.click(QStringLiteral("Root"));
    w.FromDate->setDate(kToday);
    w.EndDate->setDate(kToday);
    w.ExceptionsButton->click();
    ui::ExceptionsWindow *x = w.findChild<ui::ExceptionsWindow *>();
    QVERIFY(x && x->isVisible());
    // Two rows for four employees: one with a single punch and one with three. 000003 and 000004
    // did not punch at all and are not listed.
    QCOMPARE(x->table->rowCount(), 2);
    QCOMPARE(x->table->item(0, 0)->text(), QStringLiteral("000001"));
    QCOMPARE(x->table->item(0, 4)->text(), QStringLiteral("只打一次卡"));
    QCOMPARE(x->table->item(0, 6)->text(), QStringLiteral("待處理"));
    QVERIFY2(x->heading->text().contains(QStringLiteral("待處理 2 項")), qPrintable(x->heading->text()));
    // 000001 forgot to punch out: added from the day's punches, asked first.
    x->table->selectRow(0);
    // openDay() does not return until the dialog is closed, so the work inside it is handed over
    // beforehand in this hook. It takes its variables by reference, which holds as long as it runs
    // within this test.
    x->onDayOpened = [&](ui::DayPunchesDialog &day) {
        QCOMPARE(day.table->rowCount(), 1);
        day.time->setTime(QTime(17, 30));
        day.reason->setText(QStringLiteral("忘記打下班卡"));
        fx.prompt.answers = {Answer::Yes};
        day.addButton->click();
        QCOMPARE(fx.prompt.boxes.size(), 1);
        QVERIFY2(fx.prompt.boxes[0].text.contains(QStringLiteral("17:30")), qPrintable(fx.prompt.boxes[0].text));
        QCOMPARE(day.table->rowCount(), 2);
        QCOMPARE(day.table->item(1, 2)->text(), QStringLiteral("補登"));
    };
    x->openDay();
    // The row stays in the list with a new state, so row numbers keep their meaning for the steps
    // below.
    QCOMPARE(x->table->item(0, 6)->text(), QStringLiteral("已更正"));
    {
        // The desktop's own boxes: 否 voids nothing, 是 voids the added punch
        // (the day is single again), 是 once more restores it.
        test::BoxPresser boxes({QMessageBox::No});
        // The row is chosen again because the list has been read anew since the last time.
        x->table->selectRow(0);
        x->onDayOpened = [&](ui::DayPunchesDialog &day) {
            day.table->selectRow(1);
            day.reason->setText(QStringLiteral("試作廢"));
            day.voidButton->click();
            QCOMPARE(day.table->item(1, 2)->text(), QStringLiteral("補登"));
            // The reply is prepared before the button is pressed, since the press does not return
            // until the box is answered. After 否 the row and the reason are still in place, so the
            // same button is simply pressed again.
            boxes.press({QMessageBox::Yes});
            day.voidButton->click();
            QCOMPARE(day.table->item(1, 2)->text(), QStringLiteral("已作廢"));
            boxes.press({QMessageBox::Yes});
            day.table->selectRow(1);
            day.reason->setText(QStringLiteral("恢復"));
            day.unvoidButton->click();
            QCOMPARE(day.table->item(1, 2)->text(), QStringLiteral("補登"));
        };
        x->openDay();
        // Replies left over would mean that a box expected here was never shown.
        QVERIFY2(boxes.left().isEmpty(), qPrintable(boxes.texts.join(QLatin1Char('|'))));
    }
    // The presser answered real boxes in the block above. The scripted prompt has to be put back
    // by hand, or the next question would wait for a person.
    setPrompt(&fx.prompt);
    QCOMPARE(x->table->item(0, 6)->text(), QStringLiteral("已更正"));
    // 000002's three punches are accepted as they stand.
    fx.prompt.boxes.clear();
    x->table->selectRow(1);
    // Pressed with no reason given: one box asks for it and nothing is accepted. Only the second
    // press, with the reason filled in, reaches the question that Yes answers.
    x->acceptButton->click();
    QCOMPARE(fx.prompt.boxes.size(), 1); // the reason first
    fx.prompt.boxes.clear();
    x->reason->setText(QStringLiteral("中午外出"));
    fx.prompt.answers = {Answer::Yes};
    x->acceptButton->click();
    QCOMPARE(x->table->item(1, 6)->text(), QStringLiteral("已接受"));
    QVERIFY2(x->heading->text().contains(QStringLiteral("待處理 0 項")), qPrintable(x->heading->text()));
    // For the documentation: what the clerk sees (under a real X server).
    if (const QString shots = qEnvironmentVariable("ATTENDANCE_SCREENSHOTS"); !shots.isEmpty() && dialect == QLatin1String("sqlite"))
        QVERIFY(x->grab().save(shots + QStringLiteral("/exceptions.png")) && w.grab().save(shots + QStringLiteral("/main.png")));
    // The grid shows the added punch marked.
    w.twoPunchOption->setChecked(true);
    // 000001 now has two punches, 08:00 and the added 17:30, and is the only match for the
    // two-punch option; 000002 has three. The columns are searched so that the test does not
    // depend on where the text stands.
    w.RunQuery();
    QCOMPARE(w.grid().RowExtent(), 1);
    bool marked = false;
    for (int c = 1; c <= w.grid().ColumnExtent(); ++c)
        marked = marked || w.grid().cell(1, c).contains(QStringLiteral("17:30:00[補]"));
    QVERIFY(marked);
    // A grid row opens that day's punches too (Enter or a double click).
    bool opened = false;
    // openDayOf() holds the test until its dialog closes. The callback is queued first and runs in
    // the dialog's own event loop, where it looks and then closes it. If some other window is
    // active the pointer is null and opened stays false.
    QTimer::singleShot(0, [&] {
        auto *day = qobject_cast<ui::DayPunchesDialog *>(QApplication::activeModalWidget());
        opened = day && day->table->rowCount() == 2 && day->heading->text().contains(QStringLiteral("000001"));
        if (day) day->accept();
    });
    w.openDayOf(1);
    QVERIFY(opened);
    // A terminal collected at noon: the day is provisional beside the count
    // and in the list, with the terminal that holds it back.
    QVERIFY(test::run(fx.cn(), QStringLiteral("INSERT INTO MachineInfo (MachAddr, ComX, MachDesc) VALUES (3, 1, '進出登記')")));
    Error e;
    QVERIFY(recordCollection(
        fx.cn(), CollectRecord{QDateTime(kToday, QTime(12, 0)), QDateTime(kToday, QTime(12, 1)), 3, 1, 1, 1, QStringLiteral("ok"), {}, 0, QStringLiteral("ok")},
        &e));
    // The collection ran from 12:00 to 12:01, and the data counts as complete up to its start: a
    // punch made during that minute may have been missed. The panel's note is made when a query
    // runs, so 查詢 is needed again; the exceptions window needs its own refresh().
    w.RunQuery();
    QVERIFY2(w.ViewPanel->text().contains(QStringLiteral("暫定：資料完整至 2024/3/15 12:00；機器[3]")), qPrintable(w.ViewPanel->text()));
    x->refresh();
    QVERIFY2(x->heading->text().contains(QStringLiteral("機器[3]")), qPrintable(x->heading->text()));
}

// 查詢 over more than 400 days (a year typed wrong) asks first: 否 builds
// nothing, 是 builds it.
void TestFrmQuery::longRangeAskedFirst()
{
    Fixture fx;
    QVERIFY(fx.open(QStringLiteral("sqlite")));
    FrmQuery &w = *fx.w;
    QVERIFY(addPunch(fx.cn(), QStringLiteral("C00001"), kToday, QTime(8, 0)));
    fx.click(QStringLiteral("Root"));
    w.onePunchOption->setChecked(true);
    // Both ends count: 400 days back up to today makes 401 days, the first length that is asked
    // about.
    w.FromDate->setDate(kToday.addDays(-400));
    w.EndDate->setDate(kToday);
    fx.prompt.answers = {Answer::No};
    w.RunQuery();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QVERIFY2(fx.prompt.boxes[0].text.contains(QStringLiteral("共 401 天，超過 400 天")), qPrintable(fx.prompt.boxes[0].text));
    // EmpSheet is what a query builds. It is still empty, so 否 stopped the work before its first
    // write and not merely before the grid was filled.
    QCOMPARE(test::query(fx.cn(), QStringLiteral("SELECT count(*) FROM EmpSheet")).field(0).toInt(), 0);
    fx.prompt.boxes.clear();
    fx.prompt.answers = {Answer::Yes};
    w.RunQuery();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QCOMPARE(w.grid().RowExtent(), 1);
    // 400 days are asked nothing.
    fx.prompt.boxes.clear();
    // 399 days back makes exactly 400 days, which is still within the limit. No reply is needed,
    // as no box may appear.
    w.FromDate->setDate(kToday.addDays(-399));
    w.RunQuery();
    QVERIFY(fx.prompt.boxes.isEmpty());
}

// Three ways for a running program to be ended and two for a start that cannot succeed. Each row
// is told apart by its text in how, so a new row needs its own branch in the test.
void TestFrmQuery::programEndsCleanly_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("SIGTERM") << QStringLiteral("term");
    QTest::newRow("SIGINT") << QStringLiteral("int");
    QTest::newRow("display gone") << QStringLiteral("display");
    QTest::newRow("unknown option") << QStringLiteral("bogus");
    QTest::newRow("no display") << QStringLiteral("no display");
}

void TestFrmQuery::programEndsCleanly()
{
    QFETCH(QString, how);
    // Found relative to the test's own directory, so the program has to be built beside it in the
    // same tree.
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/../gatewatch/gatewatch");
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("site.db"));
    // The program gets a prepared database, so that it really reaches its window and what ends it
    // is the cause under test.
    QCOMPARE(test::runAttendctl({QStringLiteral("--db"), db, QStringLiteral("init")}).exitCode, 0);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QProcess xvfb;
    if (how == QLatin1String("no display")) {
        // Without any display: one line and exit 2, not the toolkit's abort.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // This has to go too: a platform named here, such as offscreen, would let the program
        // start without any display.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        p.setProcessEnvironment(env);
        p.start(program, {QStringLiteral("--db"), db});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // One line break means one message line: nothing of the toolkit's own may be mixed in.
        QCOMPARE(err.count(QLatin1Char('\n')), 1);
        QVERIFY2(err.contains(QStringLiteral("沒有可用的圖形顯示")), qPrintable(err));
        return;
    }
    if (how == QLatin1String("bogus")) {
        // No display at all: a usage error before any window.
        env.remove(QStringLiteral("DISPLAY"));
        // With no display either, the answer about the option shows that the arguments are read
        // before a display is needed.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        p.setProcessEnvironment(env);
        p.start(program, {QStringLiteral("--bogus")});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardError().contains("--bogus"));
        return;
    }
    if (how == QLatin1String("display")) {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) QSKIP("Xvfb is not installed");
        // The number runs from 90 to 189 according to the process, 124 for process 1234, so that
        // test programs running side by side rarely ask for the same display.
        const QString display = QStringLiteral(":%1").arg(90 + QCoreApplication::applicationPid() % 100);
        xvfb.start(QStringLiteral("Xvfb"), {display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp")});
        QVERIFY(xvfb.waitForStarted());
        // waitForStarted() tells only that the process runs. The server needs a moment more before
        // it accepts a program.
        QTest::qWait(1000);
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    } else {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    p.setProcessEnvironment(env);
    // Passes on what the program writes to its error output, so that it appears in the test's own
    // log when a row fails.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, {QStringLiteral("--db"), db});
    QVERIFY(p.waitForStarted());
    QTest::qWait(2000); // the window is up (or its start-up box)
    // The program must still be running here; otherwise the exit examined below would be an
    // earlier one with some other cause.
    QCOMPARE(p.state(), QProcess::Running);
    int expected = 0;
    if (how == QLatin1String("term")) {
        ::kill(pid_t(p.processId()), SIGTERM);
        // The shell's convention for an end by signal, 128 + 15 = 143, returned by the program
        // itself.
        expected = 128 + SIGTERM;
    } else if (how == QLatin1String("int")) {
        ::kill(pid_t(p.processId()), SIGINT);
        expected = 128 + SIGINT;
    } else {
        xvfb.kill();
        xvfb.waitForFinished();
        expected = -1; // the toolkit's own end: any exit, no crash
    }
    QVERIFY(p.waitForFinished(10000));
    // QProcess reports a process killed by a signal as a crash. A normal exit thus shows that the
    // program caught the signal and closed down by its own path.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit); // no crash, no abort
    if (expected >= 0)
        QCOMPARE(p.exitCode(), expected);
    else
        QVERIFY2(p.exitCode() < 128, qPrintable(QString::number(p.exitCode())));
}

void TestFrmQuery::windowStateRemembered()
{
    // Settings under the suite's own name, per program; the window's size,
    // place and maximised state as the clerk left them.
    const QString name = QCoreApplication::applicationName(), organisation = QCoreApplication::organizationName();
    // Runs at each way out, including the return hidden in a failing QVERIFY. Without it the later
    // tests would read and write settings under the program's name.
    const auto back = qScopeGuard([&] {
        QCoreApplication::setApplicationName(name);
        QCoreApplication::setOrganizationName(organisation);
    });
    ui::nameProgram(QStringLiteral("gatewatch"));
    // QSettings without arguments takes its file from the names just set, so this confirms where
    // the two windows below are saved.
    QVERIFY2(QSettings().fileName().endsWith(QStringLiteral("/attendance/gatewatch.conf")), qPrintable(QSettings().fileName()));
    {
        // The widget goes away at the end of the block, so the size found afterwards can have come
        // only from the settings.
        QWidget w;
        w.resize(640, 480);
        ui::saveWindowState(&w);
    }
    QWidget again;
    ui::restoreWindowState(&again);
    QCOMPARE(again.size(), QSize(640, 480));
    {
        QWidget w;
        w.showMaximized();
        // The maximised state is settled with the window system after the call; saving before the
        // window is on screen could store the earlier state.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        ui::saveWindowState(&w);
    }
    QWidget maximised;
    ui::restoreWindowState(&maximised);
    maximised.show();
    QVERIFY(QTest::qWaitForWindowExposed(&maximised));
    QVERIFY(maximised.isMaximized());
}

void TestFrmQuery::staffListApostropheAndMissingLevel()
{
    OPEN_WINDOW(fx);
    // A unit whose name carries SQL: listed like any other, nothing runs.
    QVERIFY(test::insertRows(fx.cn(), QStringLiteral("Dict_Pub"),
                             {QStringLiteral("ChiID"), QStringLiteral("ParID"), QStringLiteral("SubItem"), QStringLiteral("PubItem")},
                             {{20, 1, QStringLiteral("O'Neil'; DELETE FROM PersInfo; --"), QStringLiteral("部門")},
                              {21, 1, QStringLiteral("空部門"), QStringLiteral("部門")},
                              {22, 1, QStringLiteral("無層級"), QStringLiteral("未知類別")}}));
    // The unit's name is passed as a parameter and so is stored letter for letter. The employee
    // belongs to the unit only if the window compares that whole text in its turn.
    QVERIFY(test::run(fx.cn(), QStringLiteral("INSERT INTO PersInfo (EmpID, Employee, Dept) VALUES ('000009', '歐尼', ?)"),
                      {QStringLiteral("O'Neil'; DELETE FROM PersInfo; --")}));
    // The tree does not know the new units until it is read again; without this the clicks would
    // look for nodes that are not there.
    fx.w->tool(QStringLiteral("Resh"))->trigger();
    fx.click(QStringLiteral("Root.20"));
    QCOMPARE(fx.list(), QStringList{QStringLiteral("000009     歐尼")});
    QCOMPARE(fx.w->PersCount(), 1);
    // A unit without staff is an ordinary result: an empty list and no box.
    fx.click(QStringLiteral("Root.21"));
    QCOMPARE(fx.w->ListPers->count(), 0);
    QCOMPARE(fx.w->PersCount(), 0);
    QVERIFY(fx.prompt.boxes.isEmpty());
    // Fills the list with one employee first, so that the empty list after the failing click is
    // the click's own work.
    fx.click(QStringLiteral("Root.20"));
    fx.click(QStringLiteral("Root.22"));
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QCOMPARE(fx.prompt.boxes[0].title, QStringLiteral("出錯提示"));
    // The text begins with the error number and a comma and then names the unit, whose kind 未知類別
    // has no matching level.
    QVERIFY(fx.prompt.boxes[0].text.startsWith(QLatin1String("3265,")));
    QVERIFY(fx.prompt.boxes[0].text.contains(QStringLiteral("無層級")));
    // No staff of the unit before is left to be summarised by mistake.
    QCOMPARE(fx.w->ListPers->count(), 0);
    QCOMPARE(fx.w->PersCount(), 0);
    ResultSet rs = test::query(fx.cn(), QStringLiteral("SELECT COUNT(*) FROM PersInfo"));
    // There are five employees, the four of the fixture and one added here. Had the unit's name
    // been run as SQL, the count would be 0.
    QVERIFY(rs.field(0).toInt() > 4);
}

// 刷新 builds the tree anew, which removes the chosen item. The list and its count stand on their
// own and must outlast that, so the clerk can go on to query.
void TestFrmQuery::refreshKeepsStaffList()
{
    OPEN_WINDOW(fx);
    fx.click(QStringLiteral("Root.13"));
    fx.w->tool(QStringLiteral("Resh"))->trigger();
    QCOMPARE(fx.list(), QStringList{QStringLiteral("000004     黃四")});
    QCOMPARE(fx.w->PersCount(), 1);
}

// 40,000 employees are added to the one already in the team. A signed 16-bit count ends at 32,767
// and would show 40,001 as -25,535.
void TestFrmQuery::moreStaffThan16Bits()
{
    OPEN_WINDOW(fx);
    // Rows are made inside the database, since as many separate inserts would be slow, and each
    // database has its own way to count. The numbers run from 100001 to 140000 and so do not meet
    // those of the fixture.
    const QString fill =
        test::isSqlite(fx.cn())
            ? QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
                             "INSERT INTO PersInfo (EmpID, Employee, Dept, team) SELECT printf('%06d', 100000 + i), '員工', '生產部', '一組' FROM n")
            : QStringLiteral("INSERT INTO PersInfo (EmpID, Employee, Dept, team) SELECT to_char(100000 + i, 'FM000000'), '員工', '生產部', '一組' "
                             "FROM generate_series(1, 40000) AS i");
    QVERIFY(test::run(fx.cn(), fill));
    fx.click(QStringLiteral("Root.12.7"));
    QCOMPARE(fx.w->PersCount(), 40001);
    QCOMPARE(fx.w->ListPers->count(), 40001);
    QVERIFY(fx.prompt.boxes.isEmpty());
}

namespace {
// Reads the grid as the clerk sees it, one string for each row. Cells count from 1 here, in
// contrast to the table widget, where they count from 0.
QStringList gridRows(FrmQuery &w)
{
    QStringList out;
    for (int r = 1; r <= w.grid().RowExtent(); ++r) {
        QStringList cells;
        for (int c = 1; c <= 6; ++c)
            cells << w.grid().cell(r, c);
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}
// Tells whom the last query summarised. Each employee is named once, however many days the sheet
// holds, and in order, so the lists can be compared directly.
QStringList sheetIds(Connection &cn)
{
    QStringList ids;
    ResultSet rs = test::query(cn, QStringLiteral("SELECT DISTINCT EmpID FROM EmpSheet ORDER BY EmpID"));
    for (const auto &r : rs.rows())
        ids << r[0].toString();
    return ids;
}
} // namespace

void TestFrmQuery::runQueryChoosesStaffAndFillsGrid()
{
    OPEN_WINDOW(fx);
    for (const auto &[card, n] : QList<QPair<QString, int>>{{QStringLiteral("C00001"), 4}, {QStringLiteral("C00002"), 1}, {QStringLiteral("C00004"), 5}})
        for (int i = 0; i < n; ++i)
            QVERIFY(test::run(fx.cn(), QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (1, ?, ?, ?)"),
                              {card, fx.cn().dayParam(QDate(2024, 3, 14)), fx.cn().momentParam(QDateTime(QDate(2024, 3, 14), QTime(8 + i, 0)))}));
    // Only the start moves; the end stays on the 15th. The range is two days, with punches on the
    // first of them only.
    fx.w->FromDate->setDate(QDate(2024, 3, 14));
    fx.click(QStringLiteral("Root"));
    fx.w->tool(QStringLiteral("Que"))->trigger();
    QVERIFY(fx.prompt.boxes.isEmpty());
    // The progress bar's panel is hidden again once the query has returned.
    QVERIFY(fx.w->PersBar->isHidden());
    QCOMPARE(sheetIds(fx.cn()), (QStringList{QStringLiteral("000001"), QStringLiteral("000002"), QStringLiteral("000003"), QStringLiteral("000004")}));
    // Option 4: four punches and more, by employee then day, days in short form.
    QCOMPARE(gridRows(*fx.w), (QStringList{QStringLiteral("000001| 陳一|生產部|2024/3/14|08:00:00[1]/09:00:00[1]/10:00:00[1]/11:00:00[1] |4"),
                                           QStringLiteral("000004| 黃四|品管部|2024/3/14|08:00:00[1]/09:00:00[1]/10:00:00[1]/11:00:00[1]/12:00:00[1] |5")}));
    // All four employees are in the sheet, even 000003 who has no punches, but the grid shows only
    // those who match the option: four and five punches pass, the single one of 000002 does not.
    QCOMPARE(fx.w->ViewPanel->text(), QStringLiteral("多次打卡點：共 2 筆"));
    // A long punch text is whole in its tooltip; the clerk can widen the column.
    const QModelIndex punch = fx.w->QueryGridTable->model()->index(1, 4);
    // The model counts from 0, so index (1, 4) is the second row's punch text, that of 000004 with
    // its five times.
    QCOMPARE(punch.data(Qt::ToolTipRole).toString(), punch.data(Qt::DisplayRole).toString());
    QCOMPARE(fx.w->QueryGridTable->horizontalHeader()->sectionResizeMode(4), QHeaderView::Interactive);
    // Another option only resets the headings; the rows stay until the next run,
    // and the panel no longer counts them as the new option's.
    QTest::mouseClick(fx.w->onePunchOption, Qt::LeftButton);
    QVERIFY(fx.w->onePunchOption->isChecked());
    // The old rows belong to the option before, which is why the panel must stop giving their
    // count and ask for a new query.
    QCOMPARE(gridRows(*fx.w).size(), 2);
    QCOMPARE(fx.w->QueryGridTable->horizontalHeaderItem(5)->text(), QStringLiteral("次數"));
    QCOMPARE(fx.w->ViewPanel->text(), QStringLiteral("已選「一次打卡點」：按「查詢」顯示"));

    // Selected entries only (their order across batches: tst_summary).
    for (int i = 0; i < fx.w->ListPers->count(); ++i) {
        // Marks the two by number and not by place, so the test holds for any order of the list.
        // All other entries are unmarked in the same pass.
        const QString t = fx.w->ListPers->item(i)->text();
        fx.w->ListPers->item(i)->setSelected(t.startsWith(QLatin1String("000002")) || t.startsWith(QLatin1String("000003")));
    }
    fx.w->RunQuery();
    // 000001 and 000004 from the first run are gone: a query replaces the sheet's contents. 000003
    // is in the sheet but, having no punches, gives no row in the grid.
    QCOMPARE(sheetIds(fx.cn()), (QStringList{QStringLiteral("000002"), QStringLiteral("000003")}));
    QCOMPARE(gridRows(*fx.w), QStringList{QStringLiteral("000002| 林二|生產部|2024/3/14|08:00:00[1] |1")});
    QCOMPARE(fx.w->ViewPanel->text(), QStringLiteral("一次打卡點：共 1 筆"));
}

void TestFrmQuery::runQueryWithEmptyList()
{
    OPEN_WINDOW(fx);
    // An old row in the sheet and an old cell in the grid, so that finding both empty afterwards
    // shows that the query cleared them although nobody was chosen.
    QVERIFY(test::run(fx.cn(), QStringLiteral("INSERT INTO EmpSheet (EmpID, DateValue, IOSum) VALUES ('old', ?, '4')"), {fx.cn().dayParam(kToday)}));
    fx.w->grid().setCell(1, 1, QStringLiteral("earlier"));
    fx.w->RunQuery();
    QVERIFY(sheetIds(fx.cn()).isEmpty());
    QCOMPARE(fx.w->grid().RowExtent(), 0);
    QCOMPARE(fx.w->QueryGridTable->columnCount(), 6);
    QVERIFY(fx.prompt.boxes.isEmpty());
    // An empty grid says why.
    QVERIFY2(fx.w->ViewPanel->text().contains(QStringLiteral("沒有選取員工")), qPrintable(fx.w->ViewPanel->text()));
    // From here staff are chosen, so each empty grid has another cause, and the panel has to name
    // the right one: first the dates the wrong way round, then no punches.
    fx.click(QStringLiteral("Root"));
    fx.w->FromDate->setDate(kToday.addDays(1));
    fx.w->EndDate->setDate(kToday);
    fx.w->RunQuery();
    QVERIFY2(fx.w->ViewPanel->text().contains(QStringLiteral("開始日期晚於結束日期")), qPrintable(fx.w->ViewPanel->text()));
    fx.w->FromDate->setDate(kToday);
    fx.w->RunQuery();
    QVERIFY2(fx.w->ViewPanel->text().contains(QStringLiteral("沒有這種打卡記錄")), qPrintable(fx.w->ViewPanel->text()));
}

// A unit whose working day starts at 06:00 says so beside the date pickers,
// for its teams too; the deletion, by calendar day, says it is.
void TestFrmQuery::workingDayShownAndDeletionSaysCalendarDays()
{
    OPEN_WINDOW(fx);
    Error e;
    QVERIFY2(setUnitDayStart(fx.cn(), QStringLiteral("Root.12"), 6 * 60, &e), qPrintable(e.text));
    // The start is stored in minutes, 6 x 60 = 360. It is set for Root.12 alone: its team 12.7
    // takes it over, while the sister unit and the root above do not.
    for (const auto &[key, shown] : {std::pair{"Root.12", true}, std::pair{"Root.12.7", true}, std::pair{"Root.13", false}, std::pair{"Root", false}}) {
        fx.click(QString::fromLatin1(key));
        // The window is not shown, so the label is asked whether it would be visible if the window
        // were.
        QCOMPARE(fx.w->DayStartLabel->isVisibleTo(fx.w.get()), shown);
        if (shown) QCOMPARE(fx.w->DayStartLabel->text(), QStringLiteral("工作日由 06:00 起"));
    }
    fx.prompt.answers = {Answer::No};
    // The unit chosen last is the root, for which the label is hidden. The question carries the
    // note all the same, because the deletion reaches the punches of all units.
    fx.w->tool(QStringLiteral("Tool306"))->trigger();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QVERIFY2(fx.prompt.boxes[0].text.endsWith(
                 QStringLiteral("刪除以日曆日（00:00 至 24:00）為準；有些單位的工作日不由 00:00 起，它們跨到次日清晨的打卡不在這段期間之內。")),
             qPrintable(fx.prompt.boxes[0].text));
}

void TestFrmQuery::deletionAskedAndInclusive()
{
    OPEN_WINDOW(fx);
    // One punch on each of four days, so that the days left tell exactly where the deletion began
    // and ended.
    for (int day = 1; day <= 4; ++day)
        QVERIFY(test::run(fx.cn(), QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (1, 'C00001', ?, ?)"),
                          {fx.cn().dayParam(QDate(2024, 3, day)), fx.cn().momentParam(QDateTime(QDate(2024, 3, day), QTime(8, 0)))}));
    // Reads from the table each time, and turns the day as either database returns it into one
    // text form.
    const auto remaining = [&] {
        QStringList days;
        ResultSet rs = test::query(fx.cn(), QStringLiteral("SELECT datadate FROM InOutReco ORDER BY datadate"));
        for (const auto &r : rs.rows())
            days << dayFromVariant(r[0]).toString(Qt::ISODate);
        return days;
    };
    fx.w->FromDate->setDate(QDate(2024, 3, 2));
    fx.w->EndDate->setDate(QDate(2024, 3, 3));
    fx.prompt.answers = {Answer::No};
    fx.w->tool(QStringLiteral("Tool306"))->trigger();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    // Refers into the recorded list, so it is to be read before further scripted boxes are added.
    const auto &q = fx.prompt.boxes[0];
    QCOMPARE(q.title, QStringLiteral("刪除歷史記錄"));
    // The usual question, then how many records the range holds.
    QCOMPARE(q.text, QStringLiteral("確定要刪除 {2024/3/2---2024/3/3} 的歷史記錄嗎？\n將刪除這段期間「所有員工」的打卡記錄（不只選取的員工），共 2 筆。"));
    QCOMPARE(q.icon, Icon::Question);
    QCOMPARE(q.buttons, Buttons::YesNo);
    QCOMPARE(remaining().size(), 4);
    {
        // The desktop's own box: No keeps the records, Yes deletes them.
        test::BoxPresser boxes({QMessageBox::No});
        fx.w->tool(QStringLiteral("Tool306"))->trigger();
        QCOMPARE(remaining().size(), 4);
        // Two replies, for the question and for the message of success after it. The days left
        // show that both ends of the range are included: the 2nd and 3rd went, the 1st and 4th
        // stayed.
        boxes.press({QMessageBox::Yes, QMessageBox::Ok});
        fx.w->tool(QStringLiteral("Tool306"))->trigger();
        QVERIFY2(boxes.left().isEmpty(), qPrintable(boxes.texts.join(QLatin1Char('|'))));
        QCOMPARE(remaining(), (QStringList{QStringLiteral("2024-03-01"), QStringLiteral("2024-03-04")}));
    }
    // Puts the deleted days back, so that the same range can be deleted again under the scripted
    // prompt.
    for (int day = 2; day <= 3; ++day)
        QVERIFY(test::run(fx.cn(), QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (1, 'C00001', ?, ?)"),
                          {fx.cn().dayParam(QDate(2024, 3, day)), fx.cn().momentParam(QDateTime(QDate(2024, 3, day), QTime(8, 0)))}));
    // The desktop's boxes were in use in the block above; from here the replies come from the
    // script again.
    setPrompt(&fx.prompt);

    // A view on screen that holds the punches about to go.
    fx.click(QStringLiteral("Root"));
    fx.w->FromDate->setDate(QDate(2024, 3, 1));
    fx.w->onePunchOption->setChecked(true);
    fx.w->tool(QStringLiteral("Que"))->trigger();
    QVERIFY(fx.w->grid().RowExtent() > 0);
    // The grid on screen shows the 1st to the 3rd, while the range to delete starts on the 2nd.
    // The view still has to go as a whole, since part of it no longer exists.
    fx.w->FromDate->setDate(QDate(2024, 3, 2));
    fx.prompt.answers = {Answer::Yes};
    fx.w->tool(QStringLiteral("Tool306"))->trigger();
    // Counted over the whole test: the first question, answered with No, then this question and
    // its result. The result is therefore box 2.
    QCOMPARE(fx.prompt.boxes.size(), 3);
    // Afterwards the grid is empty and the panel says why.
    QCOMPARE(fx.w->grid().RowExtent(), 0);
    QCOMPARE(fx.w->ViewPanel->text(), QStringLiteral("已刪除 2024/3/2---2024/3/3 所有員工的 2 筆打卡記錄：請重新「查詢」"));
    QCOMPARE(fx.prompt.boxes[2].title, QStringLiteral("系統提示'  "));
    QCOMPARE(fx.prompt.boxes[2].text, QStringLiteral("歷史記錄刪除成功！\n已刪除 2 筆打卡記錄。"));
    QCOMPARE(fx.prompt.boxes[2].icon, Icon::Information);
    QCOMPARE(remaining(), (QStringList{QStringLiteral("2024-03-01"), QStringLiteral("2024-03-04")}));

    // One day in both pickers: that day only; nothing left to match still succeeds.
    fx.w->FromDate->setDate(QDate(2024, 3, 4));
    fx.w->EndDate->setDate(QDate(2024, 3, 4));
    // No new reply is given: the Yes set above serves for the deletions that follow too.
    fx.w->tool(QStringLiteral("Tool306"))->trigger();
    QCOMPARE(remaining(), QStringList{QStringLiteral("2024-03-01")});
    fx.w->tool(QStringLiteral("Tool306"))->trigger();
    QCOMPARE(fx.prompt.boxes.last().text, QStringLiteral("歷史記錄刪除成功！\n已刪除 0 筆打卡記錄。"));
}

void TestFrmQuery::queryWaitsForAnotherSummary()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    Fixture fx;
    QString url;
    QVERIFY(fx.open(dialect, true, &url));
    fx.click(QStringLiteral("Root"));
    // Another workstation's summary holds the sheet.
    test::LockHolder other;
    // On PostgreSQL this lock lets others read the table but not write to it, so a query, which
    // has to fill the sheet, must wait.
    QVERIFY(other.hold(url, QStringLiteral("LOCK TABLE EmpSheet IN EXCLUSIVE MODE")));
    QString said;
    // RunQuery() does not return until it is finished, so the clerk's part is played by a timer
    // that fires while it waits.
    QTimer clerk;
    clerk.setInterval(100);
    QObject::connect(&clerk, &QTimer::timeout, [&] {
        // Looked up afresh at each tick, because the box exists only during the wait. The text is
        // kept for the checks after it has gone.
        auto *box = fx.w->findChild<QProgressDialog *>(QStringLiteral("SheetWait"));
        if (!box || !box->isVisible()) return;
        said = box->labelText();
        // Cancelled only when the text shows one second, so the test also proves that the count
        // moves on while waiting.
        if (said.contains(QStringLiteral("（已等候 1 秒）"))) box->cancel();
    });
    clerk.start();
    QElapsedTimer took;
    took.start();
    fx.w->RunQuery();
    clerk.stop();
    QVERIFY2(took.elapsed() < 5000, qPrintable(QString::number(took.elapsed())));
    // Who holds it (on PostgreSQL the session's user and start), and a
    // cancel that changes nothing and is no failure.
    QVERIFY2(said.contains(QStringLiteral("另一個工作站正在建立每日打卡彙總")), qPrintable(said));
    if (dialect == QLatin1String("postgresql")) QVERIFY2(said.contains(QStringLiteral("自 ")), qPrintable(said));
    QVERIFY2(fx.prompt.boxes.isEmpty(), qPrintable(fx.prompt.texts().join(QLatin1Char('\n'))));
    QVERIFY2(fx.w->ViewPanel->text().contains(QStringLiteral("已取消查詢")), qPrintable(fx.w->ViewPanel->text()));
    // Once it is free, 查詢 runs at once.
    other.release();
    // A cancelled wait leaves nothing behind: the same window runs the query on the same
    // connection, and the panel drops its earlier message.
    fx.w->RunQuery();
    QVERIFY(fx.prompt.boxes.isEmpty());
    QVERIFY(!fx.w->ViewPanel->text().contains(QStringLiteral("已取消")));
}

// On PostgreSQL another workstation's summary holds the sheet until it
// commits: an export says whose it is and may be given up, never hangs.
void TestFrmQuery::exportWaitsForAnotherSummary()
{
    ATT_REQUIRE_PG();
    Fixture fx;
    QString url;
    QVERIFY(fx.open(QStringLiteral("postgresql"), true, &url));
    fx.click(QStringLiteral("Root"));
    // Fills the sheet first, so that the export has rows to read and its wait is due to the lock
    // alone.
    fx.w->RunQuery();
    // An export that did not wait would block on the lock: failed in 3 s.
    QVERIFY(test::run(fx.cn(), QStringLiteral("SET lock_timeout = '3s'")));
    test::LockHolder other;
    // A stronger lock than for the query: an export only reads, and on PostgreSQL this mode keeps
    // readers out as well.
    QVERIFY(other.hold(url, QStringLiteral("LOCK TABLE EmpSheet IN ACCESS EXCLUSIVE MODE")));
    QString said;
    QTimer clerk;
    clerk.setInterval(100);
    QObject::connect(&clerk, &QTimer::timeout, [&] {
        auto *box = fx.w->findChild<QProgressDialog *>(QStringLiteral("SheetWait"));
        if (!box || !box->isVisible()) return;
        said = box->labelText();
        box->cancel();
    });
    clerk.start();
    QElapsedTimer took;
    took.start();
    fx.w->tool(QStringLiteral("Tool302"))->trigger();
    clerk.stop();
    // With a limit of three seconds on the connection, an export blocked in the database would end
    // in an error and a box. No box and a label that was seen mean that it waited in the window
    // and was given up there.
    QVERIFY2(took.elapsed() < 5000, qPrintable(QString::number(took.elapsed())));
    QVERIFY2(said.contains(QStringLiteral("另一個工作站正在建立每日打卡彙總")), qPrintable(said));
    QVERIFY2(fx.prompt.boxes.isEmpty(), qPrintable(fx.prompt.texts().join(QLatin1Char('\n'))));
}

void TestFrmQuery::readOnlyDatabaseSaid()
{
    OPEN_WINDOW(fx);
    QVERIFY(fx.w->ReadOnlyPanel->isHidden());
    // Makes this one session read-only, so no file permissions or users have to be arranged, and
    // reading goes on as before.
    QVERIFY(test::run(fx.cn(), test::isSqlite(fx.cn()) ? QStringLiteral("PRAGMA query_only = 1") : QStringLiteral("SET default_transaction_read_only = on")));
    // Loaded a second time, because whether the database can be written to is found out at
    // loading; the first load still saw it writable.
    fx.w->loadForm();
    // Said at start, with the cause on hover.
    QVERIFY(!fx.w->ReadOnlyPanel->isHidden());
    QVERIFY2(fx.w->ReadOnlyPanel->toolTip().contains(QStringLiteral("無法寫入")), qPrintable(fx.w->ReadOnlyPanel->toolTip()));
    // The deletion is refused before its question; 查詢 says why it cannot run.
    fx.w->tool(QStringLiteral("Tool306"))->trigger();
    // A single box with OK alone: the clerk is not asked to confirm something that cannot be done.
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QCOMPARE(fx.prompt.boxes[0].buttons, Buttons::Ok);
    QVERIFY2(fx.prompt.boxes[0].text.contains(QStringLiteral("無法刪除歷史記錄")), qPrintable(fx.prompt.boxes[0].text));
    // The cause once, in words: no parentheses inside parentheses, no table name.
    QVERIFY2(!fx.prompt.boxes[0].text.contains(QStringLiteral("））")) && !fx.prompt.boxes[0].text.contains(QStringLiteral("EmpSheet")),
             qPrintable(fx.prompt.boxes[0].text));
    // Staff are chosen first, so that the refusal comes from the database and not from an empty
    // list.
    fx.click(QStringLiteral("Root"));
    fx.w->RunQuery();
    QCOMPARE(fx.prompt.boxes.size(), 2);
    QVERIFY2(fx.prompt.boxes[1].text.contains(QStringLiteral("無法查詢")), qPrintable(fx.prompt.boxes[1].text));
    QCOMPARE(fx.w->grid().RowExtent(), 0);
}

void TestFrmQuery::deletionFailureReportedWindowStays()
{
    OPEN_WINDOW(fx);
    // With the table gone the deletion's statement fails, while the question still comes. The
    // boxes are therefore the question and the error.
    QVERIFY(test::run(fx.cn(), QStringLiteral("DROP TABLE InOutReco")));
    fx.w->tool(QStringLiteral("Tool306"))->trigger();
    QCOMPARE(fx.prompt.boxes.size(), 2);
    // Compared without regard to case, because PostgreSQL folds an unquoted name to small letters
    // while SQLite keeps it as written.
    QVERIFY(fx.prompt.boxes[1].text.contains(QLatin1String("inoutreco"), Qt::CaseInsensitive));
    QVERIFY(fx.prompt.boxes[1].text.contains(QLatin1Char(',')));
    QVERIFY(fx.prompt.boxes[1].text != QStringLiteral("歷史記錄刪除成功！"));
}

void TestFrmQuery::startupFailureEndsWithStatus()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("none.db"));
    test::ScriptedPrompt p;
    // The database file does not exist. The start has to come back with a status other than zero
    // after one box that names the path, so both a script and a person learn of it.
    const int rc = ui::gatewatchMain(*qApp, QStringLiteral("sqlite:") + path, false);
    QVERIFY(rc != 0);
    QCOMPARE(p.boxes.size(), 1);
    QVERIFY(p.boxes[0].text.contains(path));
}

void TestFrmQuery::missingTablesWindowStaysOpen()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    // In place before the window exists, because the box expected here is raised during
    // loadForm().
    test::ScriptedPrompt p;
    auto cn = test::openTestDb(dialect, false);
    QVERIFY(cn);
    setAppCn(std::move(cn));
    {
        FrmQuery w;
        w.loadForm();
        w.show();
        // One box for the whole load, although none of the tables is there.
        QCOMPARE(p.boxes.size(), 1);
        QCOMPARE(p.boxes[0].title, QStringLiteral("出錯提示"));
        // In the clerk's words; the driver's own text is the details part.
        QVERIFY2(p.boxes[0].text.contains(QStringLiteral("沒有資料表「")), qPrintable(p.boxes[0].text));
        QVERIFY(!p.boxes[0].details.isEmpty());
        QVERIFY(w.isVisible());
        QCOMPARE(w.QueryGridTable->columnCount(), 6);
    }
    // Closed only after the block has destroyed the window, which uses the connection; without a
    // Fixture this order has to be kept by hand.
    closeAppCn();
}

void TestFrmQuery::daysNeverSpelledOut_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text"); // of 2026-12-16
    QTest::newRow("C: month name becomes digits") << "C"
                                                  << "2026/12/16";
    // The expected text is asked of Qt itself, so the row says "unchanged" without fixing how Qt
    // writes a day in this locale.
    QTest::newRow("Taiwan keeps its own") << "zh_TW" << QLocale(QStringLiteral("zh_TW")).toString(QDate(2026, 12, 16), QLocale::ShortFormat);
    QTest::newRow("US keeps its own") << "en_US"
                                      << "12/16/26";
    QTest::newRow("Germany keeps its own") << "de_DE"
                                           << "16.12.26";
}

void TestFrmQuery::daysNeverSpelledOut()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    // Keeps the suite's locale. Everything that depends on the row's locale is collected first and
    // compared only after this one is back, since a failing check returns at once and would leave
    // the wrong locale to later tests.
    const QLocale before;
    QLocale::setDefault(QLocale(locale));
    const QString shown = shortDateText(QDate(2026, 12, 16));
    QDateEdit picker;
    picker.setDisplayFormat(dayFormat(QLocale()));
    picker.setDate(QDate(2026, 12, 16));
    // The same day goes two ways, as text for lists and through the picker's format, and both have
    // to look alike.
    const QString inPicker = picker.text();
    // The window's calendar: the locale's language, Chinese where it has none.
    const QLocale calendar = FrmQuery().FromDate->calendarWidget()->locale();
    // The calendar's locale above comes from a window that was built but not loaded and is already
    // gone; it needs neither a connection nor loadForm().
    QLocale::setDefault(before);
    QCOMPARE(calendar.language(), locale == QLatin1String("C") ? QLocale::Chinese : QLocale(locale).language());
    QCOMPARE(shown, text);
    QCOMPARE(inPicker, text);
    for (const QChar c : shown)
        QVERIFY2(!c.isLetter(), qPrintable(shown));
}

// Supplies main() with a QApplication, which the widgets need. The class is declared in a source
// file, so its generated code has to be included at the end.
QTEST_MAIN(TestFrmQuery)
#include "tst_frmquery.moc"
