#include "recoimport.h"

#include "common/core/audit.h"
#include "common/core/dbcheck.h"

#include <string_view>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSqlQuery>

namespace att {

namespace {

// Lines a transaction takes: an eighth of the file, from 5,000 to 100,000.
// A batch is written in (card, moment) order; a large one touches each index
// page about once, where small ones rewrote most of the punch indexes at
// every commit (the cost per batch grew with the table). A hundred thousand
// records hold some ten megabytes and keep the write lock a second or two;
// a small file still commits in several steps.
constexpr qint64 kMinBatchLines = 5000, kMaxBatchLines = 100000;
qint64 batchLinesFor(qint64 fileBytes)
{
    return std::clamp<qint64>(fileBytes / 19 / 8, kMinBatchLines, kMaxBatchLines);
}

} // namespace

QString unknownCardsLine(qint64 n)
{
    if (n < 0) return QStringLiteral("無法計算其中有多少筆記錄的卡號不屬於任何員工（讀取 PersInfo 失敗）");
    return n > 0 ? QStringLiteral("其中 %1 筆記錄的卡號不屬於任何員工").arg(n) : QString();
}

namespace {

// A parsed record waiting to be written, with the file line it came from.
struct Pending {
    RecoRecord rec;
    int addr;
    qint64 line;
    QString cardKey; // the card as the database compares it: without letter case
};

// Writes record lines in batches, each batch one transaction. Two ways keep
// the one-row-per-(card, moment) rule:
//  - with a unique index on (cardid, datatime) the database keeps it and
//    a clashing insert does nothing;
//  - without one (a site's own database) the batch first reads the stored
//    moments of its cards (one statement per few hundred cards, read as
//    moments whatever text form they have) inside a transaction that holds
//    the table's write lock, and adds only what is not there yet, so two
//    workstations cannot both add a record.
// A batch is written in (card, moment) order, so imports of overlapping files
// on PostgreSQL take their row locks in one order and never deadlock.
//
// On PostgreSQL with the unique index, a batch's statement is left running
// on the server while the next batch is read (nextBatch()); its answer is
// read and its transaction committed before the next batch writes. When that
// statement fails, its records go again with the next batch's, the way that
// names a failing line.
class Importer {
public:
    explicit Importer(Connection &cn) : m_cn(cn) {}

    bool start(Error *err)
    {
        const auto unique = hasUniquePunchIndex(m_cn);
        if (!unique.report(err)) return false;
        const auto otherForms = hasOtherMomentForms(m_cn);
        if (!otherForms.report(err)) return false;
        m_lockTable = !*unique;
        m_otherForms = *otherForms;
        m_lookupFirst = !*unique || *otherForms;
        const QString cmp = *otherForms ? momentEquals(m_cn, QStringLiteral("datatime")) : QStringLiteral("datatime = ?");
        const QString insert = QStringLiteral("INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING");
        return m_cn.prepare(m_insert, insert, err) && m_cn.prepare(m_lookup, QStringLiteral("SELECT 1 FROM InOutReco WHERE cardid = ? AND %1").arg(cmp), err);
    }

    // A new batch. Its transaction begins at once, unless the previous
    // batch's statement still runs: then when the batch first writes.
    bool begin(Error *err)
    {
        resetBatch();
        return m_inFlight ? true : beginNow(err);
    }

    void add(const RecoRecord &r, int addr, qint64 line) { m_records.push_back({r, addr, line, r.cardid.toCaseFolded()}); }

    // Writes the records not written yet; false with the failing line.
    bool flush(Error *err, qint64 *failedLine) { return flushRecords(err, failedLine, false); }

    // Whether the record is stored, counting the records of this batch.
    Result<bool> isStored(const RecoRecord &r, qint64 *failedLine)
    {
        Error e;
        if (!flush(&e, failedLine)) return Failure{e};
        m_lookup.bindValue(0, r.cardid);
        m_lookup.bindValue(1, m_cn.momentParam(r.moment));
        if (!m_cn.run(m_lookup, &e)) return Failure{e};
        const bool found = m_lookup.next();
        m_lookup.finish();
        return found;
    }

    // Writes and commits the batch, waiting for the server; failedLine gets
    // the line a record failed at, when one did.
    bool commit(Error *err, qint64 *failedLine = nullptr)
    {
        qint64 line = 0;
        if (!flushRecords(err, failedLine ? failedLine : &line, false)) return false;
        return commitWritten(err);
    }

    // Ends the batch and begins the next: the batch's statement may still be
    // running on the server when this returns.
    bool nextBatch(Error *err, qint64 *failedLine)
    {
        // Sorted and made into COPY rows while the server may still be busy
        // with the previous batch.
        if (!m_lookupFirst && m_cn.engine().traits.bulkOnServer && !m_again) {
            sortFrom(m_written);
            m_ready.from = m_written;
            m_ready.to = m_records.size();
            m_ready.rows = copyRows(m_written, nullptr, &m_ready.sent);
        }
        if (!flushRecords(err, failedLine, !m_lookupFirst)) return false;
        if (!m_sent) return commitWritten(err) && begin(err);
        m_inFlight = InFlight{std::move(m_tx), std::move(m_records), m_batchAdded, std::move(m_batchCards), std::move(*m_sent), m_lastLine};
        m_sent.reset();
        return begin(err);
    }

    // After a failure at a line: keep the batch's records before that line.
    bool salvage(qint64 line, Error *err)
    {
        settle();
        QVector<Pending> keep;
        for (const Pending &p : std::as_const(m_records))
            if (p.line < line) keep.push_back(p);
        if (!restart(err)) return false;
        m_records = keep;
        return commit(err);
    }

    qint64 added() const { return m_added; }
    qint64 fallbacks() const { return m_fallbacks; }
    void lineRead(qint64 line) { m_lastLine = line; } // so that a batch knows where it ends
    // Every line up to this one is committed (stored, or stored before):
    // a batch rolled back or still on its way does not count.
    qint64 doneThrough() const { return m_doneThrough; }

private:
    void resetBatch()
    {
        m_records.clear();
        m_written = 0;
        m_batchAdded = 0;
        m_batchCards.clear();
        m_seen.clear();
        m_seenCards.clear();
        m_begun = false;
        m_ready = {};
    }

    bool beginNow(Error *err)
    {
        m_tx = std::make_unique<Transaction>(m_cn);
        if (!m_tx->begin(err)) return false;
        m_begun = true;
        // Windows that show today's punches hear of these when they are committed.
        return (!m_lockTable || m_cn.engine().lockTable(m_cn, QStringLiteral("InOutReco"), QStringLiteral("SHARE ROW EXCLUSIVE"), err)) &&
               m_cn.engine().notifyPunchesStored(m_cn, err);
    }

    // The previous batch's statement answered and its transaction committed
    // (or, when either failed, its records put back before this batch's),
    // then this batch's transaction begun.
    bool ensureBegun(Error *err)
    {
        settle();
        return m_begun || beginNow(err);
    }

    bool flushRecords(Error *err, qint64 *failedLine, bool mayLeaveRunning)
    {
        for (int attempt = 0;; ++attempt) {
            if (!ensureBegun(err)) {
                if (m_written < m_records.size()) *failedLine = m_records[m_written].line;
                return false;
            }
            if (writeFrom(m_written, err, failedLine, mayLeaveRunning && !m_again)) {
                m_again = false;
                return true;
            }
            if (!m_cn.engine().traits.conflictsRetried || !err->isRetryable() || attempt >= 5) return false;
            // Another workstation's transaction won: run this one again.
            const auto records = m_records;
            if (!restart(err)) return false;
            m_records = records;
        }
    }

    bool commitWritten(Error *err)
    {
        if (m_begun && !m_tx->commit(err)) return false;
        m_doneThrough = std::max(m_doneThrough, m_lastLine);
        m_added += m_batchAdded;
        for (auto it = m_batchCards.constBegin(); it != m_batchCards.constEnd(); ++it)
            m_addedCards[it.key()] += it.value();
        m_records.clear();
        m_written = 0;
        m_batchAdded = 0;
        m_batchCards.clear();
        m_begun = false;
        return true;
    }

    bool restart(Error *err)
    {
        settle();
        if (m_tx) m_tx->rollback();
        resetBatch();
        return beginNow(err);
    }

    // Reads the answer of the batch statement left running and commits its
    // transaction. A failure of either rolls it back and puts its records
    // before this batch's, to be written again without leaving a statement
    // running: the bulk statement first, then row by row to find the line.
    void settle()
    {
        if (!m_inFlight) return;
        InFlight f = std::move(*m_inFlight);
        m_inFlight.reset();
        Error e;
        auto answer = m_cn.awaitSent();
        const ResultSet added = answer ? std::move(*answer) : ResultSet();
        if (!answer) e = answer.error();
        if (!e) (void)m_cn.exec(QStringLiteral("TRUNCATE reco_stage"), {}, &e);
        if (!e) (void)f.tx->releaseSavepoint(QStringLiteral("reco_batch"), &e);
        if (!e) (void)f.tx->commit(&e);
        if (!e) {
            m_doneThrough = std::max(m_doneThrough, f.lastLine);
            m_added += f.added;
            for (auto it = f.cards.constBegin(); it != f.cards.constEnd(); ++it)
                m_addedCards[it.key()] += it.value();
            countAdded(added, f.sent, &m_added, &m_addedCards);
            return;
        }
        f.tx->rollback();
        f.records.append(std::move(m_records));
        m_records = std::move(f.records);
        m_written = 0;
        m_again = true;
        m_ready = {};
    }

    // What a bulk statement sent: its rows and how many of each card.
    struct Sent {
        qsizetype rows = 0;
        QHash<QString, qint64> cards;
    };

    // The statement's answer: the number added (card NULL) and, only when
    // some rows were not added, the number added per card.
    static void countAdded(const ResultSet &answer, const Sent &sent, qint64 *added, QHash<QString, qint64> *cards)
    {
        qint64 total = 0;
        for (const auto &r : answer.rows())
            if (r[0].isNull()) total = r[1].toLongLong();
        *added += total;
        if (total == sent.rows) {
            for (auto it = sent.cards.constBegin(); it != sent.cards.constEnd(); ++it)
                (*cards)[it.key()] += it.value();
            return;
        }
        for (const auto &r : answer.rows())
            if (!r[0].isNull()) (*cards)[r[0].toString()] += r[1].toLongLong();
    }

    static QString seenKey(const QString &cardKey, const QDateTime &moment) { return cardKey + QLatin1Char('|') + QString::number(moment.toSecsSinceEpoch()); }

    // Reads the stored moments of the cards of records [from, end) that this
    // transaction has not read yet.
    bool loadSeen(qsizetype from, Error *err, qint64 *failedLine)
    {
        QVariantList cards;
        for (qsizetype i = from; i < m_records.size(); ++i) {
            const Pending &p = m_records[i];
            if (m_seenCards.contains(p.cardKey)) continue;
            m_seenCards.insert(p.cardKey);
            cards << p.rec.cardid;
        }
        constexpr qsizetype kChunk = 500;
        for (qsizetype at = 0; at < cards.size(); at += kChunk) {
            const QVariantList chunk = cards.mid(at, kChunk);
            // Moments as the one form they name, however the site wrote them.
            const auto rs = m_cn.query(
                QStringLiteral("SELECT cardid, %1 FROM InOutReco WHERE cardid IN (%2)")
                    .arg(m_otherForms ? canonicalMomentSql(m_cn, QStringLiteral("datatime")) : QStringLiteral("datatime"), placeholders(chunk.size())),
                chunk);
            if (!rs) {
                *err = rs.error();
                *failedLine = m_records[from].line;
                return false;
            }
            for (const auto &r : rs->rows()) {
                const QDateTime m = momentFromVariant(r[1]);
                if (m.isValid()) m_seen.insert(seenKey(r[0].toString().toCaseFolded(), m));
            }
        }
        return true;
    }

    // "yyyy-MM-dd HH:mm:ss" of a moment, added to a COPY row.
    static void appendMoment(QByteArray &row, const QDateTime &m)
    {
        const QDate d = m.date();
        const QTime t = m.time();
        const auto two = [&row](int v) {
            row += char('0' + v / 10 % 10);
            row += char('0' + v % 10);
        };
        two(d.year() / 100);
        two(d.year());
        row += '-';
        two(d.month());
        row += '-';
        two(d.day());
        row += ' ';
        two(t.hour());
        row += ':';
        two(t.minute());
        row += ':';
        two(t.second());
    }

    // COPY rows of the records [from, end), numbered in their order; without
    // the unique index (keys given) only those not stored yet, the first read
    // of each punch, their keys added to keys.
    QByteArray copyRows(qsizetype from, QSet<QString> *keys, Sent *sent) const
    {
        QByteArray rows;
        rows.reserve((m_records.size() - from) * 40);
        qsizetype n = 0;
        const QString *run = nullptr; // the records come card by card
        qint64 inRun = 0;
        for (qsizetype i = from; i < m_records.size(); ++i) {
            const Pending &p = m_records[i];
            if (m_lookupFirst) {
                const QString key = seenKey(p.cardKey, p.rec.moment);
                if (m_seen.contains(key) || keys->contains(key)) continue; // the line read first stays
                keys->insert(key);
            }
            rows += QByteArray::number(p.addr);
            rows += '\t';
            Connection::appendCopyField(rows, p.rec.cardid);
            rows += '\t';
            appendMoment(rows, p.rec.moment);
            rows += '\t';
            rows += QByteArray::number(++n);
            rows += '\n';
            if (run && *run != p.rec.cardid) {
                sent->cards[*run] += inRun;
                inRun = 0;
            }
            run = &p.rec.cardid;
            ++inRun;
        }
        if (run) sent->cards[*run] += inRun;
        sent->rows = n;
        return rows;
    }

    enum class Bulk { Written, Sent, Failed };

    // PostgreSQL: the records [from, end) in one COPY and one statement, in
    // their order; Failed (nothing written) when it fails, and the caller goes
    // row by row. Sent when the statement was left running (mayLeaveRunning).
    Bulk writeInBulk(qsizetype from, bool mayLeaveRunning)
    {
        // The rows go to the server through COPY into a temporary table (the
        // engine's own bulk path), then one statement adds them in their
        // order; the day is the moment's own.
        QSet<QString> keys; // without the unique index: the records of this statement
        Sent sent;
        QByteArray rows;
        if (m_ready.from == from && m_ready.to == m_records.size()) {
            rows = std::move(m_ready.rows);
            sent = std::move(m_ready.sent);
        } else {
            rows = copyRows(from, &keys, &sent);
        }
        m_ready = {};
        if (sent.rows > 0) {
            Error e;
            if (!m_tx->savepoint(QStringLiteral("reco_batch"), &e)) {
                ++m_fallbacks;
                return Bulk::Failed;
            }
            // The staging table lives as long as the session (a rolled-back
            // savepoint takes it along: made again then); emptied after use.
            // Counted per card by the server only when some were not added
            // (otherwise the cards sent are the cards added); grouped by the
            // card's exact text, as the rows were sent.
            const QString insert = QStringLiteral("WITH added AS (INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime) "
                                                  "SELECT a, c, CAST(t AS date), t FROM reco_stage ORDER BY i "
                                                  "ON CONFLICT DO NOTHING RETURNING cardid), total AS (SELECT count(*) AS n FROM added) "
                                                  "SELECT NULL, n FROM total UNION ALL "
                                                  "SELECT CAST(cardid AS text) COLLATE \"C\", count(*) FROM added WHERE (SELECT n FROM total) < %1 GROUP BY 1")
                                       .arg(sent.rows);
            const bool staged = m_cn.exec(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS reco_stage (a int, c text, t timestamp, i bigint)"), {}, &e) &&
                                m_cn.copyIn(QStringLiteral("COPY reco_stage (a, c, t, i) FROM STDIN"), rows, &e);
            if (staged && mayLeaveRunning && m_cn.sendQuery(insert, &e)) {
                m_written = m_records.size();
                m_sent = std::move(sent);
                return Bulk::Sent;
            }
            ResultSet added;
            if (staged && !e) {
                auto answer = m_cn.query(insert);
                if (answer)
                    added = std::move(*answer);
                else
                    e = answer.error();
            }
            if (!e) (void)m_cn.exec(QStringLiteral("TRUNCATE reco_stage"), {}, &e);
            if (!e) (void)m_tx->releaseSavepoint(QStringLiteral("reco_batch"), &e);
            if (e) {
                ++m_fallbacks;
                // A savepoint that cannot be rolled back to leaves the
                // transaction failed: the row-by-row path then says so.
                Error rollback;
                (void)m_tx->rollbackToSavepoint(QStringLiteral("reco_batch"), &rollback);
                return Bulk::Failed;
            }
            countAdded(added, sent, &m_batchAdded, &m_batchCards);
            for (const QString &k : std::as_const(keys))
                m_seen.insert(k);
        }
        m_written = m_records.size();
        return Bulk::Written;
    }

    // Puts the records [from, end) in (card, moment) order, keeping the file's
    // order among equals. Sorted as keys, then moved once: a record is large.
    void sortFrom(qsizetype from)
    {
        struct Key {
            std::u16string_view card;
            qint64 moment;
            qsizetype at;
        };
        std::vector<Key> keys;
        keys.reserve(size_t(m_records.size() - from));
        for (qsizetype i = from; i < m_records.size(); ++i) {
            const QString &c = m_records[i].cardKey;
            keys.push_back(
                {std::u16string_view(reinterpret_cast<const char16_t *>(c.utf16()), size_t(c.size())), m_records[i].rec.moment.toMSecsSinceEpoch(), i});
        }
        // By code unit, as QString::compare orders them.
        std::sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
            const int c = a.card.compare(b.card);
            return c != 0 ? c < 0 : a.moment != b.moment ? a.moment < b.moment : a.at < b.at;
        });
        QVector<Pending> sorted;
        sorted.reserve(m_records.size());
        for (qsizetype i = 0; i < from; ++i)
            sorted.push_back(std::move(m_records[i]));
        for (const Key &k : keys)
            sorted.push_back(std::move(m_records[k.at]));
        m_records = std::move(sorted);
    }

    bool writeFrom(qsizetype from, Error *err, qint64 *failedLine, bool mayLeaveRunning)
    {
        if (from >= m_records.size()) return true;
        if (m_ready.from != from || m_ready.to != m_records.size()) sortFrom(from);
        if (m_lookupFirst && !loadSeen(from, err, failedLine)) return false;
        // A failing statement names no line: then row by row, to find it.
        if (m_cn.engine().traits.bulkOnServer && writeInBulk(from, mayLeaveRunning) != Bulk::Failed) return true;
        for (qsizetype i = from; i < m_records.size(); ++i) {
            const Pending &p = m_records[i];
            QString key;
            if (m_lookupFirst) {
                key = seenKey(p.cardKey, p.rec.moment);
                if (m_seen.contains(key)) {
                    m_written = i + 1;
                    continue;
                }
            }
            m_insert.bindValue(0, p.addr);
            m_insert.bindValue(1, p.rec.cardid);
            m_insert.bindValue(2, p.rec.datadate);
            m_insert.bindValue(3, m_cn.momentParam(p.rec.moment));
            if (!m_cn.run(m_insert, err)) {
                *failedLine = p.line;
                return false;
            }
            if (m_insert.numRowsAffected() > 0) {
                ++m_batchAdded;
                m_batchCards[p.rec.cardid] += 1;
            }
            if (m_lookupFirst) m_seen.insert(key);
            m_written = i + 1;
        }
        return true;
    }

    // A batch whose statement the server runs while the next one is read.
    struct InFlight {
        std::unique_ptr<Transaction> tx;
        QVector<Pending> records;
        qint64 added = 0; // written before the statement, in the same transaction
        QHash<QString, qint64> cards;
        Sent sent;
        qint64 lastLine = 0; // the batch's last line read
    };

    Connection &m_cn;
    QSqlQuery m_insert, m_lookup;
    std::unique_ptr<Transaction> m_tx;
    bool m_lockTable = false, m_lookupFirst = false, m_otherForms = false;
    bool m_begun = false;               // m_tx is this batch's, begun
    std::optional<Sent> m_sent;         // this batch's statement is running
    bool m_again = false;               // records put back: none left running
    std::optional<InFlight> m_inFlight; // the previous batch, still running
    struct Ready {
        qsizetype from = -1, to = -1; // records [from, to) sorted, their COPY rows made
        QByteArray rows;
        Sent sent;
    } m_ready;
    QVector<Pending> m_records; // this transaction's, those before m_written written
    QSet<QString> m_seen;       // without the unique index: (card, moment) stored
    QSet<QString> m_seenCards;  // cards whose stored moments are in m_seen
    qsizetype m_written = 0;
    qint64 m_batchAdded = 0, m_fallbacks = 0;
    QHash<QString, qint64> m_batchCards, m_addedCards; // records added per card

public:
    // Of the records added, those whose card belongs to no employee; the
    // failure when PersInfo cannot be read.
    Result<qint64> addedWithUnknownCards()
    {
        const QStringList cards = m_addedCards.keys();
        QSet<QString> known;
        for (qsizetype at = 0; at < cards.size(); at += 500) {
            const QStringList chunk = cards.mid(at, 500);
            QVariantList params;
            for (const QString &c : chunk)
                params << c;
            const auto rs = m_cn.query(QStringLiteral("SELECT CardID FROM PersInfo WHERE CardID IN (%1)").arg(placeholders(params.size())), params);
            if (!rs) return Failure{rs.error()};
            for (const auto &r : rs->rows())
                known.insert(r[0].toString().toCaseFolded());
        }
        qint64 n = 0;
        for (auto it = m_addedCards.constBegin(); it != m_addedCards.constEnd(); ++it)
            if (!known.contains(it.key().toCaseFolded())) n += it.value();
        return n;
    }

private:
    qint64 m_added = 0;
    qint64 m_lastLine = 0, m_doneThrough = 0;
};

// Reads a record file line by line. A line ends at LF, CR LF or a lone CR;
// only the start of a line is kept, and a line longer than any record line
// can be stops the reading, so memory and time stay bounded whatever the
// file holds. A UTF-8 byte order mark at the start is skipped.
class LineReader {
public:
    enum Result { Line, End, TooLong };
    static constexpr qsizetype kMaxLine = 64 * 1024;

    explicit LineReader(QIODevice &f) : m_f(f) {}

    // The next line without its end.
    Result next(QByteArray *line)
    {
        line->clear();
        bool any = false;
        qsizetype length = 0;
        for (;;) {
            if (m_pos >= m_buf.size() && !fill()) return any ? Line : End;
            qsizetype i = m_pos;
            while (i < m_buf.size() && m_buf[i] != '\n' && m_buf[i] != '\r')
                ++i;
            const qsizetype room = kKeep - line->size();
            if (room > 0) line->append(m_buf.constData() + m_pos, std::min(i - m_pos, room));
            length += i - m_pos;
            if (length > kMaxLine) return TooLong;
            any = any || i > m_pos;
            if (i < m_buf.size()) {
                const char end = m_buf[i];
                m_pos = i + 1;
                if (end == '\r' && (m_pos < m_buf.size() || fill()) && m_buf[m_pos] == '\n') ++m_pos;
                return Line;
            }
            m_pos = i;
        }
    }
    bool failed() const
    {
        const auto *file = qobject_cast<const QFileDevice *>(&m_f);
        return file && file->error() != QFileDevice::NoError;
    }

private:
    static constexpr qsizetype kKeep = 256;
    bool fill()
    {
        const QByteArray chunk = m_f.read(64 * 1024);
        if (chunk.isEmpty()) return false;
        m_buf = m_buf.mid(m_pos) + chunk;
        m_pos = 0;
        if (m_start) {
            if (m_buf.size() < 3 && fill()) return true; // a mark split across reads
            m_start = false;
            if (m_buf.startsWith("\xEF\xBB\xBF")) m_pos = 3;
        }
        return true;
    }
    QIODevice &m_f;
    QByteArray m_buf;
    qsizetype m_pos = 0;
    bool m_start = true;
};

} // namespace

namespace {
ImportOutcome importFile(Connection &cn, const QString &path, const QString &pattern, const std::function<void()> &progress);
ImportOutcome importLines(Connection &cn, QIODevice &in, qint64 size, const QString &shownPath, const QString &pattern, const std::function<void()> &progress);
} // namespace

ImportOutcome ImportRecoLines(Connection &cn, const QByteArray &lines, const QString &what, const QString &pattern)
{
    QBuffer in;
    in.setData(lines);
    in.open(QIODevice::ReadOnly);
    return importLines(cn, in, lines.size(), what, pattern, {});
}

ImportOutcome ImportRecoFile(Connection &cn, const QString &path, const QString &pattern, const std::function<void()> &progress)
{
    const ImportOutcome out = importFile(cn, path, pattern, progress);
    tellUnaudited(audit(cn, QStringLiteral("import"), oneLine(path),
                        out.error ? QStringLiteral("failed: lines=%1 added=%2 %3").arg(out.linesRead).arg(out.added).arg(out.error.text)
                                  : QStringLiteral("ok lines=%1 added=%2").arg(out.linesRead).arg(out.added)));
    return out;
}

namespace {
ImportOutcome importFile(Connection &cn, const QString &path, const QString &pattern, const std::function<void()> &progress)
{
    ImportOutcome out;
    const QString shownPath = oneLine(path);
    // A device or a pipe may never end or never open: only plain files.
    const QFileInfo fi(path);
    if (fi.exists() && !fi.isFile()) {
        out.error = Error(ErrFile, QStringLiteral("無法匯入 %1：不是一般檔案（資料夾、裝置或管道）").arg(shownPath));
        return out;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        out.error = Error(ErrFile, QStringLiteral("無法開啟檔案 %1：%2").arg(shownPath, f.errorString()));
        return out;
    }
    return importLines(cn, f, fi.size(), shownPath, pattern, progress);
}

// The lines of in, shownPath naming them in messages.
ImportOutcome importLines(Connection &cn, QIODevice &f, qint64 size, const QString &shownPath, const QString &pattern, const std::function<void()> &progress)
{
    ImportOutcome out;
    Importer imp(cn);
    Error e;
    if (!imp.start(&e) || !imp.begin(&e)) {
        // The driver's words and code stay with it: a common cause is told as such.
        out.error = e;
        out.error.text = QStringLiteral("檔案 %1：%2").arg(shownPath, e.text);
        return out;
    }
    const auto report = [&](qint64 line, const Error &cause) {
        out.added = imp.added();
        out.failedLine = line;
        out.linesRead = line - 1;
        out.error = Error(cause.number, QStringLiteral("檔案 %1 第 %2 行：%3").arg(shownPath).arg(line).arg(oneLine(cause.text)));
        out.error.state = cause.state;
    };
    // A database failure at a line: keep the records before it.
    const auto failAt = [&](qint64 line, const Error &cause) {
        if (interruptSignal() != 0 || connectionLost(cause) || cn.sessionLost()) {
            // A stop or a lost session is no line's fault: what was committed
            // stays, told once; the batch under way was rolled back.
            const qint64 first = imp.doneThrough() + 1;
            out.added = imp.added();
            out.failedLine = first;
            out.linesRead = first - 1;
            // The stop itself is told by whoever stopped (once), the count by the caller.
            const QString rest = QStringLiteral("第 %1 行起未匯入（之前的 %2 行已儲存），可再匯入一次（已儲存的不會重複）").arg(first).arg(first - 1);
            out.error =
                Error(cause.number, interruptSignal() != 0 ? QStringLiteral("檔案 %1：%2").arg(shownPath, rest)
                                                           : QStringLiteral("檔案 %1：與資料庫的連線中斷（%2）；%3").arg(shownPath, oneLine(cause.text), rest));
            out.error.state = cause.state;
            out.error.driverText = cause.driverText;
            return;
        }
        Error keep;
        const bool kept = imp.salvage(line, &keep);
        report(line, cause);
        if (!kept) out.error.text += QStringLiteral("（並且無法保存此行之前的記錄：%1）").arg(oneLine(keep.text));
    };
    // A line that is no record: the lines before it are stored first.
    const auto stopAt = [&](qint64 line, const Error &cause) {
        Error dbErr;
        qint64 dbLine = 0;
        if (!imp.flush(&dbErr, &dbLine)) return failAt(dbLine ? dbLine : line, dbErr);
        if (!imp.commit(&dbErr)) return failAt(line, dbErr);
        report(line, cause);
    };

    qint64 lineNo = 0, inBatch = 0;
    const qint64 batchLines = batchLinesFor(size);
    QByteArray raw;
    RecoRecord rec;
    QString why;
    LineReader reader(f);
    for (;;) {
        const LineReader::Result got = reader.next(&raw);
        if (got == LineReader::End) break;
        ++lineNo;
        imp.lineRead(lineNo - 1); // the line before this one is the last whole one read
        if (got == LineReader::TooLong) {
            stopAt(lineNo, Error(ErrBadLine, QStringLiteral("一行超過 %1 個字元，不是記錄檔").arg(LineReader::kMaxLine)));
            return out;
        }
        // Record files carry no Unicode: every byte is one character.
        const QString line = QString::fromLatin1(raw);
        if (!ParseRecoLine(line, pattern, &rec, &why)) {
            stopAt(lineNo, Error(ErrBadLine, why));
            return out;
        }
        const int addr = recoAddress(rec.addr);
        if (addr < 0) {
            // An address is read only for a record that is not stored yet.
            qint64 dbLine = 0;
            const auto stored = imp.isStored(rec, &dbLine);
            if (!stored.report(&e)) {
                failAt(dbLine ? dbLine : lineNo, e);
                return out;
            }
            if (!*stored) {
                stopAt(lineNo, Error(ErrBadLine, QStringLiteral("機器地址「%1」不是十六進位數字").arg(rec.addr)));
                return out;
            }
        } else {
            imp.add(rec, addr, lineNo);
        }
        ++out.linesRead;
        if (progress) progress();
        if (++inBatch >= batchLines) {
            qint64 dbLine = 0;
            imp.lineRead(lineNo);
            if (!imp.nextBatch(&e, &dbLine)) {
                failAt(dbLine ? dbLine : lineNo + 1, e);
                return out;
            }
            inBatch = 0;
        }
    }
    imp.lineRead(lineNo);
    if (reader.failed()) {
        stopAt(lineNo + 1, Error(ErrFile, f.errorString()));
        return out;
    }
    qint64 dbLine = 0;
    if (!imp.commit(&e, &dbLine)) {
        failAt(dbLine ? dbLine : lineNo + 1, e);
        return out;
    }
    out.added = imp.added();
    out.rowByRowFallbacks = imp.fallbacks();
    // The records stand; a count that cannot be made is said to be unknown.
    const auto unknown = imp.addedWithUnknownCards();
    out.unknownCards = unknown.ok() ? *unknown : -1;
    return out;
}

} // namespace

} // namespace att
