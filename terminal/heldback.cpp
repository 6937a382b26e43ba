/*
 * Keeps the records a collection could not file in the table HeldBackReco, and files those with a
 * wrong clock later. A record is known by terminal, user ID and raw clock value, and adding it
 * again leaves the stored row alone. Lists kept as text files can be read back and taken into the
 * same table. Later filing has two steps: a plan picks records and corrected moments without
 * writing, then fileHeldBack() claims the rows, imports the punches and writes the audit entry in
 * one transaction.
 */
#include "heldback.h"

#include "common/core/recoimport.h"
#include "collect.h"
#include "common/core/audit.h"
#include "common/core/clock.h"
#include "common/core/recordline.h"
#include "common/core/site.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace att {

namespace {

const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
// The reason a collection gives a record stamped too far ahead.
const QString kClockReason = QStringLiteral("時間比電腦的時鐘晚一天以上");

// The codes are stored in the table, and fileHeldBack() also has 'clock' written out in its
// UPDATE; a changed code must change there and in kindOf() too.
QString kindCode(HeldBackRecord::Kind k)
{
    switch (k) {
    case HeldBackRecord::Kind::Clock:
        return QStringLiteral("clock");
    case HeldBackRecord::Kind::Time:
        return QStringLiteral("time");
    case HeldBackRecord::Kind::User:
        break;
    }
    return QStringLiteral("user");
}

// An unknown or empty code counts as User, which planHeldBackFiling() leaves alone.
HeldBackRecord::Kind kindOf(const QString &code)
{
    if (code == QLatin1String("clock")) return HeldBackRecord::Kind::Clock;
    if (code == QLatin1String("time")) return HeldBackRecord::Kind::Time;
    return HeldBackRecord::Kind::User;
}

// The order is a contract: recordOf() reads these columns by position and keepHeldBack() binds its
// eleven values in the same sequence.
const QString kColumns = QStringLiteral("MachAddr, UserID, RawClock, RecTime, CardID, Reason, Kind, HeldAt, FiledAt, FiledBy, FiledLog");

HeldBackRecord recordOf(const QVariantList &r)
{
    HeldBackRecord h;
    h.addr = r[0].toInt();
    h.userId = r[1].toString();
    // Read through 64 bits because the raw clock is unsigned: 4294967295 (0xFFFFFFFF) would not
    // fit a signed 32-bit integer.
    h.raw = quint32(r[2].toLongLong());
    h.time = momentFromVariant(r[3]);
    h.card = r[4].toString();
    h.reason = r[5].toString();
    h.kind = kindOf(r[6].toString());
    h.heldAt = momentFromVariant(r[7]);
    h.filedAt = momentFromVariant(r[8]);
    h.filedBy = r[9].toString();
    h.filedLog = r[10].toLongLong();
    // Either column is enough. Records taken in from files may name who filed them without a
    // moment, and must still not be filed again.
    h.filed = !r[8].isNull() || !h.filedBy.isEmpty();
    return h;
}

QVariant momentOrNull(Connection &cn, const QDateTime &t)
{
    return t.isValid() ? cn.momentParam(t) : QVariant(QMetaType::fromType<QString>());
}

} // namespace

// A database without the table gives an empty index, not a failure; only keepHeldBack() insists on
// the table.
Result<HeldBackIndex> heldBackIndex(Connection &cn, int addr)
{
    HeldBackIndex out;
    const auto table = cn.hasTable(QStringLiteral("HeldBackReco"));
    if (!table.ok()) return Failure{table.error()};
    if (!*table) return out;
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT UserID, RawClock, Kind, FiledAt, FiledBy FROM HeldBackReco WHERE MachAddr = ?"), {addr});
    if (!rs) return Failure{rs.error()};
    for (const auto &r : rs->rows())
        out.insert(HeldBackRecord::heldBackKey(r[0].toString(), quint32(r[1].toLongLong())),
                   HeldBackMark{!r[3].isNull() || !r[4].toString().isEmpty(), kindOf(r[2].toString())});
    return out;
}

// A negative addr means every terminal. The oldest held come first, which decides whose clock
// shift planHeldBackFiling() adopts.
std::optional<QList<HeldBackRecord>> heldBackRecords(Connection &cn, int addr, Error *err)
{
    QList<HeldBackRecord> out;
    const auto table = cn.hasTable(QStringLiteral("HeldBackReco"));
    if (!table.report(err)) return std::nullopt;
    if (!*table) return out;
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT %1 FROM HeldBackReco%2 ORDER BY HeldAt, MachAddr, UserID, RawClock")
                                 .arg(kColumns, addr < 0 ? QString() : QStringLiteral(" WHERE MachAddr = ?")),
                             addr < 0 ? QVariantList{} : QVariantList{addr});
    if (!rs.report(err)) return std::nullopt;
    for (const auto &r : rs->rows())
        out << recordOf(r);
    return out;
}

// All records are kept or none: the first failed insert returns before the commit.
bool keepHeldBack(Connection &cn, const QList<HeldBackRecord> &records, Error *err)
{
    if (records.isEmpty()) return true;
    const auto table = cn.hasTable(QStringLiteral("HeldBackReco"));
    if (!table.report(err)) return false;
    if (!*table) {
        if (err)
            *err = Error(ErrDatabase,
                         QStringLiteral("資料庫沒有保留記錄的表 HeldBackReco，%1 筆無法歸檔的記錄無法記下（請先執行 attendctl upgrade）").arg(records.size()));
        return false;
    }
    Transaction tx(cn);
    if (!tx.begin(err)) return false;
    for (const HeldBackRecord &h : records) {
        // A row already there stays as it is, filed mark included, so the same records may be
        // handed in again.
        if (!cn.exec(QStringLiteral("INSERT INTO HeldBackReco (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING").arg(kColumns),
                     {h.addr, h.userId, qint64(h.raw), momentOrNull(cn, h.time), h.card, h.reason, kindCode(h.kind), cn.momentParam(h.heldAt),
                      momentOrNull(cn, h.filedAt), h.filedBy.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(h.filedBy),
                      h.filedLog > 0 ? QVariant(h.filedLog) : QVariant(QMetaType::fromType<qint64>())},
                     err))
            return false;
    }
    return tx.commit(err);
}

// For held-back records that a collection has since stored. A row that already has a filer keeps
// it, and matching no row is not an error. The card is written as well, since a record may have
// been held back for lack of one. filedAt is bound without the null handling of momentOrNull(), so
// callers must set it.
bool markFiledByCollection(Connection &cn, const QList<HeldBackRecord> &records, Error *err)
{
    if (records.isEmpty()) return true;
    Transaction tx(cn);
    if (!tx.begin(err)) return false;
    const QString who = osUserAndHost() + QStringLiteral(" (collect)");
    for (const HeldBackRecord &h : records) {
        if (!cn.exec(QStringLiteral("UPDATE HeldBackReco SET FiledAt = ?, FiledBy = ?, CardID = ? WHERE MachAddr = ? AND UserID = ? AND RawClock = ? AND "
                                    "FiledAt IS NULL AND FiledBy IS NULL"),
                     {cn.momentParam(h.filedAt), who, h.card, h.addr, h.userId, qint64(h.raw)}, err))
            return false;
    }
    return tx.commit(err);
}

// Returns the path of the new file, or nothing with the reason in why, which must not be null.
// Files of the same second get a suffix: HeldBack-3-20240315-120000.txt, then
// HeldBack-3-20240315-120000-1.txt, up to -99.
std::optional<QString> writeHeldBackFile(const QString &folder, int addr, const QDateTime &at, const QString &heading, const QStringList &lines, QString *why)
{
    QDir().mkpath(folder);
    const QString base = QStringLiteral("%1/HeldBack-%2-%3").arg(folder).arg(addr).arg(at.toString(QStringLiteral("yyyyMMdd-HHmmss")));
    QFile f;
    for (int n = 0; n < 100; ++n) {
        const QString path = n == 0 ? base + QStringLiteral(".txt") : QStringLiteral("%1-%2.txt").arg(base).arg(n);
        QString openWhy;
        if (createNewFile(f, path, &openWhy)) break;
        // A taken name leads to the next one; any other failure would repeat for every name, so it
        // ends the search. The link test is needed because exists() follows links and is false for
        // a dangling one.
        if (!QFileInfo(path).isSymLink() && !QFileInfo::exists(path)) {
            *why = openWhy;
            return std::nullopt;
        }
    }
    if (!f.isOpen()) {
        *why = QStringLiteral("無法在 %1 建立保留記錄的檔案").arg(folder);
        return std::nullopt;
    }
    const QByteArray body = (heading + QLatin1Char('\n') + lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    // The flush brings out errors such as a full disk that buffered writing hides. errno is used
    // before close() and remove() can change it, and a partly written file is not left behind.
    if (f.write(body) != body.size() || !f.flush()) {
        *why = writeFailureText(f, errno);
        f.close();
        QFile::remove(f.fileName());
        return std::nullopt;
    }
    f.close();
    return f.fileName();
}

// Reads tab-separated lines: user ID in the first column, raw clock in the third, then time,
// reason and an optional card. The terminal and the moment of holding come from the file name.
// Files that cannot be opened and lines that do not parse are skipped without an error.
QList<HeldBackRecord> heldBackFileRecords(const QString &folder)
{
    static const QRegularExpression name(QStringLiteral("^HeldBack-(\\d+)-(\\d{8}-\\d{6})(?:-\\d+)?\\.txt$"));
    QList<HeldBackRecord> out;
    const QDir dir(folder);
    for (const QString &n : dir.entryList({QStringLiteral("HeldBack-*-*.txt")}, QDir::Files | QDir::NoSymLinks, QDir::Name)) {
        const QRegularExpressionMatch m = name.match(n);
        QFile f(dir.filePath(n));
        if (!m.hasMatch() || !f.open(QIODevice::ReadOnly)) continue;
        QSet<QString> filed;
        // The companion list has the same name with .filed for .txt; each line holds a user ID and
        // a raw clock, the pair that r.key() is compared with below.
        QFile list(dir.filePath(n.chopped(4) + QStringLiteral(".filed")));
        if (!QFileInfo(list.fileName()).isSymLink() && list.open(QIODevice::ReadOnly))
            while (!list.atEnd()) {
                const QStringList k = QString::fromUtf8(list.readLine(1024)).trimmed().split(QLatin1Char('\t'));
                if (k.size() == 2) filed.insert(HeldBackRecord::heldBackKey(k[0], k[1].toUInt()));
            }
        const QDateTime heldAt = QDateTime::fromString(m.captured(2), QStringLiteral("yyyyMMdd-HHmmss"));
        while (!f.atEnd()) {
            const QString line = QString::fromUtf8(f.readLine(1 << 16)).trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
            const QStringList cols = line.split(QLatin1Char('\t'));
            bool ok = false;
            HeldBackRecord r;
            r.raw = cols.value(2).toUInt(&ok);
            // value(2) above tolerates a short line; this test must come before the plain indexing
            // of columns 3 and 4.
            if (cols.size() < 5 || !ok || cols[0].isEmpty()) continue;
            r.addr = m.captured(1).toInt();
            r.userId = cols[0];
            r.time = QDateTime::fromString(cols[3], kTimeFormat);
            r.reason = cols[4];
            // The file has no kind column, so it is deduced. kClockReason must therefore equal the
            // text RecordFiler::line() gives, character for character, or records from a fast
            // clock would lose their Clock kind and could not be shifted.
            r.kind = r.reason == kClockReason ? HeldBackRecord::Kind::Clock : r.time.isValid() ? HeldBackRecord::Kind::User : HeldBackRecord::Kind::Time;
            r.card = cols.value(5) == QLatin1String("-") ? QString() : cols.value(5);
            r.heldAt = heldAt;
            r.filed = filed.contains(r.key());
            if (r.filed) r.filedBy = QStringLiteral("upgrade (%1)").arg(n.chopped(4) + QStringLiteral(".filed"));
            out << r;
        }
    }
    return out;
}

// Returns how many rows were new. With ten records in the files and four already in the table the
// answer is 6, and a second run gives 0. Without any records in the files it returns before
// touching the database.
std::optional<qint64> takeInHeldBackFiles(Connection &cn, const QString &folder, Error *err)
{
    const QList<HeldBackRecord> found = heldBackFileRecords(folder);
    if (found.isEmpty()) return 0;
    const auto count = [&]() -> std::optional<qint64> {
        Error e;
        const auto rs = cn.query(QStringLiteral("SELECT COUNT(*) FROM HeldBackReco"));
        if (!rs.report(err)) return std::nullopt;
        return rs->field(0).toLongLong();
    };
    const auto before = count();
    if (!before || !keepHeldBack(cn, found, err)) return std::nullopt;
    const auto after = count();
    if (!after) return std::nullopt;
    return *after - *before;
}

// Only reads. A given shift applies to every record and spares the history; without one, each
// record looks for the clock offset measured around the time it was held back.
std::optional<HeldBackFiling> planHeldBackFiling(Connection &cn, int addr, std::optional<qint64> shift, Error *err)
{
    HeldBackFiling plan;
    std::optional<QList<CollectRecord>> history;
    if (!shift) {
        history = collectionHistory(cn, addr, 0, err);
        if (!history) return std::nullopt;
    }
    const auto held = heldBackRecords(cn, addr, err);
    if (!held) return std::nullopt;
    const QDateTime latest = Clock::now().addDays(1);
    std::optional<qint64> used;
    for (const HeldBackRecord &r : *held) {
        // Only a clock that ran ahead is mended by a shift; never under a card
        // the record does not carry.
        if (r.filed || r.kind != HeldBackRecord::Kind::Clock || r.card.isEmpty() || !r.time.isValid()) continue;
        std::optional<qint64> s = shift;
        if (!s) {
            // The offset measured by the collection that held it back, or
            // by the latest one before it.
            for (const CollectRecord &c : *history) // newest first
                if (c.clockOffset && c.started <= r.heldAt.addSecs(1)) {
                    // The second of tolerance in the test above matters for heldAt values cut to
                    // whole seconds: a collection started at 12:00:00.400 still matches a record
                    // held at 12:00:00.
                    s = c.clockOffset;
                    break;
                }
            // Without a measured offset the record stays held back; no shift is assumed.
            if (!s) continue;
        }
        if (used && *used != *s) continue; // one shift per filing: the rest waits for another
        // A positive offset means the terminal ran ahead. With 172800 seconds, a record stamped
        // 2024-03-17 12:00 becomes 2024-03-15 12:00.
        const QDateTime moment = r.time.addSecs(-*s);
        if (moment > latest || moment.date().year() < 2000 || moment.date().year() > 2099) continue;
        // Set only after the moment has passed its limits, so a record that cannot be mended does
        // not fix the shift for the others.
        used = s;
        // records and moments run in parallel; fileHeldBack() pairs them by index.
        plan.records << r;
        plan.moments << moment;
    }
    // An empty plan also has shift 0, so only the record list tells whether there is something to
    // file.
    plan.shiftS = used.value_or(0);
    return plan;
}

// The sentence spells out the conditions of planHeldBackFiling() and has to follow them when they
// change.
QString nothingToFileText(int addr, bool shiftGiven)
{
    return QStringLiteral("機器 %1 沒有可歸檔的保留記錄：須是因時間被保留、有卡號、尚未歸檔，且平移後不晚於電腦的時鐘一天以上%2")
        .arg(addr)
        .arg(shiftGiven ? QString() : QStringLiteral("（采集記錄中也要有量到的時鐘差，或以 --shift 指定）"));
}

// The audit text shows the change made to the times, hence the reversed sign: shiftS 172800 is
// written as shift=-172800.
std::optional<FiledOutcome> fileHeldBack(Connection &cn, int addr, const HeldBackFiling &plan, Error *err)
{
    const QString given = QStringLiteral("file addr=%1 shift=%2%3 records=%4")
                              .arg(addr)
                              .arg(plan.shiftS > 0 ? QStringLiteral("-") : QStringLiteral("+"))
                              .arg(qAbs(plan.shiftS))
                              .arg(plan.records.size());
    Transaction tx(cn);
    // Rolls back before it writes the audit entry; the other way round, the rollback would take
    // the entry with it.
    const auto failed = [&](const Error &e) -> std::optional<FiledOutcome> {
        if (err) *err = e;
        tx.rollback(); // the entry tells of a change that did not happen
        tellUnaudited(audit(cn, QStringLiteral("held-back"), given, QStringLiteral("failed: ") + oneLine(e.text)));
        return std::nullopt;
    };
    // No collection of the terminal meanwhile, and one filing at a time.
    TerminalLock lock(cn);
    QString why;
    bool held = false;
    // The lock comes before the transaction, so a wait for a running collection does not hold a
    // transaction open.
    if (!lock.acquire(addr, collectLockWaitMs(), {}, &why, &held)) return failed(Error(ErrTerminal, why));
    Error e;
    if (!tx.begin(&e)) return failed(e);
    // Claimed one by one: a record another filing took is left out.
    const QString who = osUserAndHost();
    QByteArray text;
    QList<qsizetype> claimed;
    for (qsizetype i = 0; i < plan.records.size(); ++i) {
        const HeldBackRecord &h = plan.records[i];
        qint64 n = 0;
        // The row must still be unfiled and carry the card the plan saw. If either changed since
        // planning, the update touches no row, n stays 0 and the record is left out of the import.
        if (!cn.exec(QStringLiteral("UPDATE HeldBackReco SET FiledAt = ?, FiledBy = ? WHERE MachAddr = ? AND UserID = ? AND RawClock = ? AND Kind = 'clock' "
                                    "AND FiledAt IS NULL AND FiledBy IS NULL AND CardID = ?"),
                     {cn.momentParam(plan.moments[i]), who, addr, h.userId, qint64(h.raw), h.card}, &e, &n))
            return failed(e);
        if (n == 0) continue;
        // Keeps the index and not the record, because the moment is looked up by it and the audit
        // number is added to the same rows later.
        claimed << i;
        text += recordLine(addr, h.card, plan.moments[i]).toLatin1() + "\r\n";
    }
    FiledOutcome done;
    done.filed = claimed.size();
    // No row was changed, so there is nothing to commit and no audit entry is written.
    if (claimed.isEmpty()) return done; // another filing took them all
    // Through the record import, so that every rule of a stored punch holds.
    const ImportOutcome r = ImportRecoLines(cn, text, QStringLiteral("held-back addr=%1").arg(addr), terminalPattern());
    // The claims above are undone with it: a record is not marked as filed unless its import
    // succeeded.
    if (r.error) return failed(r.error);
    done.added = r.added;
    // The filing and its entry are one: records filed without it would not say by whom.
    const auto written = audit(cn, QStringLiteral("held-back"), given, QStringLiteral("filed=%1 added=%2").arg(done.filed).arg(done.added));
    if (!written.ok()) return failed(written.error());
    // The entry's number exists only after audit() has written it, so the claimed rows need this
    // second update to point to it. Without a positive number FiledLog is left as it was.
    if (const qint64 number = *written; number > 0) {
        for (const qsizetype i : std::as_const(claimed))
            if (!cn.exec(QStringLiteral("UPDATE HeldBackReco SET FiledLog = ? WHERE MachAddr = ? AND UserID = ? AND RawClock = ?"),
                         {number, addr, plan.records[i].userId, qint64(plan.records[i].raw)}, &e))
                return failed(e);
    }
    if (!tx.commit(&e)) return failed(e);
    return done;
}

} // namespace att
