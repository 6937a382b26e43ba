/*
 * Reads fixed-width punch lines from a file and inserts them into InOutReco, passing over
 * duplicates. The import function pulls lines from a buffered reader, parses each into a record
 * and hands it to a batch writer, which holds an open transaction and a memory copy of that
 * batch's records. The copy lets the batch be written again after PostgreSQL has dropped the
 * transaction. The writer is started once, then begun before each batch, and its total of added
 * rows grows only on commit. The first failure ends the import.
 */
#include "recoimport.h"

#include <QFile>
#include <QSqlQuery>

namespace att {

namespace {

constexpr int kBatchLines = 5000;

// Gives 0 to 99, or -1 unless both are ASCII digits; pos + 1 must lie inside the string.
int twoDigits(const QString &s, int pos)
{
    const char16_t a = s[pos].unicode(), b = s[pos + 1].unicode();
    if (a < u'0' || a > u'9' || b < u'0' || b > u'9') return -1;
    return (a - u'0') * 10 + (b - u'0');
}

bool isRetryable(const Error &e)
{
    // Deadlock or serialisation failure between two workstations' imports.
    return e.text.contains(QLatin1String("deadlock"), Qt::CaseInsensitive) || e.number == 40001;
}

} // namespace

int recoAddress(const QString &addr)
{
    if (addr.size() != 2) return -1;
    bool ok = false;
    const int v = addr.toInt(&ok, 16);
    // toInt alone would also take a sign or a leading space, so both characters are checked: "1F"
    // gives 31, "+5" and "G1" give -1.
    if (!ok || !addr[0].isLetterOrNumber() || !addr[1].isLetterOrNumber()) return -1;
    return v;
}

// The pattern is only checked, as both accepted ones share one layout. "0F1234562403150830" gives
// address 0F, card 123456 and 2024-03-15 08:30. out is written only once every check has passed.
bool ParseRecoLine(const QString &lineIn, const QString &pattern, RecoRecord *out, QString *why)
{
    if (pattern != terminalPattern() && pattern != textFilePattern()) {
        *why = QStringLiteral("不支援的日期格式 %1").arg(pattern);
        return false;
    }
    const QString line = lineIn.left(18);
    if (line.isEmpty()) {
        *why = QStringLiteral("空行，沒有記錄");
        return false;
    }
    if (line.size() < 18) {
        *why = QStringLiteral("記錄只有 %1 個字元，應有 18 個").arg(line.size());
        return false;
    }
    const int yy = twoDigits(line, 8), mm = twoDigits(line, 10), dd = twoDigits(line, 12), hh = twoDigits(line, 14),
              mi = twoDigits(line, 16);
    if (yy < 0 || mm < 0 || dd < 0 || hh < 0 || mi < 0) {
        *why = QStringLiteral("日期時間「%1」不是數字").arg(line.mid(8, 10));
        return false;
    }
    if (mm < 1 || mm > 12) {
        *why = QStringLiteral("月份 %1 不正確").arg(line.mid(10, 2));
        return false;
    }
    // QDate knows month lengths and leap years: 240229 passes, 230229 does not. The month is
    // already known to be good, so the day is to blame.
    const QDate day(2000 + yy, mm, dd);
    if (!day.isValid()) {
        *why = QStringLiteral("日 %1 不正確（%2 年 %3 月）").arg(line.mid(12, 2)).arg(2000 + yy).arg(mm);
        return false;
    }
    if (hh > 23 || mi > 59) {
        *why = QStringLiteral("時間 %1:%2 不正確").arg(line.mid(14, 2), line.mid(16, 2));
        return false;
    }
    out->addr = line.left(2);
    out->cardid = line.mid(2, 6);
    out->datadate = QStringLiteral("20") + line.mid(8, 2) + QLatin1Char('-') + line.mid(10, 2) + QLatin1Char('-') + line.mid(12, 2);
    out->moment = QDateTime(day, QTime(hh, mi));
    return true;
}

namespace {

// One batch of lines inside one transaction.
class Importer {
public:
    explicit Importer(Connection &cn) : m_cn(cn) {}

    bool start(Error *err)
    {
        if (!m_cn.prepare(m_insert, QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) "
                                                   "VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING"),
                          err))
            return false;
        return m_cn.prepare(m_lookup, QStringLiteral("SELECT 1 FROM InOutReco WHERE cardid = ? AND datatime = ?"), err);
    }

    bool begin(Error *err)
    {
        m_tx = std::make_unique<Transaction>(m_cn);
        m_batch.clear();
        m_batchAdded = 0;
        return m_tx->begin(err);
    }

    // Stores one record; false with err on a database failure.
    bool store(const RecoRecord &r, int addr, Error *err)
    {
        m_insert.bindValue(0, addr);
        m_insert.bindValue(1, r.cardid);
        m_insert.bindValue(2, r.datadate);
        m_insert.bindValue(3, m_cn.momentParam(r.moment));
        if (!m_cn.run(m_insert, err)) return false;
        // A duplicate succeeds but affects no rows, so it is not counted. It still joins the
        // batch, because a replay has to offer every record again.
        if (m_insert.numRowsAffected() > 0) ++m_batchAdded;
        m_batch.push_back({r, addr});
        return true;
    }

    // Searches by card and moment alone, since it serves records whose address cannot be read.
    // nullopt means the query failed, not that the record is absent.
    std::optional<bool> isStored(const RecoRecord &r, Error *err)
    {
        m_lookup.bindValue(0, r.cardid);
        m_lookup.bindValue(1, m_cn.momentParam(r.moment));
        if (!m_cn.run(m_lookup, err)) return std::nullopt;
        const bool found = m_lookup.next();
        m_lookup.finish();
        return found;
    }

    bool commit(Error *err)
    {
        if (!m_tx->commit(err)) return false;
        m_added += m_batchAdded;
        m_batch.clear();
        m_batchAdded = 0;
        return true;
    }

    // After a failed statement: keep what came before it and commit.
    bool salvage(Error *err)
    {
        // SQLite undoes only the failed statement, so the batch's earlier rows are still in the
        // open transaction.
        if (m_cn.isSqlite()) return commit(err);
        return replay(err) && commit(err);
    }

    // PostgreSQL aborts the transaction on a failed statement: roll back and
    // store the batch's records again, in a transaction left open. Retried
    // when another workstation's import chose the same rows (deadlock).
    bool replay(Error *err)
    {
        // A copy, because begin clears m_batch and store refills it; each attempt needs the whole
        // list.
        const auto records = m_batch;
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_tx->rollback();
            if (!begin(err)) return false;
            bool ok = true;
            for (const auto &[r, addr] : records)
                if (!store(r, addr, err)) {
                    ok = false;
                    break;
                }
            if (ok) return true;
            if (!isRetryable(*err)) return false;
        }
        return false;
    }

    qint64 added() const { return m_added; }

private:
    Connection &m_cn;
    QSqlQuery m_insert, m_lookup;
    std::unique_ptr<Transaction> m_tx;
    QVector<QPair<RecoRecord, int>> m_batch;
    qint64 m_batchAdded = 0;
    qint64 m_added = 0;
};

// Reads a record file line by line. A line ends at LF, CR LF or a lone CR;
// only the start of a long line is kept, so memory stays bounded whatever
// the file holds.
class LineReader {
public:
    explicit LineReader(QFile &f) : m_f(f) {}

    // The next line without its end; false at the end of the file.
    bool next(QByteArray *line)
    {
        line->clear();
        bool any = false;
        for (;;) {
            // With no more bytes, text already seen is returned as a last line without an end,
            // while a file ending in a line break gives no extra empty line.
            if (m_pos >= m_buf.size() && !fill()) return any;
            qsizetype i = m_pos;
            while (i < m_buf.size() && m_buf[i] != '\n' && m_buf[i] != '\r') ++i;
            const qsizetype room = kKeep - line->size();
            if (room > 0) line->append(m_buf.constData() + m_pos, std::min(i - m_pos, room));
            any = any || i > m_pos;
            if (i < m_buf.size()) {
                const char end = m_buf[i];
                m_pos = i + 1;
                // The LF of a CR LF pair may be the first byte of the next chunk, so the buffer is
                // refilled before looking. Otherwise that LF would come back as an empty line,
                // which the parser refuses.
                if (end == '\r' && (m_pos < m_buf.size() || fill()) && m_buf[m_pos] == '\n') ++m_pos;
                return true;
            }
            m_pos = i;
        }
    }
    bool failed() const { return m_f.error() != QFileDevice::NoError; }

private:
    // Well above the 18 characters the parser reads, so cutting a line here cannot change its
    // record.
    static constexpr qsizetype kKeep = 256;
    bool fill()
    {
        const QByteArray chunk = m_f.read(64 * 1024);
        if (chunk.isEmpty()) return false;
        m_buf = m_buf.mid(m_pos) + chunk;
        m_pos = 0;
        return true;
    }
    QFile &m_f;
    QByteArray m_buf;
    qsizetype m_pos = 0;
};

} // namespace

ImportOutcome ImportRecoFile(Connection &cn, const QString &path, const QString &pattern, const std::function<void()> &progress)
{
    ImportOutcome out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        out.error = Error(ErrFile, QStringLiteral("無法開啟檔案 %1：%2").arg(path, f.errorString()));
        return out;
    }
    Importer imp(cn);
    Error e;
    if (!imp.start(&e) || !imp.begin(&e)) {
        out.error = Error(e.number, QStringLiteral("檔案 %1：%2").arg(path, e.text));
        return out;
    }
    // Bad input leaves the transaction usable, so a plain commit keeps the earlier lines; a
    // database fault goes through salvage. keep is separate so that a failure to save is added to
    // the first cause instead of replacing it.
    const auto fail = [&](qint64 line, const Error &cause, bool databaseFault) {
        Error keep;
        if (databaseFault) imp.salvage(&keep);
        else imp.commit(&keep);
        out.added = imp.added();
        out.failedLine = line;
        out.error = Error(cause.number, QStringLiteral("檔案 %1 第 %2 行：%3").arg(path).arg(line).arg(cause.text));
        if (keep) out.error.text += QStringLiteral("（並且無法保存此行之前的記錄：%1）").arg(keep.text);
    };

    qint64 lineNo = 0, inBatch = 0;
    QByteArray raw;
    RecoRecord rec;
    QString why;
    LineReader reader(f);
    while (reader.next(&raw)) {
        ++lineNo;
        // Record files carry no Unicode: every byte is one character.
        const QString line = QString::fromLatin1(raw);
        if (!ParseRecoLine(line, pattern, &rec, &why)) {
            fail(lineNo, Error(ErrBadLine, why), false);
            return out;
        }
        int addr = recoAddress(rec.addr);
        if (addr < 0) {
            // An address is read only for a record that is not stored yet.
            const auto stored = imp.isStored(rec, &e);
            if (!stored) {
                fail(lineNo, e, true);
                return out;
            }
            // A record already stored passes despite its unreadable address and counts as read,
            // but not as added.
            if (!*stored) {
                fail(lineNo, Error(ErrBadLine, QStringLiteral("機器地址「%1」不是十六進位數字").arg(rec.addr)), false);
                return out;
            }
        } else if (!imp.store(rec, addr, &e)) {
            // On PostgreSQL a deadlock or serialisation failure costs the whole batch, so replay
            // restores the earlier records before this one is tried once more. It is not in
            // m_batch yet, as store appends only on success.
            if (cn.isSqlite() || !isRetryable(e) || !imp.replay(&e) || !imp.store(rec, addr, &e)) {
                fail(lineNo, e, true);
                return out;
            }
        }
        ++out.linesRead;
        if (progress) progress();
        if (++inBatch >= kBatchLines) {
            if (!imp.commit(&e)) {
                fail(lineNo, e, true);
                return out;
            }
            if (!imp.begin(&e)) {
                fail(lineNo, e, true);
                return out;
            }
            inBatch = 0;
        }
    }
    // The reader returns false for a read error as well as for the end of the file; without this
    // test a half-read file would pass as complete.
    if (reader.failed()) {
        fail(lineNo + 1, Error(ErrFile, f.errorString()), false);
        return out;
    }
    if (!imp.commit(&e)) {
        fail(lineNo, e, true);
        return out;
    }
    out.added = imp.added();
    return out;
}

} // namespace att
