// The change window and the cascading ID and card change, on both databases.
#include "support/boxpresser.h"
#include "support/testdb.h"

#include "badgefix/core/keychange.h"
#include "badgefix/ui/frmupdata.h"
#include "common/ui/treefill.h"

#include <QApplication>
#include <QMessageBox>

using namespace att;
using ui::Frm_UpdataEmpIDCardID;

namespace {

// The two labels the seeded TableInfo rows carry in Info. They mark a catalogued column as an ID
// or a card, and catalogueRules() uses the same constants to delete those rows and to build its
// own, so the text has to stay identical in both places.
const QString kId = QStringLiteral("用戶ID"), kCard = QStringLiteral("卡號");

// Fills the database with rows picked for their edge cases: 000002 and 000003 share card C00002,
// and 000009 stands on two rows. The && chain stops at the first insert that fails, and open()
// then reports false.
bool seed(Connection &cn)
{
    // Several tests lean on details here: the blanks around 陳一 show trimming and sort that row
    // first, the NULL team of 林二 leaves an empty last field in the clash box, and MachineInfo has
    // TableType 1, so its ID row in TableInfo must stay out of a run.
    return test::seedOrganisation(cn) &&
           test::insertRows(
               cn, QStringLiteral("PersInfo"),
               {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept"), QStringLiteral("team")},
               {{QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral(" 陳一 "), QStringLiteral("生產部"), QStringLiteral("一組")},
                {QStringLiteral("000002"), QStringLiteral("C00002"), QStringLiteral("林二"), QStringLiteral("生產部"), QVariant()},
                {QStringLiteral("000003"), QStringLiteral("C00002"), QStringLiteral("黃三"), QStringLiteral("品管部"), QStringLiteral("檢驗組")},
                {QStringLiteral("000009"), QStringLiteral("C00009"), QStringLiteral("重一"), QStringLiteral("品管部"), QStringLiteral("檢驗組")},
                {QStringLiteral("000009"), QStringLiteral("C00019"), QStringLiteral("重二"), QStringLiteral("品管部"), QStringLiteral("檢驗組")}}) &&
           test::insertRows(cn, QStringLiteral("InOutReco"),
                            {QStringLiteral("MachAddr"), QStringLiteral("cardid"), QStringLiteral("datadate"), QStringLiteral("datatime")},
                            {{1, QStringLiteral("C00001"), cn.dayParam(QDate(2024, 3, 5)), cn.momentParam(QDateTime(QDate(2024, 3, 5), QTime(8, 0)))}}) &&
           test::insertRows(cn, QStringLiteral("UpdatePay"), {QStringLiteral("UserID"), QStringLiteral("CardID")},
                            {{QStringLiteral("000001"), QStringLiteral("C00001")}}) &&
           test::insertRows(
               cn, QStringLiteral("TableA"), {QStringLiteral("TableName"), QStringLiteral("TableType")},
               {{QStringLiteral("PersInfo"), 0}, {QStringLiteral("InOutReco"), 0}, {QStringLiteral("UpdatePay"), 0}, {QStringLiteral("MachineInfo"), 1}}) &&
           test::insertRows(cn, QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")},
                            {{QStringLiteral("PersInfo"), QStringLiteral("EmpID"), kId},
                             {QStringLiteral("PersInfo"), QStringLiteral("CardID"), kCard},
                             {QStringLiteral("InOutReco"), QStringLiteral("cardid"), kCard},
                             {QStringLiteral("UpdatePay"), QStringLiteral("UserID"), kId},
                             {QStringLiteral("UpdatePay"), QStringLiteral("CardID"), kCard},
                             {QStringLiteral("MachineInfo"), QStringLiteral("MachAddr"), kId}});
}

// Every key value of the database, to compare before and after a run.
QStringList snapshot(Connection &cn)
{
    // The employees are ordered by name, which a change leaves alone, so a row keeps its place
    // when its ID changes. InOutReco has just a card to show, so cardid is selected twice to fit
    // the two-column loop: C00001 gives "C00001/C00001".
    QStringList out;
    for (const QString &sql : {QStringLiteral("SELECT EmpID, CardID FROM PersInfo ORDER BY Employee"), QStringLiteral("SELECT cardid, cardid FROM InOutReco"),
                               QStringLiteral("SELECT UserID, CardID FROM UpdatePay")}) {
        ResultSet rs = test::query(cn, sql);
        for (const auto &r : rs.rows())
            out << r[0].toString() + QLatin1Char('/') + r[1].toString();
        // The marker closes the rows of one table, so a row lost in one table and gained in the
        // next still makes two snapshots differ.
        out << QStringLiteral("--");
    }
    return out;
}

// Holds the window and the scripted answers for one test. The connection belongs to the
// application once open() has handed it over, and tests reach it through cn().
struct Fixture {
    test::ScriptedPrompt prompt;
    std::unique_ptr<Frm_UpdataEmpIDCardID> w;
    // Returns false when the database can't be opened or seeded; w is then still null and no
    // application connection has been set. OPEN turns that into a failed test before the window is
    // touched.
    bool open(const QString &dialect, bool withSeed = true)
    {
        auto cn = test::openTestDb(dialect);
        if (!cn || (withSeed && !seed(*cn))) return false;
        // The window is built without a connection argument, so the application's connection is
        // put in place before the constructor and loadForm() run. The local cn is empty after the
        // move.
        setAppCn(std::move(cn));
        w = std::make_unique<Frm_UpdataEmpIDCardID>();
        w->loadForm();
        return true;
    }
    // The window goes first and the connection second, so the window is not left alive over a
    // closed connection. Leaving w to its own member destruction would reverse that, since members
    // are destroyed after this body.
    ~Fixture()
    {
        w.reset();
        closeAppCn();
    }
    // Dereferences the application's connection, so it is valid from a successful open() until the
    // fixture is destroyed.
    Connection &cn() { return *AppCn(); }
    void enter(const QString &id)
    {
        // Setting the text does not look anyone up; the Return key does. refusedRuns() depends on
        // this difference when it edits the ID without Enter.
        w->TxtEmpID->setText(id);
        QTest::keyClick(w->TxtEmpID, Qt::Key_Return);
    }
    // 修改 with Yes to the question asked before anything runs; that question
    // is kept apart (confirmations), so boxes holds what came after it.
    QStringList confirmations;
    // Runs onChange() with a Yes placed ahead of the test's own answers. With answers {Ok, Cancel}
    // the window gets Yes, Ok, Cancel: Yes for the question, Ok for the ID clash, Cancel for the
    // card clash. Tests that want to answer the question themselves call w->onChange() directly.
    void change()
    {
        prompt.answers.prepend(Answer::Yes);
        // Boxes pile up over several runs of one test, so the question is looked for at the first
        // index this run added, not at index 0.
        const qsizetype before = prompt.boxes.size();
        w->onChange();
        if (prompt.boxes.size() > before && prompt.boxes[before].text.startsWith(QStringLiteral("確定要修改"))) {
            confirmations << prompt.boxes[before].text;
            // On a mismatch QCOMPARE returns from this helper alone; the test is marked failed,
            // but its slot carries on after the call.
            QCOMPARE(prompt.boxes[before].buttons, Buttons::YesNo);
            prompt.boxes.removeAt(before);
        } else {
            // The run ended without the question, as when it is refused for a missing lookup. The
            // Yes put in front is taken out again, or it would be left over as an answer for a
            // later box.
            prompt.answers.removeFirst();
        }
    }
    // The lookup has to come first, because a successful one empties both new-value boxes and
    // would wipe values typed before it.
    void lookedUp(const QString &id, const QString &newId, const QString &newCard)
    {
        enter(id);
        w->TxtNewEmpID->setText(newId);
        w->TxtNewCardID->setText(newCard);
    }
};

// Opens a data-driven test. QFETCH needs the dialect column, so each slot using this must have a
// matching _data slot. The macro declares dialect and fx in the caller's scope, which is why it is
// not wrapped in braces, and the caller supplies the last semicolon.
#define OPEN(fx)                                                                                                                                               \
    QFETCH(QString, dialect);                                                                                                                                  \
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();                                                                                              \
    Fixture fx;                                                                                                                                                \
    QVERIFY(fx.open(dialect))

} // namespace

// Qt Test runs the private slots and pairs each one with the slot of the same name plus _data,
// which supplies its rows. A test therefore runs once per dialect row, and its fixture is built
// anew each time, so no change carries over to the next row.
class TestBadgefix : public QObject {
    Q_OBJECT
private slots:
    void controls_data() { test::addDialectRows(); }
    void controls();
    void nodeClicks_data() { test::addDialectRows(); }
    void nodeClicks();
    void lookups_data() { test::addDialectRows(); }
    void lookups();
    void refusedRuns_data() { test::addDialectRows(); }
    void refusedRuns();
    void changeEverywhere_data() { test::addDialectRows(); }
    void changeEverywhere();
    void confirmationAndRefresh_data() { test::addDialectRows(); }
    void confirmationAndRefresh();
    void mergedPunchesToldWholeAndLogged_data() { test::addDialectRows(); }
    void mergedPunchesToldWholeAndLogged();
    void clashWarnings_data() { test::addDialectRows(); }
    void clashWarnings();
    void realBoxesDecide_data() { test::addDialectRows(); }
    void realBoxesDecide();
    void catalogueRules_data() { test::addDialectRows(); }
    void catalogueRules();
    void failureRollsEverythingBack_data() { test::addDialectRows(); }
    void failureRollsEverythingBack();
    void dryRunAndCommandLine_data() { test::addDialectRows(); }
    void dryRunAndCommandLine();
};

// Pins the look and the keyboard behaviour of the freshly loaded window, before any lookup.
void TestBadgefix::controls()
{
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    QVERIFY(w.windowTitle().isEmpty());
    QCOMPARE(w.size(), QSize(352, 375));
    // Equal minimum and maximum sizes mean the user can't resize the window. It may still change
    // its own height for a long status, as mergedPunchesToldWholeAndLogged() shows.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    QCOMPARE(w.Label8->text(), QStringLiteral("注意： 　新用戶ID和新卡號都必須填，如果不變就填相同的。"));
    QCOMPARE(w.Label8->palette().color(QPalette::WindowText), QColor(Qt::red));
    QCOMPARE(w.changeButton->text(), QStringLiteral("修改"));
    QCOMPARE(w.Label3->text(), QStringLiteral("新用戶ID："));
    QVERIFY(w.TxtCardID->isReadOnly() && w.TxtName->isReadOnly() && !w.TxtEmpID->isReadOnly());
    QVERIFY(w.ProgressBar->isHidden());
    QCOMPARE(w.List_Pinfo->selectionMode(), QAbstractItemView::MultiSelection);
    QCOMPARE(w.List_Pinfo->font().family(), QStringLiteral("Tahoma"));
    w.show();
    // Nine digits are typed and eight remain: the ninth is dropped by the length limit of the box.
    QTest::keyClicks(w.TxtNewEmpID, QStringLiteral("123456789"));
    QCOMPARE(w.TxtNewEmpID->text(), QStringLiteral("12345678"));
    w.TxtEmpID->setFocus();
    // Walks the Tab order by hand from TxtEmpID for six stops. Widgets outside Frame1 and those
    // that take no focus are skipped. The focus chain is a ring, so the inner loop ends at the
    // latest when it is back at TxtEmpID.
    QStringList order;
    QWidget *f = w.TxtEmpID;
    for (int i = 0; i < 6; ++i) {
        order << f->objectName();
        do
            f = f->nextInFocusChain();
        while (f->parent() != w.Frame1 || f->focusPolicy() == Qt::NoFocus);
    }
    // The read-only boxes TxtCardID and TxtName are still Tab stops, and TxtName comes after the
    // button.
    QCOMPARE(order, (QStringList{QStringLiteral("TxtEmpID"), QStringLiteral("TxtCardID"), QStringLiteral("TxtNewEmpID"), QStringLiteral("TxtNewCardID"),
                                 QStringLiteral("Command1"), QStringLiteral("TxtName")}));
    QVERIFY(fx.prompt.boxes.isEmpty());
}

// Clicking a unit in the tree fills the list and reports the result in the status line; an empty
// unit is reported there too, without a box.
void TestBadgefix::nodeClicks()
{
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    w.Tvw_Cha_NodeClick(ui::findNode(w.Tvw_Cha, QStringLiteral("Root.12")));
    // The two are 陳一 and 林二, the seeded employees of 生產部.
    QCOMPARE(w.List_Pinfo->count(), 2);
    QCOMPARE(w.statusText(), QStringLiteral("信息提示:查詢完成."));
    w.Tvw_Cha_NodeClick(ui::findNode(w.Tvw_Cha, QStringLiteral("Root.12.8")));
    // The list held two entries from the click before, so a count of 0 also shows that a click
    // clears the old list.
    QCOMPARE(w.List_Pinfo->count(), 0);
    QCOMPARE(w.statusText(), QStringLiteral("信息提示:此單位沒有員工資料."));
    QVERIFY(fx.prompt.boxes.isEmpty());
    // Without a 'Factory' row the tree stays empty and nothing is said.
    QVERIFY(test::run(fx.cn(), QStringLiteral("DELETE FROM TableInfo WHERE FieldName = 'Factory'")));
    // The tree was already filled when the window loaded, so an empty one here means the reload
    // removed the old nodes even though it found nothing to put in their place.
    ui::LoadDeptTree(fx.cn(), w.Tvw_Cha, TreeMode::Badgefix);
    QCOMPARE(w.Tvw_Cha->topLevelItemCount(), 0);
    QVERIFY(fx.prompt.boxes.isEmpty());
}

// Covers both ways to look up an employee, typing an ID with Enter and marking entries in the
// list, and what the boxes hold after a hit and after a miss.
void TestBadgefix::lookups()
{
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    fx.enter(QStringLiteral("000001"));
    QCOMPARE(w.TxtCardID->text(), QStringLiteral("C00001"));
    QCOMPARE(w.TxtName->text(), QStringLiteral("陳一")); // trimmed
    // No match, several matches, or untrimmed text: the boxes stay as they were.
    w.TxtNewEmpID->setText(QStringLiteral("X"));
    // 777777 has no row, 000009 has two, and " 000002" with its leading blank is not taken for the
    // existing 000002. All three get the same message, quoting the ID exactly as typed.
    for (const QString &id : {QStringLiteral("777777"), QStringLiteral("000009"), QStringLiteral(" 000002")}) {
        fx.enter(id);
        QCOMPARE(w.TxtCardID->text(), QStringLiteral("C00001"));
        // The X serves as a marker: a hit empties this box, so its survival shows that a miss left
        // the new values alone.
        QCOMPARE(w.TxtNewEmpID->text(), QStringLiteral("X"));
        QVERIFY2(w.statusText().contains(QStringLiteral("找不到用戶ID為「%1」").arg(id)), qPrintable(w.statusText()));
    }
    fx.enter(QStringLiteral("000002"));
    QCOMPARE(w.TxtCardID->text(), QStringLiteral("C00002"));
    QVERIFY(w.TxtNewEmpID->text().isEmpty()); // a lookup empties the new boxes
    // Two marked items: the upper one is looked up, whichever was clicked.
    w.Tvw_Cha_NodeClick(ui::findNode(w.Tvw_Cha, QStringLiteral("Root")));
    // Sorting by text fixes the positions the next lines rely on: 000001, 000002 and 000003 at 0,
    // 1 and 2.
    w.List_Pinfo->sortItems();
    w.List_Pinfo->item(0)->setSelected(true); // 000001
    w.List_Pinfo->item(2)->setSelected(true); // 000003
    w.List_Pinfo_Click();
    QCOMPARE(w.TxtEmpID->text(), QStringLiteral("000001"));
    w.List_Pinfo->item(0)->setSelected(false);
    // With the upper entry unmarked, 000003 is the one left marked, so the same handler now picks
    // it.
    w.List_Pinfo_Click();
    QCOMPARE(w.TxtEmpID->text(), QStringLiteral("000003"));
    // A click that leaves no item marked does nothing.
    w.List_Pinfo->clearSelection();
    w.List_Pinfo_Click();
    QCOMPARE(w.TxtEmpID->text(), QStringLiteral("000003"));
    QVERIFY(fx.prompt.boxes.isEmpty());
}

// Three ways to press the button without a usable request. Each is refused with one box and leaves
// the database as it was; the boxes are not cleared in between, so the runs are found at indexes
// 0, 1 and 2.
void TestBadgefix::refusedRuns()
{
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    const QStringList before = snapshot(fx.cn());
    // Nothing looked up: the empty IDs must not be rewritten.
    w.TxtNewEmpID->setText(QStringLiteral("N1"));
    w.TxtNewCardID->setText(QStringLiteral("K1"));
    fx.change();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QCOMPARE(fx.prompt.boxes[0].title, QStringLiteral("提示"));
    QVERIFY(fx.prompt.boxes[0].text.contains(QStringLiteral("請先查詢")));
    // Looked up, then the ID edited without Enter.
    fx.lookedUp(QStringLiteral("000001"), QStringLiteral("N1"), QStringLiteral("K1"));
    // The card box still shows C00001 of the earlier lookup. Running now would pair the ID of
    // 000002 with the card of 000001.
    w.TxtEmpID->setText(QStringLiteral("000002"));
    fx.change();
    QCOMPARE(fx.prompt.boxes.size(), 2);
    QVERIFY(fx.prompt.boxes[1].text.contains(QStringLiteral("請先查詢")));
    // An empty new value.
    fx.lookedUp(QStringLiteral("000001"), QString(), QStringLiteral("K1"));
    fx.change();
    QCOMPARE(fx.prompt.boxes.size(), 3);
    // Empty is refused, but blanks are not: changeEverywhere() writes a card of three blanks.
    QCOMPARE(fx.prompt.boxes[2].text, QStringLiteral("用戶ID和卡號不能為空"));
    QCOMPARE(fx.prompt.boxes[2].title, QStringLiteral("提示"));
    QCOMPARE(snapshot(fx.cn()), before);
    // Refusals are told by box alone; the status line keeps its state from the lookup.
    QVERIFY(w.statusText().isEmpty());
}

// Four runs on one employee, each starting from what the one before stored: same values, new ID,
// blank card, and finally a refusal because the card is blank. Moving or dropping a run changes
// what the later ones expect.
void TestBadgefix::changeEverywhere()
{
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    const QStringList before = snapshot(fx.cn());
    // The same values again: the employee's own ID and card are no clash,
    // no box; every value is written back unchanged.
    fx.lookedUp(QStringLiteral("000001"), QStringLiteral("000001"), QStringLiteral("C00001"));
    fx.change();
    QVERIFY2(fx.prompt.boxes.isEmpty(), qPrintable(fx.prompt.texts().join(QLatin1Char('\n'))));
    // change() has moved the question out of boxes, so it is counted here to show that the run
    // really asked and went ahead.
    QCOMPARE(fx.confirmations.size(), 1);
    QCOMPARE(w.statusText(), QStringLiteral("信息提示:修改完成，請查看!"));
    QCOMPARE(snapshot(fx.cn()), before);
    fx.prompt.boxes.clear();

    // Only the ID changes: the card stays the employee's own, no clash box.
    fx.lookedUp(QStringLiteral("000001"), QStringLiteral("100001"), QStringLiteral("C00001"));
    fx.change();
    QVERIFY2(fx.prompt.boxes.isEmpty(), qPrintable(fx.prompt.texts().join(QLatin1Char('\n'))));
    // The question named the old and the new values; afterwards the window
    // shows the employee as stored.
    QCOMPARE(fx.confirmations.last(), QStringLiteral("確定要修改「陳一」的用戶ID和卡號嗎？\n用戶ID：000001 → 100001\n卡號：C00001 → C00001\n"
                                                     "所有登記的資料表都會一併修改。"));
    // The old ID would find nobody now, so the window has to look up the employee under 100001 to
    // show this.
    QCOMPARE(w.TxtEmpID->text(), QStringLiteral("100001"));
    QCOMPARE(w.TxtCardID->text(), QStringLiteral("C00001"));
    QVERIFY(w.TxtNewEmpID->text().isEmpty());
    fx.prompt.boxes.clear();

    // The employee is now found under 100001. Only the card changes, from C00001 to three blanks,
    // and it must arrive in PersInfo, InOutReco and UpdatePay alike; the snapshot below shows the
    // punch as "   /   " because cardid is read twice.
    fx.lookedUp(QStringLiteral("100001"), QStringLiteral("100001"), QStringLiteral("   "));
    fx.change();
    QVERIFY2(fx.prompt.boxes.isEmpty(), qPrintable(fx.prompt.texts().join(QLatin1Char('\n'))));
    QCOMPARE(w.statusText(), QStringLiteral("信息提示:修改完成，請查看!"));
    QVERIFY(w.ProgressBar->isHidden());
    // A blank-only card is written as it stands.
    QCOMPARE(snapshot(fx.cn()), (QStringList{QStringLiteral("100001/   "), QStringLiteral("000002/C00002"), QStringLiteral("000009/C00009"),
                                             QStringLiteral("000009/C00019"), QStringLiteral("000003/C00002"), QStringLiteral("--"), QStringLiteral("   /   "),
                                             QStringLiteral("--"), QStringLiteral("100001/   "), QStringLiteral("--")}));
    // Now the card is blank: no cascading update may use it as its condition.
    const QStringList after = snapshot(fx.cn());
    // An update with a blank card as its condition would match whatever other rows hold the same
    // blanks, not just this employee's. The run stops with a box even though both new values are
    // usable.
    fx.lookedUp(QStringLiteral("100001"), QStringLiteral("100002"), QStringLiteral("K2"));
    fx.change();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QVERIFY2(fx.prompt.boxes[0].text.contains(QStringLiteral("卡號是空白的")), qPrintable(fx.prompt.boxes[0].text));
    QCOMPARE(snapshot(fx.cn()), after);
}

// A change onto a card that punched at the same moments: the box says what
// OK costs, the status line shows its whole sentence (the window grows), and
// the audit entry counts the punches merged away.
void TestBadgefix::mergedPunchesToldWholeAndLogged()
{
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    // This punch is from machine 2 and the seeded one from machine 1, but both are at 08:00 on
    // 2024-03-05. Moving C00001 onto C00002 therefore gives 1 punch to move and 1 to merge: the
    // moment decides, not the machine.
    QVERIFY(test::insertRows(
        fx.cn(), QStringLiteral("InOutReco"), {QStringLiteral("MachAddr"), QStringLiteral("cardid"), QStringLiteral("datadate"), QStringLiteral("datatime")},
        {{2, QStringLiteral("C00002"), fx.cn().dayParam(QDate(2024, 3, 5)), fx.cn().momentParam(QDateTime(QDate(2024, 3, 5), QTime(8, 0)))}}));
    w.show();
    // The heights compared below mean something only once the window is on screen and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const int heightBefore = w.height();
    fx.lookedUp(QStringLiteral("000001"), QStringLiteral("000001"), QStringLiteral("C00002"));
    // One answer is enough: the ID stays 000001, so the card clash is the sole warning.
    fx.prompt.answers = {Answer::Ok};
    fx.change();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QVERIFY2(fx.prompt.boxes[0].text.contains(QStringLiteral("卡號 C00001 的 1 筆打卡會移到卡號 C00002")) &&
                 fx.prompt.boxes[0].text.contains(QStringLiteral("其中 1 筆與新卡號已有的打卡時刻相同，會合併為一筆。\n繼續嗎？")),
             qPrintable(fx.prompt.boxes[0].text));
    const QString said = QStringLiteral("信息提示:修改完成，請查看!（1 筆打卡與新卡號的打卡時刻相同，已合併）");
    QCOMPARE(w.statusText(), said);
    // Lets the pending layout work run, so the label and the window have their new sizes before
    // they are measured.
    QApplication::processEvents();
    QLabel *line = nullptr;
    for (QLabel *l : w.Sta_info->findChildren<QLabel *>())
        if (l->text() == said) line = l;
    QVERIFY(line);
    // heightForWidth() gives the height the wrapped text needs at the label's present width. If it
    // exceeds the real height, the end of the sentence is cut off.
    QVERIFY2(line->heightForWidth(line->width()) <= line->height(),
             qPrintable(QStringLiteral("%1 > %2").arg(line->heightForWidth(line->width())).arg(line->height())));
    QVERIFY(w.height() > heightBefore);
    const ResultSet log = test::query(fx.cn(), QStringLiteral("SELECT Outcome FROM AuditLog WHERE Action = 'change-id' ORDER BY LogID DESC LIMIT 1"));
    // The one punch on the old card was merged, so none was left to rewrite: 0 updated rows and
    // merged=1 belong together.
    QVERIFY2(log.text(0).startsWith(QStringLiteral("ok ")) && log.text(0).contains(QStringLiteral("InOutReco.CardID=0 merged=1")), qPrintable(log.text(0)));
    // A short status again: the window its design's size.
    fx.enter(QStringLiteral("000002"));
    // The lookup replaced the long sentence, so the extra height has to go too.
    QCOMPARE(w.height(), heightBefore);
}

// Three runs from a single lookup, cancelled at the first clash, at the second, and not at all.
// Cancelling keeps the typed values in place, which is why the later runs need no new lookup.
void TestBadgefix::clashWarnings()
{
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    const QStringList before = snapshot(fx.cn());
    fx.lookedUp(QStringLiteral("000001"), QStringLiteral("000002"), QStringLiteral("C00002"));
    fx.prompt.answers = {Answer::Cancel};
    w.show();
    fx.change();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QCOMPARE(fx.prompt.boxes[0].title, QStringLiteral("提示"));
    QCOMPARE(fx.prompt.boxes[0].buttons, Buttons::OkCancelSafe); // Enter cancels
    // The line ends in a comma because the team of 林二 is NULL and is shown as an empty field.
    QCOMPARE(fx.prompt.boxes[0].text, QStringLiteral("新用戶ID已存在！\n用戶ID、卡號、姓名、部門、班組\n000002,C00002,林二,生產部,\n繼續嗎？"));
    // A cancelled clash puts the cursor in the box whose value caused it, here the ID and further
    // down the card.
    QCOMPARE(w.focusWidget(), w.TxtNewEmpID);
    // OK at the first, Cancel at the second: of the two card holders the one
    // stored first is shown.
    fx.prompt.answers = {Answer::Ok, Answer::Cancel};
    fx.change();
    // One box from the first run plus two from this one. Card C00002 is held by 000002 and 000003,
    // and the box names 000002.
    QCOMPARE(fx.prompt.boxes.size(), 3);
    // What OK costs, before the question: whose punches move, how many merge.
    QCOMPARE(fx.prompt.boxes[2].text,
             QStringLiteral(
                 "新卡號已存在！\n用戶ID、卡號、姓名、部門、班組\n000002,C00002,林二,生產部,\n"
                 "按「確定」後，卡號 C00001 的 1 筆打卡會移到卡號 C00002，與上列員工的打卡在同一張卡上；其中 0 筆與新卡號已有的打卡時刻相同，會合併為一筆。\n"
                 "繼續嗎？"));
    QCOMPARE(w.focusWidget(), w.TxtNewCardID);
    QCOMPARE(snapshot(fx.cn()), before);
    // Both answered OK: the employee gets the other's ID, as the operator chose.
    fx.prompt.answers = {Answer::Ok, Answer::Ok};
    fx.change();
    ResultSet rs = test::query(fx.cn(), QStringLiteral("SELECT COUNT(*) FROM PersInfo WHERE EmpID = '000002'"));
    // Both 陳一 and 林二 now carry 000002: the ID is not kept unique once the operator has accepted
    // the clash.
    QCOMPARE(rs.field(0).toInt(), 2);
}

void TestBadgefix::realBoxesDecide()
{
    // The desktop's own boxes, pressed: what each button returns is what
    // the window does.
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    w.show();
    const QStringList before = snapshot(fx.cn());
    fx.lookedUp(QStringLiteral("000001"), QStringLiteral("000002"), QStringLiteral("C00002"));
    // BoxPresser gets the buttons to press in the order the boxes appear. The window is driven by
    // onChange() directly here, since change() works on the scripted prompt's answers and boxes.
    test::BoxPresser boxes({QMessageBox::No});
    w.onChange();
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY(boxes.texts[0].startsWith(QStringLiteral("確定要修改")));
    QCOMPARE(snapshot(fx.cn()), before);
    // Yes, OK to the ID's clash, Cancel to the card's: stopped at the card.
    boxes.press({QMessageBox::Yes, QMessageBox::Ok, QMessageBox::Cancel});
    w.onChange();
    // The texts add up over the runs: one from the run answered No and three from this one, so the
    // ID clash is at index 2 and the card clash at 3.
    QCOMPARE(boxes.texts.size(), 4);
    QVERIFY(boxes.texts[2].startsWith(QStringLiteral("新用戶ID已存在！")));
    // The desktop's box shows what OK costs before its question, whole.
    QCOMPARE(boxes.texts[3], QStringLiteral("新卡號已存在！\n用戶ID、卡號、姓名、部門、班組\n000002,C00002,林二,生產部,\n"
                                            "按「確定」後，卡號 C00001 的 1 筆打卡會移到卡號 C00002，與上列員工的打卡在同一張卡上；其中 0 "
                                            "筆與新卡號已有的打卡時刻相同，會合併為一筆。\n繼續嗎？"));
    QCOMPARE(w.focusWidget(), w.TxtNewCardID);
    QCOMPARE(snapshot(fx.cn()), before);
    ResultSet log = test::query(fx.cn(), QStringLiteral("SELECT Outcome FROM AuditLog WHERE Action = 'change-id' ORDER BY LogID DESC"));
    QVERIFY(!log.rows().isEmpty());
    // The newest entry comes first because of the descending LogID. A run declined at a clash
    // leaves an audit entry although it changed no key.
    QCOMPARE(log.rows().first()[0].toString(), QStringLiteral("declined: new card held by 000002"));
    // Yes, OK, OK: the change goes on and the punches follow the card.
    boxes.press({QMessageBox::Yes, QMessageBox::Ok, QMessageBox::Ok});
    w.onChange();
    // An unpressed button left over would mean a box that was expected did not come, so the list
    // of presses must be used up.
    QVERIFY2(boxes.left().isEmpty() && !boxes.texts.join(QLatin1Char('|')).contains(QStringLiteral("unexpected")),
             qPrintable(boxes.texts.join(QLatin1Char('|'))));
    QCOMPARE(test::query(fx.cn(), QStringLiteral("SELECT COUNT(*) FROM PersInfo WHERE EmpID = '000002'")).field(0).toInt(), 2);
    // The seed has no punch on C00002, so this one is the punch that moved over from C00001.
    QCOMPARE(test::query(fx.cn(), QStringLiteral("SELECT COUNT(*) FROM InOutReco WHERE cardid = 'C00002'")).field(0).toInt(), 1);
    log = test::query(fx.cn(), QStringLiteral("SELECT Outcome FROM AuditLog WHERE Action = 'change-id' ORDER BY LogID DESC"));
    QVERIFY2(log.rows().first()[0].toString().startsWith(QStringLiteral("ok ")), qPrintable(log.rows().first()[0].toString()));
}

// Declining the question must leave the database untouched, and accepting it must refresh both the
// list and the boxes.
void TestBadgefix::confirmationAndRefresh()
{
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    // The unit is made current as well as clicked, so that after the change the test can check
    // both that it is still selected and that its list was read again.
    w.Tvw_Cha->setCurrentItem(ui::findNode(w.Tvw_Cha, QStringLiteral("Root.12")));
    w.Tvw_Cha_NodeClick(w.Tvw_Cha->currentItem());
    fx.lookedUp(QStringLiteral("000001"), QStringLiteral("100001"), QStringLiteral("K10001"));
    const QStringList before = snapshot(fx.cn());
    // No (Enter's answer) to the question: not one statement runs.
    const qint64 statements = fx.cn().statementCount();
    fx.prompt.answers = {Answer::No};
    // Called directly, because change() would put a Yes ahead of the No.
    w.onChange();
    QCOMPARE(fx.prompt.boxes.size(), 1);
    QCOMPARE(fx.prompt.boxes[0].buttons, Buttons::YesNo);
    // Compared before the next snapshot(), which runs SELECTs on the same connection and would
    // raise the count itself. The starting count is taken after the first snapshot for the same
    // reason.
    QCOMPARE(fx.cn().statementCount(), statements);
    QCOMPARE(snapshot(fx.cn()), before);
    fx.prompt.boxes.clear();
    // Yes: the unit's list and the boxes show the new values.
    fx.change();
    QVERIFY2(fx.prompt.boxes.isEmpty(), qPrintable(fx.prompt.texts().join(QLatin1Char('\n'))));
    QStringList ids;
    // An entry begins with the ID, so the text up to the first blank is enough to tell who is
    // listed.
    for (int i = 0; i < w.List_Pinfo->count(); ++i)
        ids << w.List_Pinfo->item(i)->text().section(QLatin1Char(' '), 0, 0);
    QVERIFY2(ids.contains(QStringLiteral("100001")) && !ids.contains(QStringLiteral("000001")), qPrintable(ids.join(QLatin1Char(','))));
    QCOMPARE(ui::nodeKey(w.Tvw_Cha->currentItem()), QStringLiteral("Root.12"));
    QCOMPARE(w.TxtCardID->text(), QStringLiteral("K10001"));
}

// Shows how the catalogue steers a run: TableA decides which tables take part, and the table's
// exact name together with the label decides which column is changed.
void TestBadgefix::catalogueRules()
{
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    // An empty catalogue: nothing changes, nothing is shown.
    QVERIFY(test::run(fx.cn(), QStringLiteral("UPDATE TableA SET TableType = 1")));
    const QStringList before = snapshot(fx.cn());
    // This lookup also serves the second run further down; the empty run leaves the typed values
    // in place.
    fx.lookedUp(QStringLiteral("000001"), QStringLiteral("200001"), QStringLiteral("K00001"));
    fx.change();
    QVERIFY(fx.prompt.boxes.isEmpty());
    QVERIFY(w.statusText().isEmpty());
    QCOMPARE(snapshot(fx.cn()), before);
    // A table named like UpdatePay in another letter case is an ordinary table: EmpID.
    QVERIFY(test::run(fx.cn(), QStringLiteral("ALTER TABLE UpdatePay ADD COLUMN EmpID TEXT")));
    // UserID and EmpID now both hold 000001 in the same row, so the result shows which of the two
    // columns the run wrote.
    QVERIFY(test::run(fx.cn(), QStringLiteral("UPDATE UpdatePay SET EmpID = '000001'")));
    QVERIFY(test::run(fx.cn(), QStringLiteral("DELETE FROM TableA")));
    // Removes just the ID and card rows; TableInfo also holds other entries, such as the 'Factory'
    // row the tree is built from.
    QVERIFY(test::run(fx.cn(), QStringLiteral("DELETE FROM TableInfo WHERE Info = ? OR Info = ?"), {kId, kCard}));
    QVERIFY(
        test::insertRows(fx.cn(), QStringLiteral("TableA"), {QStringLiteral("TableName"), QStringLiteral("TableType")}, {{QStringLiteral("updatepay"), 0}}));
    QVERIFY(test::insertRows(fx.cn(), QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")},
                             {{QStringLiteral("updatepay"), QStringLiteral("UserID"), kId}}));
    Error e;
    const auto cat = readCatalogue(fx.cn(), &e);
    QVERIFY(cat && cat->size() == 1);
    // The catalogue row was entered with FieldName UserID, yet the column is EmpID: it comes from
    // the table name and the label, not from FieldName. The exact spelling UpdatePay gives UserID
    // for the same label.
    QCOMPARE(changeColumn(cat->first()), QStringLiteral("EmpID"));
    QCOMPARE(changeColumn(CatalogueRow{QStringLiteral("UpdatePay"), kId}), QStringLiteral("UserID"));
    QCOMPARE(changeColumn(CatalogueRow{QStringLiteral("UpdatePay"), kCard}), QStringLiteral("CardID"));
    // The catalogue was replaced after the window had loaded, and this run follows the new one.
    fx.change();
    ResultSet rs = test::query(fx.cn(), QStringLiteral("SELECT UserID, EmpID FROM UpdatePay"));
    // UserID keeps the old value although its row matched, which proves that the column for
    // ordinary tables was used.
    QCOMPARE(rs.text(0), QStringLiteral("000001"));
    QCOMPARE(rs.text(1), QStringLiteral("200001"));
}

// A run that fails at one catalogued table must undo what it did in the others, so all key values
// are compared before and after.
void TestBadgefix::failureRollsEverythingBack()
{
    OPEN(fx);
    Frm_UpdataEmpIDCardID &w = *fx.w;
    // Catalogued tables that do not exist, one with SQL in its name.
    for (const QString &t : {QStringLiteral("Ghost"), QStringLiteral("x\"; DROP TABLE PersInfo; --")}) {
        // Takes out the bad table of the previous pass, so each pass fails on its own table alone.
        // The three real tables stay catalogued and would be changed if the rollback did not work.
        QVERIFY(test::run(fx.cn(), QStringLiteral("DELETE FROM TableA WHERE TableType = 0 AND TableName NOT IN ('PersInfo', 'InOutReco', 'UpdatePay')")));
        QVERIFY(test::insertRows(fx.cn(), QStringLiteral("TableA"), {QStringLiteral("TableName"), QStringLiteral("TableType")}, {{t, 0}}));
        QVERIFY(test::insertRows(fx.cn(), QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")},
                                 {{t, QStringLiteral("EmpID"), kId}}));
        const QStringList before = snapshot(fx.cn());
        // Finding 000001 again in the second pass already depends on the first pass having been
        // rolled back.
        fx.lookedUp(QStringLiteral("000001"), QStringLiteral("300001"), QStringLiteral("K30001"));
        fx.prompt.boxes.clear();
        fx.change();
        QCOMPARE(fx.prompt.boxes.size(), 1);
        // The box ends with the table's name exactly as catalogued, quote and semicolons included.
        QVERIFY2(fx.prompt.boxes[0].text.endsWith(QStringLiteral("表:") + t), qPrintable(fx.prompt.boxes[0].text));
        QCOMPARE(fx.prompt.boxes[0].title, QCoreApplication::applicationName());
        QVERIFY(w.ProgressBar->isHidden());
        QCOMPARE(snapshot(fx.cn()), before);
        QVERIFY(w.statusText().isEmpty());
        // Checks that the name containing SQL was not run as a statement. A failed check counts as
        // a missing table through valueOr(false).
        QVERIFY(fx.cn().hasTable(QStringLiteral("PersInfo")).valueOr(false));
        QVERIFY(test::run(fx.cn(), QStringLiteral("DELETE FROM TableInfo WHERE TableName = ?"), {t}));
    }
}

// Exercises the same change without a window, first through applyKeyChange() and then through the
// command-line tool. It does not use Fixture, because it needs the URL of the test database to
// pass on.
void TestBadgefix::dryRunAndCommandLine()
{
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    QString url;
    // The URL lets the tool open the same database, so the snapshots taken on cn show what the
    // tool did.
    auto cn = test::openTestDb(dialect, true, &url);
    QVERIFY(cn && seed(*cn));
    const QStringList before = snapshot(*cn);
    Error e;
    const auto cat = readCatalogue(*cn, &e);
    QVERIFY(cat);
    const ChangeOutcome dry =
        applyKeyChange(*cn, *cat, ChangeRequest{QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("N"), QStringLiteral("K")}, true, {});
    QVERIFY(dry.ok);
    // One step per catalogued column of the TableType 0 tables: two for PersInfo, one for
    // InOutReco and two for UpdatePay. MachineInfo has TableType 1 and adds none.
    QCOMPARE(dry.steps.size(), 5);
    qint64 total = 0;
    for (const ChangeStep &s : dry.steps)
        total += s.rows;
    QCOMPARE(total, 5); // PersInfo ID and card, the punch card, the pay row's ID and card
    QCOMPARE(snapshot(*cn), before);

    const QStringList db{QStringLiteral("--db"), url};
    auto r = test::runAttendctl(db + QStringList{QStringLiteral("change-id"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--new-emp"),
                                                 QStringLiteral("000002"), QStringLiteral("--new-card"), QStringLiteral("K1")});
    // ID 000002 is taken while card K1 is free, so the ID clash alone ends the run. The message
    // goes to the error output and nothing is written.
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("新用戶ID已存在！")));
    QCOMPARE(snapshot(*cn), before);
    r = test::runAttendctl(db + QStringList{QStringLiteral("change-id"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--new-emp"),
                                            QStringLiteral("400001"), QStringLiteral("--new-card"), QStringLiteral("K40001"), QStringLiteral("--dry-run")});
    QCOMPARE(r.exitCode, 0);
    // One output line per step, matching the five steps of the dry run above.
    QCOMPARE(r.out.count(QLatin1Char('\n')), 5);
    QVERIFY(r.out.contains(QLatin1String("rows=1")));
    QCOMPARE(snapshot(*cn), before);
    r = test::runAttendctl(db + QStringList{QStringLiteral("change-id"), QStringLiteral("--emp"), QStringLiteral("000001"), QStringLiteral("--new-emp"),
                                            QStringLiteral("400001"), QStringLiteral("--new-card"), QStringLiteral("K40001")});
    QCOMPARE(r.exitCode, 0);
    // The name of 陳一 is stored with a leading blank and so sorts first, which makes the first
    // snapshot line this employee's.
    QCOMPARE(snapshot(*cn).first(), QStringLiteral("400001/K40001"));
    r = test::runAttendctl(db + QStringList{QStringLiteral("change-id"), QStringLiteral("--emp"), QStringLiteral("000009"), QStringLiteral("--new-emp"),
                                            QStringLiteral("1"), QStringLiteral("--new-card"), QStringLiteral("2")});
    // Two rows carry 000009, so it is unclear whom to change. The tool refuses and names the ID,
    // as the window's lookup does.
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QLatin1String("000009")));
}

// QTEST_MAIN creates the QApplication the widgets need before the tests run. The .moc include
// below is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestBadgefix)
#include "tst_badgefix.moc"
