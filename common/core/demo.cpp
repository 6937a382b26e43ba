/*
 * Fills a database with a made-up company and can also write text files that stand in for terminal
 * memories. Organisation, terminals, staff, pay rows and punches go in within one transaction, in
 * that order, because staff take their team from the organisation and pay rows and punches take
 * their cards from the staff. One generator with a fixed seed drives the random choices, so adding
 * or moving a draw changes the data that follows it. Terminal files are written after the commit,
 * from record lines gathered while the punches were made. Row counts per table can be read
 * separately.
 */
#include "demo.h"
#include "recordline.h"
#include "site.h"
#include "schema.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTextStream>

namespace att {

namespace {

// Linear congruential generator whose state wraps modulo 2^64. The low bits of such a state repeat
// quickly, so next() returns the top 31.
struct Rng {
    quint64 s;
    explicit Rng(quint64 seed) : s(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
    quint32 next()
    {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return quint32(s >> 33);
    }
    // n must be above zero, as it is the divisor; results run from 0 to n-1.
    int below(int n) { return int(next() % quint32(n)); }
};

const char *const kSurnames[] = {"陳", "林", "黃", "張", "李", "王", "吳", "劉", "蔡", "楊", "許", "鄭", "謝", "郭", "洪", "曾", "邱", "廖", "賴", "周"};
const char *const kGiven[] = {"志明", "俊傑", "家豪", "淑芬", "美玲", "建宏", "雅婷", "冠宇", "怡君", "文華",
                              "宗翰", "佩珊", "承恩", "欣怡", "柏宇", "詩涵", "子軒", "惠雯", "國強", "秀英"};

struct DeptDef {
    const char *name;
    QList<const char *> teams;
};

const QList<DeptDef> &depts()
{
    static const QList<DeptDef> d = {
        {"生產部", {"裝配一組", "裝配二組", "包裝組"}},
        {"品管部", {"來料檢驗組", "製程檢驗組"}},
        {"倉儲部", {"原料倉", "成品倉"}},
        {"行政部", {"人事組", "總務組", "財務組"}},
    };
    return d;
}

// Times of day a shift punches at, in order.
const int kPunchMinutes[] = {7 * 60 + 50, 12 * 60, 13 * 60, 17 * 60 + 30, 18 * 60, 21 * 60};

// Binds by position, so vals must follow the order of the statement's placeholders.
bool run(Connection &cn, QSqlQuery &q, const QVariantList &vals, Error *err)
{
    for (int i = 0; i < vals.size(); ++i)
        q.bindValue(i, vals[i]);
    return cn.run(q, err);
}

} // namespace

namespace {

// The demo's punches: one prepared insert each on SQLite; on PostgreSQL the
// server's bulk path (COPY) a few megabytes at a time, so a large demo site
// is made in minutes, not hours.
class PunchWriter {
public:
    explicit PunchWriter(Connection &cn) : m_cn(cn) {}
    bool prepare(Error *err)
    {
        // With the bulk path there is nothing to prepare and m_insert stays unused.
        return m_cn.engine().traits.bulkOnServer ||
               m_cn.prepare(m_insert, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (?, ?, ?, ?)"), err);
    }
    bool add(int addr, const QString &card, const QDate &d, const QDateTime &m, Error *err)
    {
        if (!m_cn.engine().traits.bulkOnServer) return run(m_cn, m_insert, {addr, card, m_cn.dayParam(d), m_cn.momentParam(m)}, err);
        // Fields are tab-separated in the column order of the COPY in flush(). The card is free
        // text and goes through appendCopyField; the number and dates contain no tab or backslash.
        m_rows += QByteArray::number(addr) + '\t';
        Connection::appendCopyField(m_rows, card);
        m_rows += '\t' + d.toString(Qt::ISODate).toLatin1() + '\t' + m.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1() + '\n';
        // Sends a batch once 4 MiB has gathered. A smaller remainder stays in m_rows until the
        // caller flushes.
        return m_rows.size() < (4 << 20) || flush(err);
    }
    bool flush(Error *err)
    {
        // Also the path for the prepared insert, which never fills m_rows.
        if (m_rows.isEmpty()) return true;
        const bool ok = m_cn.copyIn(QStringLiteral("COPY InOutReco (MachAddr, cardid, datadate, datatime) FROM STDIN"), m_rows, err);
        m_rows.clear();
        return ok;
    }

private:
    Connection &m_cn;
    QSqlQuery m_insert;
    QByteArray m_rows;
};

} // namespace

bool populateDemo(Connection &cn, const DemoOptions &opt, Error *err)
{
    const QDate today = opt.today.isValid() ? opt.today : QDate::currentDate();
    const QString company = QStringLiteral("恒達電子有限公司");
    Transaction tx(cn);
    if (!tx.begin(err)) return false;
    QSqlQuery q;

    // Field dictionary: company, then init's organisation levels and catalogue.
    if (!cn.exec(QStringLiteral("INSERT INTO TableInfo (TableName, FieldName, Info) VALUES ('Persinfo', 'Factory', ?)"), {company}, err) ||
        !writeBaseCatalogue(cn, err))
        return false;

    // Organisation: company 1, departments 10.., teams 100..
    if (!cn.prepare(q, QStringLiteral("INSERT INTO Dict_Pub (ChiID, ParID, SubItem, PubItem) VALUES (?, ?, ?, ?)"), err)) return false;
    if (!run(cn, q, {1, 0, company, QStringLiteral("公司")}, err)) return false;
    struct Team {
        QString dept, team;
    };
    QList<Team> teams;
    // Team numbers run on across departments: department 10 gets teams 100 to 102, department 11
    // gets 103 and 104. Departments must stay below 100 to keep the ranges apart.
    int deptId = 10, teamId = 100;
    for (const DeptDef &d : depts()) {
        const QString dn = QString::fromUtf8(d.name);
        if (!run(cn, q, {deptId, 1, dn, QStringLiteral("部門")}, err)) return false;
        for (const char *t : d.teams) {
            if (!run(cn, q, {teamId++, deptId, QString::fromUtf8(t), QStringLiteral("班組")}, err)) return false;
            teams << Team{dn, QString::fromUtf8(t)};
        }
        ++deptId;
    }

    // Terminals: three in/out terminals on ports 1 and 2, one door terminal.
    if (!cn.prepare(q, QStringLiteral("INSERT INTO MachineInfo (MachAddr, ComX, MachDesc) VALUES (?, ?, ?)"), err)) return false;
    const QString inOut = QStringLiteral("進出登記");
    const QList<QPair<int, int>> terminals = {{1, 1}, {2, 1}, {3, 2}};
    for (const auto &[addr, port] : terminals)
        if (!run(cn, q, {addr, port, inOut}, err)) return false;
    // Kept out of the terminals list, so the door terminal gets no memory file; punches use
    // addresses 1 to 3.
    if (!run(cn, q, {4, 2, QStringLiteral("門禁")}, err)) return false;

    // Staff.
    Rng rng(20240305);
    struct Person {
        QString id, card;
    };
    QList<Person> staff;
    if (!cn.prepare(q, QStringLiteral("INSERT INTO PersInfo (EmpID, CardID, Employee, Dept, team) VALUES (?, ?, ?, ?, ?)"), err)) return false;
    for (int i = 0; i < opt.staff; ++i) {
        // Deals staff round the teams in turn: with ten teams, persons 0 and 10 share one.
        const Team &t = teams[i % teams.size()];
        const QString id = QStringLiteral("%1").arg(100001 + i, 6, 10, QLatin1Char('0'));
        // The remainder applies to i * 7 alone: person 0 gets 200001, person 1 gets 200008. As 7
        // and 800000 share no factor, cards first repeat after 800000 people.
        const QString card = QStringLiteral("%1").arg(200001 + i * 7 % 800000, 6, 10, QLatin1Char('0'));
        const QString name = QString::fromUtf8(kSurnames[rng.below(20)]) + QString::fromUtf8(kGiven[rng.below(20)]);
        if (!run(cn, q, {id, card, name, t.dept, t.team}, err)) return false;
        staff << Person{id, card};
    }

    // Pay rows for the ID and card change.
    if (!cn.prepare(q, QStringLiteral("INSERT INTO UpdatePay (UserID, CardID, PayMonth, Amount) VALUES (?, ?, ?, ?)"), err)) return false;
    const QString month = today.addMonths(-1).toString(QStringLiteral("yyyy-MM"));
    for (const Person &p : staff)
        if (!run(cn, q, {p.id, p.card, month, 28000 + rng.below(12000)}, err)) return false;

    // Punches.
    PunchWriter punches(cn);
    if (!punches.prepare(err)) return false;
    QMap<int, QStringList> memories; // terminal address -> record lines of the last days
    // Today counts as one of the days: with days = 1, first is today.
    const QDate first = today.addDays(-(opt.days - 1));
    int done = 0;
    for (const Person &p : staff) {
        for (QDate d = first; d <= today; d = d.addDays(1)) {
            // One draw decides the day's punch count. On Sundays, 85 and above falls through to
            // the later branches, giving 1, 3 or 6 punches.
            const int r = rng.below(100);
            int n;
            if (d.dayOfWeek() == 7 && r < 85)
                n = 0;
            else if (r < 6)
                n = 0;
            else if (r < 58)
                n = 4;
            else if (r < 84)
                n = 2;
            else if (r < 90)
                n = 1;
            else if (r < 96)
                n = 3;
            else
                n = 6;
            // Takes the first n times, so n may not exceed the six entries; n = 3 ends with the
            // 13:00 return and no leaving punch.
            for (int k = 0; k < n; ++k) {
                // Arrival falls between 07:40 and 07:48, the others 0 to 8 minutes after their
                // time. The closest times are 30 minutes apart, so a day's punches stay in order.
                const int minute = kPunchMinutes[k] + rng.below(9) - (k == 0 ? 10 : 0);
                const QDateTime m(d, QTime(minute / 60, minute % 60));
                const int addr = 1 + rng.below(3);
                if (!punches.add(addr, p.card, d, m, err)) return false;
                // Keeps today and the two days before it.
                if (d > today.addDays(-3)) memories[addr] << recordLine(addr, p.card, m);
            }
        }
        if (opt.progress) opt.progress(++done, int(staff.size()));
    }
    // The flush must precede the commit, or the last partial batch would be left out.
    if (!punches.flush(err) || !tx.commit(err)) return false;

    if (!opt.terminalDir.isEmpty()) {
        // Each terminal also holds punches taken after the last collection.
        for (const auto &[addr, port] : terminals) {
            QStringList lines = memories.value(addr);
            for (int i = 0; i < 5 && i < staff.size(); ++i) {
                const Person &p = staff[(addr * 17 + i * 5) % staff.size()];
                // Terminal 2 gets 22:20 to 22:24, later than any stored punch (21:08 at most), so
                // these records exist in the file alone.
                lines << recordLine(addr, p.card, QDateTime(today, QTime(22, addr * 10 + i)));
            }
            const QString dir = QStringLiteral("%1/COM%2").arg(opt.terminalDir).arg(port);
            QDir().mkpath(dir);
            QFile f(QStringLiteral("%1/%2.txt").arg(dir).arg(addr));
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                if (err) *err = Error(ErrFile, QStringLiteral("無法寫入終端記錄 %1：%2").arg(f.fileName(), f.errorString()));
                return false;
            }
            f.write((lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toLatin1());
        }
    }
    return true;
}

// Follows the order of schemaTables(). The first failing count discards those already gathered and
// returns an empty list.
QList<QPair<QString, qint64>> tableRowCounts(Connection &cn, Error *err)
{
    QList<QPair<QString, qint64>> out;
    for (const QString &t : schemaTables()) {
        const auto rs = cn.query(QStringLiteral("SELECT COUNT(*) FROM ") + t);
        if (!rs.report(err)) return {};
        out << qMakePair(t, rs->field(0).toLongLong());
    }
    return out;
}

} // namespace att
