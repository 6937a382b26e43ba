// The organisation tree: keys, images, expansion, sibling order and every
// failure the loader reports, on both databases.
#include "support/testdb.h"

#include "common/core/orgtree.h"
#include "common/core/staff.h"
#include "common/ui/appstart.h"
#include "common/ui/treefill.h"

#include <QApplication>
#include <QTreeWidget>

using namespace att;

namespace {

// The tree as lines "key|text|image|expanded", in pre-order.
QStringList dump(QTreeWidget &tree)
{
    // Pre-order matters to the expected lists: a node's line comes directly before those of its
    // subtree, so one flat list pins nesting, sibling order and expansion together.
    QStringList out;
    // The lambda calls itself, so it needs a named std::function captured by reference; an auto
    // variable could not be used inside its own initialiser.
    std::function<void(QTreeWidgetItem *)> walk = [&](QTreeWidgetItem *it) {
        // The four-argument arg() fills the places in a single pass, so a percent sign in a unit
        // name is not taken for another place marker.
        out << QStringLiteral("%1|%2|%3|%4")
                   .arg(ui::nodeKey(it), it->text(0), it->data(0, ui::ImageRole).toString(), it->isExpanded() ? QStringLiteral("+") : QStringLiteral("-"));
        for (int i = 0; i < it->childCount(); ++i)
            walk(it->child(i));
    };
    // A tree with no top-level items gives an empty list, which is what the shapes without a
    // factory row expect.
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        walk(tree.topLevelItem(i));
    return out;
}

// Inserts units as {ChiID, ParID, SubItem}: {12, 1, "A"} is unit 12, named A, under unit 1. The
// same ChiID may appear in several rows, which is how the tests build shared units, duplicates and
// cycles.
bool addUnits(Connection &cn, const QList<QVariantList> &rows)
{
    return test::insertRows(cn, QStringLiteral("Dict_Pub"), {QStringLiteral("ChiID"), QStringLiteral("ParID"), QStringLiteral("SubItem")}, rows);
}

// Stores the company name the loader reads for the root. The units hang below the root only when a
// Dict_Pub unit carries the same name, because the loader takes the company's unit number from
// that match.
bool addCompany(Connection &cn, const QString &name = QStringLiteral("測試公司"))
{
    return test::insertRows(cn, QStringLiteral("TableInfo"), {QStringLiteral("TableName"), QStringLiteral("FieldName"), QStringLiteral("Info")},
                            {{QStringLiteral("Persinfo"), QStringLiteral("Factory"), name}});
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs a slot once for each row its
// _data partner adds. The class is defined in a .cpp file, so the moc output has to be included at
// the end.
class TestOrgTree : public QObject {
    Q_OBJECT
private slots:
    void keysImagesExpansionAndOrder_data() { test::addDialectRows(); }
    void keysImagesExpansionAndOrder();
    void shapes_data();
    void shapes();
    void refreshTwiceGivesSameTree_data() { test::addDialectRows(); }
    void refreshTwiceGivesSameTree();
    void missingTablesReportedTreeKept_data() { test::addDialectRows(); }
    void missingTablesReportedTreeKept();
    void countSeparators_data();
    void countSeparators();
    void qtTextsInChinese();
    void siblingsKeepDatabaseOrder_data() { test::addDialectRows(); }
    void siblingsKeepDatabaseOrder();
    void staffOfManyIdsInTheOrderGiven_data() { test::addDialectRows(); }
    void staffOfManyIdsInTheOrderGiven();
    void sameUnitNameUnderTwoParents_data() { test::addDialectRows(); }
    void sameUnitNameUnderTwoParents();
};

void TestOrgTree::keysImagesExpansionAndOrder()
{
    ATT_OPEN_DB(cn);
    QVERIFY(test::seedOrganisation(*cn));
    // The prompt has to exist before the load, since the messages the loader shows are collected
    // in its boxes.
    test::ScriptedPrompt p;
    QTreeWidget tree;
    ui::LoadDeptTree(*cn, &tree);
    // Checked before the tree, so that a failed load prints the loader's own message instead of
    // just a differing list.
    QVERIFY2(p.boxes.isEmpty(), qPrintable(p.texts().join(QLatin1Char('\n'))));
    // A key is the parent's key, a dot and the unit's ChiID, except that the company is plain
    // "Root". Image 1 marks the company and 2 a unit. The root and the level below it are
    // expanded, deeper levels are not.
    QCOMPARE(dump(tree), (QStringList{
                             QStringLiteral("Root|測試公司|1|+"),
                             QStringLiteral("Root.12|生產部|2|+"),
                             QStringLiteral("Root.12.7|一組|2|-"),
                             QStringLiteral("Root.12.8|二組|2|-"),
                             QStringLiteral("Root.13|品管部|2|+"),
                             QStringLiteral("Root.13.9|檢驗組|2|-"),
                         }));
}

// Each row: units beyond the company row (ChiID, ParID, name), the mode, the
// expected tree and the expected boxes.
void TestOrgTree::shapes_data()
{
    // The columns are filled by position and fetched by name: their order must match the << chains
    // below, and their names and types the QFETCH lines in shapes().
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<bool>("factoryRow");
    QTest::addColumn<bool>("companyUnit");
    QTest::addColumn<QList<QVariantList>>("units");
    QTest::addColumn<bool>("badgefix");
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("boxes");

    const QStringList rootOnly{QStringLiteral("Root|測試公司|1|+")};
    for (const QString &dialect : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        // Starts a row with its dialect already filled in, so the chains below begin at
        // factoryRow. The dialect in the row name keeps the names distinct, as each shape is added
        // once per database.
        const auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(dialect + QLatin1Char(0x20) + QLatin1String(name))) << dialect;
        };
        row("company without units") << true << true << QList<QVariantList>{} << false << rootOnly << QStringList{};
        // Unit 9 has one row per parent. The key holds the whole path, so Root.12.9 and Root.13.9
        // do not clash and nothing is reported.
        row("unit under two parents shown twice")
            << true << true
            << QList<QVariantList>{{12, 1, QStringLiteral("A")}, {13, 1, QStringLiteral("B")}, {9, 12, QStringLiteral("共用")}, {9, 13, QStringLiteral("共用")}}
            << false
            << QStringList{QStringLiteral("Root|測試公司|1|+"), QStringLiteral("Root.12|A|2|+"), QStringLiteral("Root.12.9|共用|2|-"),
                           QStringLiteral("Root.13|B|2|+"), QStringLiteral("Root.13.9|共用|2|-")}
            << QStringList{};
        // The keys are built from 16-bit identifiers: a larger one is added,
        // then fails the conversion with the overflow report, ending that level.
        row("identifier beyond 16 bits") << true << true
                                         << QList<QVariantList>{{40000, 1, QStringLiteral("大單位")},
                                                                {41000, 1, QStringLiteral("其後")},
                                                                {7, 40000, QStringLiteral("小組")}}
                                         << false << QStringList{QStringLiteral("Root|測試公司|1|+"), QStringLiteral("Root.40000|大單位|2|+")}
                                         << QStringList{QStringLiteral("6,溢出：單位編號 40000 超出 -32768 至 32767 的範圍")};
        // Without the company name there is not even a root. The box text is the error number, a
        // comma and the description.
        row("no factory row in gatewatch") << false << true << QList<QVariantList>{{12, 1, QStringLiteral("A")}} << false << QStringList{}
                                           << QStringList{QStringLiteral("3021,找不到公司名稱：TableInfo 沒有 Persinfo 的 Factory 記錄")};
        // Same data as the row above; only the mode differs, and it alone decides whether the
        // missing name is reported.
        row("no factory row in badgefix is silent") << false << true << QList<QVariantList>{{12, 1, QStringLiteral("A")}} << true << QStringList{}
                                                    << QStringList{};
        // The root is added before its unit number is looked up, so it stays although the lookup
        // finds nothing. The empty number then fails the conversion, giving a second box, and unit
        // 12 is not reached because its parent number 1 is unknown.
        row("no unit named like the company") << true << false << QList<QVariantList>{{12, 1, QStringLiteral("A")}} << false << rootOnly
                                              << QStringList{QStringLiteral("無信息記錄"),
                                                             QStringLiteral("13,類型不匹配：公司「測試公司」的單位編號「」不是數字")};
        // x takes Root.12.7 and y would need the same key. The error ends that level, so z is
        // missing too, while B belongs to the level above and still loads.
        row("duplicate key skips the rest of its level") << true << true
                                                         << QList<QVariantList>{{12, 1, QStringLiteral("A")},
                                                                                {7, 12, QStringLiteral("x")},
                                                                                {7, 12, QStringLiteral("y")},
                                                                                {8, 12, QStringLiteral("z")},
                                                                                {13, 1, QStringLiteral("B")}}
                                                         << false
                                                         << QStringList{QStringLiteral("Root|測試公司|1|+"), QStringLiteral("Root.12|A|2|+"),
                                                                        QStringLiteral("Root.12.7|x|2|-"), QStringLiteral("Root.13|B|2|+")}
                                                         << QStringList{QStringLiteral("35602,節點鍵值重複：Root.12.7")};
        // Unit 12 is its own grandparent here. The duplicate check could not stop this, since
        // Root.12.7.12 would be a new key and the descent would go on without end. Unlike a
        // duplicate, the refused unit is skipped alone: its sibling C still loads. B has a child
        // yet stays collapsed, so expansion goes by depth.
        row("a cycle is refused and the rest loads") << true << true
                                                     << QList<QVariantList>{{12, 1, QStringLiteral("A")},
                                                                            {7, 12, QStringLiteral("B")},
                                                                            {12, 7, QStringLiteral("A again")},
                                                                            {8, 7, QStringLiteral("C")},
                                                                            {13, 1, QStringLiteral("D")}}
                                                     << false
                                                     << QStringList{QStringLiteral("Root|測試公司|1|+"), QStringLiteral("Root.12|A|2|+"),
                                                                    QStringLiteral("Root.12.7|B|2|-"), QStringLiteral("Root.12.7.8|C|2|-"),
                                                                    QStringLiteral("Root.13|D|2|+")}
                                                     << QStringList{QStringLiteral("35603,單位「A again」（編號 12）是自己的上級單位，已略過")};
    }
}

void TestOrgTree::shapes()
{
    QFETCH(bool, factoryRow);
    QFETCH(bool, companyUnit);
    QFETCH(QList<QVariantList>, units);
    QFETCH(bool, badgefix);
    QFETCH(QStringList, tree);
    QFETCH(QStringList, boxes);
    ATT_OPEN_DB(cn);
    if (factoryRow) QVERIFY(addCompany(*cn));
    // The name equals addCompany's default, which ties the root to unit 1; the rows in
    // shapes_data() therefore use parent 1 for top-level units.
    if (companyUnit) QVERIFY(addUnits(*cn, {{1, 0, QStringLiteral("測試公司")}}));
    QVERIFY(addUnits(*cn, units));
    test::ScriptedPrompt p;
    QTreeWidget w;
    ui::LoadDeptTree(*cn, &w, badgefix ? TreeMode::Badgefix : TreeMode::Gatewatch);
    QCOMPARE(dump(w), tree);
    // Compares the number and the order of the boxes as well as their texts.
    QCOMPARE(p.texts(), boxes);
    // Failures share one title and are shown with the information icon, whatever their number. For
    // rows that expect no box the loop has nothing to check.
    for (const auto &b : p.boxes) {
        QCOMPARE(b.title, QStringLiteral("出錯提示"));
        QCOMPARE(b.icon, Icon::Information);
    }
}

void TestOrgTree::refreshTwiceGivesSameTree()
{
    ATT_OPEN_DB(cn);
    QVERIFY(test::seedOrganisation(*cn));
    test::ScriptedPrompt p;
    QTreeWidget tree;
    ui::LoadDeptTree(*cn, &tree);
    const QStringList first = dump(tree);
    // Loading into a filled widget has to replace its content; appending would show a second Root
    // in the dump.
    ui::LoadDeptTree(*cn, &tree);
    ui::LoadDeptTree(*cn, &tree);
    QCOMPARE(dump(tree), first);
}

void TestOrgTree::missingTablesReportedTreeKept()
{
    // The dialect is fetched here because this test opens its database itself, without the tables
    // the loader reads.
    QFETCH(QString, dialect);
    // Only the PostgreSQL row depends on a server; the SQLite row runs without one.
    if (dialect == QLatin1String("postgresql")) ATT_REQUIRE_PG();
    auto cn = test::openTestDb(dialect, false);
    QVERIFY(cn);
    test::ScriptedPrompt p;
    QTreeWidget tree;
    // The tree owns this item, which stands for the content of an earlier successful load.
    new QTreeWidgetItem(&tree, QStringList{QStringLiteral("earlier")});
    ui::LoadDeptTree(*cn, &tree);
    // One box means that the loader stops at the first failing query instead of reporting each
    // missing table in turn.
    QCOMPARE(p.boxes.size(), 1);
    QCOMPARE(p.boxes[0].title, QStringLiteral("出錯提示"));
    // The wording comes from the database and differs between the two. Letter case is ignored
    // because PostgreSQL folds unquoted names to lower case.
    QVERIFY2(p.boxes[0].text.contains(QLatin1String("tableinfo"), Qt::CaseInsensitive), qPrintable(p.boxes[0].text));
    QVERIFY(p.boxes[0].text.contains(QLatin1Char(',')));
    // A failed first query must leave the tree as it was, so the loader may not clear the widget
    // before the company name has been read.
    QCOMPARE(tree.topLevelItemCount(), 1);
}

void TestOrgTree::countSeparators_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    // Empty text gives -1, not 0, so it can be told apart from a key without separators such as
    // "Root". For real keys the result is the depth below the root: "Root.12.7" gives 2.
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("root") << "Root" << 0;
    QTest::newRow("top level") << "Root.12" << 1;
    QTest::newRow("second level") << "Root.12.7" << 2;
}

void TestOrgTree::countSeparators()
{
    QFETCH(QString, text);
    QFETCH(int, n);
    QCOMPARE(CountSeparators(text, QStringLiteral(".")), n);
}

void TestOrgTree::qtTextsInChinese()
{
    // The tests run in the C locale: standard buttons and dialogs then speak
    // traditional Chinese like the rest of the programs.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("&Yes"));
    // The comparison above shows that the text was untranslated until this call. Loading the
    // translations in an earlier slot would make that comparison fail.
    ui::loadQtTranslations(*qApp);
    // Only a difference from the source text is required, so the test does not depend on the exact
    // wording of Qt's translation.
    QVERIFY(QCoreApplication::translate("QPlatformTheme", "&Yes") != QStringLiteral("&Yes"));
    QVERIFY(QCoreApplication::translate("QPlatformTheme", "Cancel") != QStringLiteral("Cancel"));
}

void TestOrgTree::siblingsKeepDatabaseOrder()
{
    ATT_OPEN_DB(cn);
    QVERIFY(addCompany(*cn));
    // Stored in descending ChiID order: the tree keeps the stored order.
    QVERIFY(addUnits(*cn, {{1, 0, QStringLiteral("測試公司")},
                           {30, 1, QStringLiteral("丙部")},
                           {20, 1, QStringLiteral("乙部")},
                           {10, 1, QStringLiteral("甲部")},
                           {9, 30, QStringLiteral("丙二組")},
                           {8, 30, QStringLiteral("丙一組")}}));
    test::ScriptedPrompt p;
    QTreeWidget tree;
    ui::LoadDeptTree(*cn, &tree);
    QVERIFY2(p.boxes.isEmpty(), qPrintable(p.texts().join(QLatin1Char('\n'))));
    // Siblings appear as 30, 20, 10 and as 9, 8. Sorting by number anywhere in the loader would
    // turn both levels round.
    QCOMPARE(dump(tree), (QStringList{
                             QStringLiteral("Root|測試公司|1|+"),
                             QStringLiteral("Root.30|丙部|2|+"),
                             QStringLiteral("Root.30.9|丙二組|2|-"),
                             QStringLiteral("Root.30.8|丙一組|2|-"),
                             QStringLiteral("Root.20|乙部|2|+"),
                             QStringLiteral("Root.10|甲部|2|+"),
                         }));
}

void TestOrgTree::sameUnitNameUnderTwoParents()
{
    ATT_OPEN_DB(cn);
    QVERIFY(test::seedOrganisation(*cn));
    // "一組" under both departments; a team's staff are those of its department too.
    QVERIFY(test::insertRows(*cn, QStringLiteral("Dict_Pub"),
                             {QStringLiteral("ChiID"), QStringLiteral("ParID"), QStringLiteral("SubItem"), QStringLiteral("PubItem")},
                             {{10, 13, QStringLiteral("一組"), QStringLiteral("班組")}}));
    // Staff rows refer to department and team by name, not by ChiID. The team name "一組" alone
    // would match both 000001 and 000002.
    QVERIFY(
        test::insertRows(*cn, QStringLiteral("PersInfo"),
                         {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee"), QStringLiteral("Dept"), QStringLiteral("team")},
                         {{QStringLiteral("000001"), QStringLiteral("C00001"), QStringLiteral("生產甲"), QStringLiteral("生產部"), QStringLiteral("一組")},
                          {QStringLiteral("000002"), QStringLiteral("C00002"), QStringLiteral("品管乙"), QStringLiteral("品管部"), QStringLiteral("一組")},
                          {QStringLiteral("000003"), QStringLiteral("C00003"), QStringLiteral("生產丙"), QStringLiteral("生產部"), QStringLiteral("二組")}}));
    Error e;
    // The key is enough to find the staff; no tree is loaded. Root.12.7 must yield only the member
    // whose department is also that of unit 12.
    QCOMPARE(staffEntriesOfNode(*cn, QStringLiteral("Root.12.7"), &e),
             std::optional<QStringList>(QStringList{staffEntry(QStringLiteral("000001"), QStringLiteral("生產甲"))}));
    QCOMPARE(staffEntriesOfNode(*cn, QStringLiteral("Root.13.10"), &e),
             std::optional<QStringList>(QStringList{staffEntry(QStringLiteral("000002"), QStringLiteral("品管乙"))}));
    // A department node covers its teams: 000001 from the first and 000003 from the second, but
    // not 000002, whose team merely has the same name.
    const auto production = staffEntriesOfNode(*cn, QStringLiteral("Root.12"), &e);
    // The optional is tested before it is dereferenced below, and a failed query prints its error
    // text.
    QVERIFY2(production, qPrintable(e.text));
    QCOMPARE(production->size(), 2);
}

// Supplies main() with the application object that the tree widgets need.
QTEST_MAIN(TestOrgTree)
// Staff named by ID, more than one statement's worth, in the order given;
// an ID matches its own spelling before one that differs in letter case.
void TestOrgTree::staffOfManyIdsInTheOrderGiven()
{
    ATT_OPEN_DB(cn);
    QList<QVariantList> rows;
    QStringList ids, expected;
    for (int i = 0; i < 1200; ++i) {
        // Padded to six digits, so 7 becomes "000007".
        const QString id = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
        rows << QVariantList{id, QStringLiteral("C%1").arg(id), QStringLiteral("員工%1").arg(i)};
        // Prepending asks for 001199 down to 000000, the reverse of the insertion order, so a
        // result left in stored order would fail. The expected list is built in step.
        ids.prepend(id);
        expected.prepend(staffEntry(id, QStringLiteral("員工%1").arg(i)));
    }
    // Two IDs that differ only in letter case, with different names to show which row was matched.
    rows << QVariantList{QStringLiteral("AB0001"), QStringLiteral("X1"), QStringLiteral("大寫")}
         << QVariantList{QStringLiteral("ab0001"), QStringLiteral("X2"), QStringLiteral("小寫")};
    QVERIFY(test::insertRows(*cn, QStringLiteral("PersInfo"), {QStringLiteral("EmpID"), QStringLiteral("CardID"), QStringLiteral("Employee")}, rows));
    Error e;
    // Compared as an optional, so a failed query differs from a list that is merely empty.
    QCOMPARE(staffEntriesOfIds(*cn, ids, &e), std::optional<QStringList>(expected));
    // Asked for in the reverse of the stored order: each spelling must bring its own name, which a
    // lookup that ignored case altogether could not ensure.
    QCOMPARE(staffEntriesOfIds(*cn, {QStringLiteral("ab0001"), QStringLiteral("AB0001")}, &e),
             std::optional<QStringList>(
                 {staffEntry(QStringLiteral("ab0001"), QStringLiteral("小寫")), staffEntry(QStringLiteral("AB0001"), QStringLiteral("大寫"))}));
}

#include "tst_orgtree.moc"
