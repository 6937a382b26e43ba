/*
 * Reads back the HeldBack files of the Source folder, creates new ones, and files their records
 * once their times are shifted. heldBackRecords() does the parsing for both heldBackKeys() and
 * planHeldBackFiling(). Filing takes two calls: planHeldBackFiling() picks the records and their
 * shifted moments without changing anything, then fileHeldBack() runs that plan through the record
 * import. What was filed is listed in a .filed file beside each .txt file, so the .txt stays as it
 * was written.
 */
#include "heldback.h"

#include "gatewatch/core/recoimport.h"
#include "gatewatch/core/terminal.h"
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

// The time stamp in a name has a fixed width, so name order is time order among the files of one
// address. Links are left out.
QStringList heldBackFiles(const QString &folder, int addr)
{
    const QString pattern = addr < 0 ? QStringLiteral("HeldBack-*-*.txt") : QStringLiteral("HeldBack-%1-*.txt").arg(addr);
    QStringList names = QDir(folder).entryList({pattern}, QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (QString &n : names)
        n = QDir(folder).filePath(n);
    return names;
}

// Swaps the four characters ".txt" for ".filed", so the argument must be a path that ends in .txt.
QString filedListOf(const QString &file)
{
    return file.chopped(4) + QStringLiteral(".filed");
}

QSet<QString> readFiled(const QString &file)
{
    QSet<QString> out;
    QFile f(filedListOf(file));
    if (!f.open(QIODevice::ReadOnly)) return out;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine(1024)).trimmed();
        if (!line.isEmpty()) out.insert(line);
    }
    return out;
}

} // namespace

QList<HeldBackRecord> heldBackRecords(const QString &folder, int addr)
{
    // Stricter than the wildcard that found the files: address, date and time must be digits. The
    // optional last group is the suffix writeHeldBackFile() adds to a name already taken.
    static const QRegularExpression name(QStringLiteral("^HeldBack-(\\d+)-(\\d{8}-\\d{6})(?:-\\d+)?\\.txt$"));
    QList<HeldBackRecord> out;
    for (const QString &file : heldBackFiles(folder, addr)) {
        const QRegularExpressionMatch m = name.match(QFileInfo(file).fileName());
        if (!m.hasMatch()) continue;
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QSet<QString> filed = readFiled(file);
        const QDateTime heldAt = QDateTime::fromString(m.captured(2), QStringLiteral("yyyyMMdd-HHmmss"));
        while (!f.atEnd()) {
            const QString line = QString::fromUtf8(f.readLine(1 << 16)).trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
            const QStringList cols = line.split(QLatin1Char('\t'));
            // The card is the sixth column and may be missing; a line with fewer than five columns
            // is skipped.
            if (cols.size() < 5) continue;
            HeldBackRecord r;
            r.addr = m.captured(1).toInt();
            r.userId = cols[0];
            r.raw = cols[2].toUInt();
            r.time = QDateTime::fromString(cols[3], kTimeFormat);
            r.reason = cols[4];
            r.card = cols.value(5) == QLatin1String("-") ? QString() : cols.value(5);
            r.file = file;
            r.heldAt = heldAt;
            r.filed = filed.contains(r.key());
            out << r;
        }
    }
    return out;
}

// Records already filed are included, so one that is still on the terminal is not taken for new
// after an operator filed it.
QSet<QString> heldBackKeys(const QString &folder, int addr)
{
    QSet<QString> keys;
    for (const HeldBackRecord &r : heldBackRecords(folder, addr))
        keys.insert(r.key());
    return keys;
}

std::optional<QString> writeHeldBackFile(const QString &folder, int addr, const QDateTime &at, const QString &heading, const QStringList &lines, QString *why)
{
    QDir().mkpath(folder);
    const QString base = QStringLiteral("%1/HeldBack-%2-%3").arg(folder).arg(addr).arg(at.toString(QStringLiteral("yyyyMMdd-HHmmss")));
    QFile f;
    for (int n = 0; n < 100; ++n) {
        const QString path = n == 0 ? base + QStringLiteral(".txt") : QStringLiteral("%1-%2.txt").arg(base).arg(n);
        QString openWhy;
        if (createNewFile(f, path, &openWhy)) break;
        // Nothing exists under this name, so the name was not taken and another suffix would not
        // help: the folder itself refuses. Otherwise the loop goes on with -1, -2 and so on up to
        // -99.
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
    // A file written in part is removed, so a later reading cannot take it for the whole list.
    if (f.write(body) != body.size() || !f.flush()) {
        *why = QStringLiteral("無法寫入 %1：%2").arg(f.fileName(), f.errorString());
        f.close();
        QFile::remove(f.fileName());
        return std::nullopt;
    }
    f.close();
    return f.fileName();
}

// With shift given, it applies to all records and the history is not read. Otherwise each record
// looks up its own offset, and one without a measured offset is left out. Records already filed,
// without a card or a valid time, or repeating a key are passed over.
std::optional<HeldBackFiling> planHeldBackFiling(Connection &cn, const QString &folder, int addr, std::optional<qint64> shift, Error *err)
{
    HeldBackFiling plan;
    const auto fail = [&](const QString &text) {
        if (err) *err = Error(ErrUsage, text);
        return std::nullopt;
    };
    std::optional<QList<CollectRecord>> history;
    if (!shift) {
        history = collectionHistory(cn, addr, 0, err);
        if (!history) return std::nullopt;
    }
    const QDateTime latest = Clock::now().addDays(1);
    QSet<QString> seen;
    std::optional<qint64> used;
    for (const HeldBackRecord &r : heldBackRecords(folder, addr)) {
        if (r.filed || r.card.isEmpty() || !r.time.isValid() || seen.contains(r.key())) continue;
        std::optional<qint64> s = shift;
        if (!s) {
            // The offset measured by the collection that held it back, or
            // by the latest one before it.
            for (const CollectRecord &c : *history) // newest first
                if (c.clockOffset && c.started <= r.heldAt.addSecs(1)) {
                    s = c.clockOffset;
                    break;
                }
            if (!s) continue;
        }
        if (used && *used != *s) continue; // one shift per filing: the rest waits for another
        // The offset is terminal minus PC, so it is subtracted: with an offset of 3600, a record
        // of 10:00 is filed as 09:00.
        const QDateTime moment = r.time.addSecs(-*s);
        if (moment > latest || moment.date().year() < 2000 || moment.date().year() > 2099) continue;
        used = s;
        seen.insert(r.key());
        plan.records << r;
        plan.moments << moment;
    }
    if (plan.records.isEmpty())
        return fail(QStringLiteral("機器 %1 沒有可歸檔的保留記錄：須是因時間被保留、有卡號、尚未歸檔，且平移後不晚於電腦的時鐘一天以上%2")
                        .arg(addr)
                        .arg(shift ? QString() : QStringLiteral("（采集記錄中也要有量到的時鐘差，或以 --shift 指定）")));
    plan.shiftS = *used;
    return plan;
}

std::optional<qint64> fileHeldBack(Connection &cn, const QString &folder, int addr, const HeldBackFiling &plan, Error *err)
{
    // Through the record import, so that every rule of a stored punch holds.
    QFile part;
    QString why;
    const QString out = QDir(folder).filePath(QStringLiteral("HeldBackFiling.txt"));
    if (!createPartFile(part, out, &why)) {
        if (err) *err = Error(ErrFile, why);
        return std::nullopt;
    }
    QByteArray text;
    for (qsizetype i = 0; i < plan.records.size(); ++i)
        text += recordLine(addr, plan.records[i].card, plan.moments[i]).toLatin1() + "\r\n";
    const bool written = part.write(text) == text.size() && part.flush();
    part.close();
    // The audit shows the change applied to the times, hence the turned sign: a shiftS of 3600 is
    // written as shift=-3600.
    const QString given = QStringLiteral("file addr=%1 shift=%2%3 records=%4")
                              .arg(addr)
                              .arg(plan.shiftS > 0 ? QStringLiteral("-") : QStringLiteral("+"))
                              .arg(qAbs(plan.shiftS))
                              .arg(plan.records.size());
    if (!written) {
        QFile::remove(part.fileName());
        if (err) *err = Error(ErrFile, QStringLiteral("無法寫入 %1").arg(part.fileName()));
        audit(cn, QStringLiteral("held-back"), given, QStringLiteral("failed: ") + err->text);
        return std::nullopt;
    }
    const ImportOutcome r = ImportRecoFile(cn, part.fileName(), terminalPattern());
    QFile::remove(part.fileName());
    if (r.error) {
        if (err) *err = r.error;
        audit(cn, QStringLiteral("held-back"), given, QStringLiteral("failed: ") + oneLine(r.error.text));
        return std::nullopt;
    }
    // Marked filed per file, so that they are neither filed nor told again.
    QHash<QString, QStringList> byFile;
    for (const HeldBackRecord &h : plan.records)
        byFile[h.file] << h.key();
    // Appended, because one held-back file may be filed in several runs, each with a shift of its
    // own.
    for (auto f = byFile.cbegin(); f != byFile.cend(); ++f) {
        QFile list(filedListOf(f.key()));
        if (QFileInfo(list.fileName()).isSymLink() || !list.open(QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) continue;
        list.write((f.value().join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    }
    audit(cn, QStringLiteral("held-back"), given, QStringLiteral("filed=%1 added=%2").arg(plan.records.size()).arg(r.added));
    return r.added;
}

} // namespace att
