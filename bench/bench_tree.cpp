// Loading an organisation of 5,000 units into the tree, and clicking the root
// of a 20,000-staff installation, on SQLite (and on PostgreSQL when
// ATTENDANCE_TEST_PG is set).
#include "benchutil.h"
#include "common/core/clock.h"

#include "common/core/staff.h"
#include "common/ui/treefill.h"

#include <QApplication>
#include <QListWidget>
#include <QTreeWidget>

using namespace att;

namespace {

// Fills the database behind cn with units and staff, then times the tree load and a click on the
// root. It inserts fixed IDs, so it expects a schema without such rows; main gives each call a
// fresh one.
void run(Connection &cn, const QString &label)
{
    // Company, 50 departments, 20 teams each, 4 groups per team: 5,051 units.
    Transaction tx(cn);
    Error e;
    tx.begin(&e);
    if (!cn.exec(QStringLiteral("INSERT INTO TableInfo (TableName, FieldName, Info) VALUES ('Persinfo', 'Factory', '大公司'), "
                                "('PersInfo', 'Dept', '部門'), ('PersInfo', 'team', '班組')"),
                 {}, &e))
        qFatal("%s", qPrintable(e.text));
    QSqlQuery q;
    cn.prepare(q, QStringLiteral("INSERT INTO Dict_Pub (ChiID, ParID, SubItem, PubItem) VALUES (?, ?, ?, ?)"), &e);
    // Binds to the shared query q, so it works as long as q holds the Dict_Pub insert.
    const auto unit = [&](int id, int par, const QString &name, const QString &kind) {
        q.bindValue(0, id);
        q.bindValue(1, par);
        q.bindValue(2, name);
        q.bindValue(3, kind);
        q.exec();
    };
    unit(1, 0, QStringLiteral("大公司"), QStringLiteral("公司"));
    // IDs start at 100, clear of the company's 1, and are given parent first: department 100, team
    // 101, its groups 102 to 105, team 106. The next department is 201. The units counter leaves
    // out the company: 50 + 1,000 + 4,000 = 5,050.
    int id = 100, units = 0;
    for (int d = 0; d < 50; ++d) {
        const int dept = id++;
        unit(dept, 1, QStringLiteral("部門%1").arg(d), QStringLiteral("部門"));
        ++units;
        for (int t = 0; t < 20; ++t) {
            const int team = id++;
            unit(team, dept, QStringLiteral("班組%1-%2").arg(d).arg(t), QStringLiteral("班組"));
            ++units;
            for (int g = 0; g < 4; ++g) {
                unit(id++, team, QStringLiteral("小組%1-%2-%3").arg(d).arg(t).arg(g), QStringLiteral("小組"));
                ++units;
            }
        }
    }
    // From here q holds the staff insert, so the calls to unit must be finished.
    cn.prepare(q, QStringLiteral("INSERT INTO PersInfo (EmpID, CardID, Employee, Dept, team) VALUES (?, ?, ?, ?, ?)"), &e);
    for (int i = 0; i < 20000; ++i) {
        q.bindValue(0, QStringLiteral("%1").arg(100000 + i));
        q.bindValue(1, QStringLiteral("%1").arg(300000 + i));
        q.bindValue(2, QStringLiteral("員工%1").arg(i));
        q.bindValue(3, QStringLiteral("部門%1").arg(i % 50));
        // The department number matches the one above, so the team belongs to that department: i =
        // 57 gives department 7 and team 7-17. The pairs repeat after 100 staff, so 100 teams get
        // 200 people each.
        q.bindValue(4, QStringLiteral("班組%1-%2").arg(i % 50).arg(i % 20));
        q.exec();
    }
    tx.commit(&e);

    QTreeWidget tree;
    const qint64 before = cn.statementCount();
    // The same tree widget is loaded five times, so the later runs include replacing the earlier
    // contents.
    const double load = bench::best(5, [&] { return bench::seconds([&] { ui::LoadDeptTree(cn, &tree); }); });
    int nodes = 0;
    // The iterator walks children as well as top-level items, so nodes counts the whole tree.
    for (QTreeWidgetItemIterator it(&tree); *it; ++it)
        ++nodes;
    std::printf("%s: tree of %d units (%d nodes) loads in %.3f s (best of 5)\n", qPrintable(label), units, nodes, load);
    std::printf("%s: statements per tree load: %lld\n", qPrintable(label), (cn.statementCount() - before) / 5);

    QListWidget list;
    const double click = bench::best(5, [&] {
        return bench::seconds([&] {
            // A path of one node, the root, stands for a click on the company.
            const auto f = NodeFilter(cn, {PathNode{QStringLiteral("Root"), QStringLiteral("大公司")}}, &e);
            const auto entries = loadStaffEntries(cn, *f, &e);
            list.clear();
            // Filling the list widget is part of the measured time, as it is for a real click.
            list.addItems(*entries);
        });
    });
    std::printf("%s: root click lists %d staff in %.3f s (best of 5)\n", qPrintable(label), list.count(), click);
}

} // namespace

int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    // Must be set before QApplication is created, which picks its platform then; offscreen needs
    // no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    auto cn = bench::freshSqlite(dir);
    run(*cn, QStringLiteral("SQLite"));
    const QString pg = qEnvironmentVariable("ATTENDANCE_TEST_PG");
    if (!pg.isEmpty()) {
        Error e;
        auto admin = Connection::open(pg, &e);
        // Drops what an earlier run may have left, then works in a schema of its own.
        if (admin && admin->exec(QStringLiteral("DROP SCHEMA IF EXISTS bench_tree CASCADE"), {}, &e) &&
            admin->exec(QStringLiteral("CREATE SCHEMA bench_tree"), {}, &e)) {
            auto pcn =
                Connection::open(pg + (pg.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?")) + QStringLiteral("schema=bench_tree"), &e);
            if (pcn && createSchema(*pcn, &e)) run(*pcn, QStringLiteral("PostgreSQL"));
            // Closed before the schema it uses is dropped.
            pcn.reset();
            if (!admin->exec(QStringLiteral("DROP SCHEMA bench_tree CASCADE"), {}, &e)) qWarning("%s", qPrintable(e.text));
        }
    }
    return 0;
}
