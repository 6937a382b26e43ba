#include "livewatch.h"
#include "watchshared.h"

#include <QScopeGuard>

#include "common/core/recoimport.h"
#include "collect.h"
#include "heldback.h"
#include "netlink.h"

#include "common/core/audit.h"
#include "common/core/clock.h"
#include "common/core/interrupt.h"
#include "common/core/paths.h"
#include "common/core/site.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace att {

namespace {

using namespace watch;

// The storing side: the watch's database session, its lock and its session
// row; stores the events a batch at a time and runs the catch-ups.
class StoringSide {
public:
    StoringSide(DbUrl url, int addr, int port, Shared &shared, const std::atomic<bool> &stop, std::function<void(const QString &)> say)
        : m_url(std::move(url)), m_addr(addr), m_port(port), m_shared(shared), m_stop(stop), m_say(std::move(say))
    {}

    // Opens the database and takes the lock; false, said, when it cannot.
    bool begin()
    {
        Error e;
        m_cn = Connection::open(m_url, &e);
        if (!m_cn) {
            m_say(e.text);
            return false;
        }
        QString why;
        m_lock = std::make_unique<WatchLock>(*m_cn);
        if (!m_lock->acquire(m_addr, &why)) {
            m_say(why);
            return false;
        }
        noteFile();
        if (const auto config = netTerminalConfig(m_addr, &e)) m_keepAliveS = std::max(1, config->keepAliveS);
        limitLockWait();
        const QDateTime now = Clock::now();
        m_row = CollectRecord{now, now, m_addr, m_port, 0, 0, QStringLiteral("機器[%1]即時接收中").arg(m_addr), {}, 0, QStringLiteral("live")};
        m_row.watchState = QStringLiteral("catching-up");
        m_row.stateSince = now;
        m_row.freshUntil = now.addSecs(2 * qint64(m_keepAliveS));
        // The session's row is how others see the watch; without it the
        // punches are stored all the same, and the operator is told.
        Error history;
        if (!recordCollection(*m_cn, m_row, &history)) m_say(QStringLiteral("無法寫入采集記錄：%1").arg(history.text));
        m_sinceAudit.start();
        m_sinceStamp.start();
        readHeldBack();
        return true;
    }

    // The terminal's held-back records, for the terminal's side (read again
    // after each catch-up, which may hold back more).
    void readHeldBack()
    {
        auto index = heldBackIndex(*m_cn, m_addr);
        if (!index.ok()) return; // the next catch-up reads them again
        std::lock_guard lock(m_shared.mutex);
        m_shared.heldBack = std::move(*index);
    }

    // Until a stop or a fatal end.
    void run()
    {
        while (!stopping(m_stop)) {
            QByteArray lines;
            qint64 received = 0;
            bool catchUp = false;
            {
                std::unique_lock lock(m_shared.mutex);
                m_shared.wake.wait_for(lock, std::chrono::milliseconds(200),
                                       [&] { return !m_shared.lines.isEmpty() || m_shared.catchUpWanted || m_shared.fatal; });
                if (m_shared.fatal) break;
                lines.swap(m_shared.lines);
                received = std::exchange(m_shared.received, 0);
                catchUp = m_shared.catchUpWanted && m_shared.terminalUp;
                if (catchUp) {
                    m_shared.catchUpWanted = false;
                    m_shared.catchUpRunning = true;
                }
            }
            m_row.lines += received;
            if (!checkFile()) break;
            keepFiledUnderOldCard();
            if (!lines.isEmpty() && !store(lines)) break;
            if (catchUp && !runCatchUp()) break;
            if (catchUp && m_dbUp) readHeldBack();
            publish();
            if (m_sinceStamp.elapsed() >= qint64(m_keepAliveS) * 1000 && !stamp()) break;
            if (m_sinceAudit.elapsed() > 3600 * 1000) auditNow();
        }
    }

    // Ends the watch once the terminal's side has: what is left is stored,
    // the session row says so. False when the watch had to end.
    bool finish()
    {
        InterruptExempt exempt; // the summary of what was stored is written after a stop too
        bool fatal;
        QString fatalWhy;
        QByteArray lines;
        {
            std::lock_guard lock(m_shared.mutex);
            fatal = m_shared.fatal;
            fatalWhy = m_shared.fatalWhy;
            lines.swap(m_shared.lines);
            m_row.lines += std::exchange(m_shared.received, 0);
        }
        if (!fatal && m_dbUp && !lines.isEmpty()) m_row.added += importBatch(lines).added;
        if (fatal) m_say(fatalWhy);
        if (!m_dbUp) return !fatal && !m_leftDisabled;
        auditNow();
        m_row.ended = Clock::now();
        m_row.outcome = QStringLiteral("機器[%1]即時接收，收到 %2 筆打卡，新增 %3 筆；%4")
                            .arg(m_addr)
                            .arg(m_row.lines)
                            .arg(m_row.added)
                            .arg(fatal ? QStringLiteral("已結束：%1").arg(oneLine(fatalWhy)) : QStringLiteral("已停止"));
        m_row.watchState = QStringLiteral("stopped");
        m_row.stateSince = m_row.ended;
        Error e;
        if (!updateLiveSession(*m_cn, m_row, &e)) qWarning("collection history: %s", qPrintable(e.text));
        return !fatal && !m_leftDisabled;
    }

    ImportOutcome importBatch(const QByteArray &lines)
    {
        return ImportRecoLines(*m_cn, lines, QStringLiteral("機器[%1]的即時打卡").arg(m_addr), terminalPattern());
    }

    // SQLite: the file the watch opened, so one put in its place is noticed.
    void noteFile()
    {
        if (!m_cn->engine().traits.fileDatabase || m_cn->url().path.isEmpty() || m_cn->url().path == QLatin1String(":memory:")) return;
        struct stat st {};
        if (::stat(QFile::encodeName(m_cn->url().path).constData(), &st) == 0) m_file = std::pair(st.st_dev, st.st_ino);
    }

    // False (the watch ends) when the SQLite file was replaced, moved away or
    // can no longer be written: a watch that stores nothing must not hold
    // its lock. The service starts it again on the new file.
    bool checkFile()
    {
        if (!m_file) return true;
        const QString path = m_cn->url().path;
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || std::pair(st.st_dev, st.st_ino) != *m_file) {
            m_shared.end(QStringLiteral("資料庫檔案 %1 已被替換或移走：即時接收結束，重新啟動後會接上新的檔案").arg(path));
            return false;
        }
        if (::access(QFile::encodeName(path).constData(), W_OK) != 0) {
            m_shared.end(QStringLiteral("資料庫檔案 %1 無法寫入：即時接收結束，請讓它可以寫入後重新啟動").arg(path));
            return false;
        }
        return true;
    }

    // One batch in one transaction; after a failure the batch waits and the
    // database is reached again. False when the watch must end.
    bool store(const QByteArray &lines)
    {
        for (;;) {
            const ImportOutcome r = importBatch(lines);
            if (!r.error) {
                m_row.added += r.added;
                m_row.ended = Clock::now();
                m_stored = true;
                back();
                return true;
            }
            if (r.added > 0) m_row.added += r.added; // the lines before the failing one are stored
            m_writeFailing = true;
            if (!checkFile() || !reconnect(r.error)) return false;
            if (stopping(m_stop)) return true; // the terminal keeps them: the next watch's catch-up stores them
        }
    }

    // Records filed under a card their user no longer holds, as filed (tried
    // again with the next batch when they cannot be written now).
    void keepFiledUnderOldCard()
    {
        QList<HeldBackRecord> records;
        {
            std::lock_guard lock(m_shared.mutex);
            records.swap(m_shared.filedUnderOldCard);
        }
        if (records.isEmpty() || !m_dbUp) return;
        Error e;
        if (keepHeldBack(*m_cn, records, &e)) return;
        std::lock_guard lock(m_shared.mutex);
        m_shared.filedUnderOldCard = records + m_shared.filedUnderOldCard;
    }

    // The terminal's records as a collection takes them.
    bool runCatchUp()
    {
        const auto ended = [this](bool cleared, bool failed) {
            std::lock_guard lock(m_shared.mutex);
            m_shared.catchUpRunning = false;
            m_shared.lastCleared = cleared;
            m_shared.lastFailed = failed;
            ++m_shared.catchUpsDone;
        };
        Error e;
        const auto config = netTerminalConfig(m_addr, &e);
        if (!config) {
            ended(false, true);
            return true; // the terminal's side ends the watch with the cause
        }
        publish(); // catching up: told before the terminal is read
        NetworkLink link(m_addr, *config);
        CollectHooks hooks;
        hooks.byWatch = true;
        {
            std::lock_guard lock(m_shared.mutex);
            hooks.filedAlready = m_shared.filedByEvents;
        }
        const CollectOutcome out = collectTerminal(*m_cn, link, m_addr, m_port, hooks);
        // Whatever else happened: staff may be unable to punch there.
        m_leftDisabled = out.notes.leftDisabled;
        if (m_leftDisabled)
            m_say(QStringLiteral("考勤機可能仍停在暫停打卡，員工無法打卡：請到考勤機上確認（%1）").arg(plainWords(out.notes.clockText + out.afterwards)));
        if (out.stage == CollectOutcome::ImportFailed) {
            m_writeFailing = true;
            ended(false, true);
            return checkFile() && reconnect(out.error);
        }
        if (out.error && out.stage != CollectOutcome::NoData) {
            // Its session gone before the records were read (the held-back
            // index, the collection's lock): the database is reached again,
            // not the same dead session asked at every reconciliation.
            if (databaseGone(out.error)) {
                ended(false, true);
                return checkFile() && reconnect(out.error);
            }
            if (!m_toldCatchUpFailed) m_say(QStringLiteral("補齊考勤機上的記錄失敗：%1；稍後再試").arg(plainWords(out.error.text)));
            m_toldCatchUpFailed = true;
            pause(1, m_stop); // asked again at the next reconciliation: never in a tight loop
            ended(false, true);
            return true;
        }
        m_toldCatchUpFailed = false;
        if (out.collected || out.stage == CollectOutcome::NoData) back();
        if (out.notes.heldBack > 0) m_say(out.notes.heldBackText);
        m_row.added += out.added;
        m_row.lines += out.added;
        if (out.added > 0 || !m_caughtUpOnce) m_say(QStringLiteral("已補齊考勤機上的記錄，新增 %1 筆").arg(out.added));
        m_caughtUpOnce = true;
        ended(config->clearAfterImport && out.collected && out.afterwards.isEmpty() && out.linesRead > 0, false);
        return true;
    }

    // A failure whose cause is the database's session rather than the terminal.
    bool databaseGone(const Error &cause)
    {
        if (connectionLost(cause) || m_cn->sessionLost()) return true;
        Error probe;
        return m_cn->engine().traits.serverSession && !m_cn->engine().sessionAnswers(*m_cn, &probe);
    }

    // After a failure: the database is reached again (growing pauses, told
    // once and told when back), the lock taken again on the new session.
    // False when the watch must end (another watch took the lock).
    bool reconnect(const Error &cause)
    {
        m_dbUp = false;
        if (!m_toldDbLost) m_say(QStringLiteral("資料庫連線中斷或無法寫入：%1；重新連線中").arg(plainWords(cause.text)));
        m_toldDbLost = true;
        while (!stopping(m_stop)) {
            pause(m_dbPauseS, m_stop);
            m_dbPauseS = std::min(m_dbPauseS * 2, TerminalWatch::kMaxPauseS);
            if (stopping(m_stop)) break;
            if (!checkFile()) return false;
            Error e;
            auto cn = Connection::open(m_url, &e);
            if (!cn) continue;
            // A session that still answers keeps its lock; a new one takes it again.
            Error probe;
            if (m_cn->engine().traits.serverSession && m_cn->engine().sessionAnswers(*m_cn, &probe)) {
                cn.reset();
            } else {
                m_lock.reset();
                m_cn = std::move(cn);
                m_lock = std::make_unique<WatchLock>(*m_cn);
                QString why;
                if (!m_lock->acquire(m_addr, &why)) {
                    m_lock.reset();
                    m_shared.end(QStringLiteral("資料庫連線恢復後無法再取得監看：%1；本即時接收結束").arg(why));
                    return false;
                }
                limitLockWait();
                // A new session may be on a database that forgot what the
                // last one confirmed (a standby that was behind, a restore):
                // what the watch filed before is not taken as stored, the
                // catch-up stores whatever the terminal holds and it lacks.
                std::lock_guard lock(m_shared.mutex);
                m_shared.filedByEvents.clear();
            }
            m_dbUp = true;
            // Back is said once something was stored again, not before.
            // Punches made meanwhile are on the terminal: caught up now.
            std::lock_guard lock(m_shared.mutex);
            m_shared.requestCatchUp();
            return true;
        }
        return true;
    }

    // What the watch stores again after it told the database lost: said
    // once something is stored (a reconnection alone, with the disk still
    // full or the lock still held, is no recovery).
    void back()
    {
        m_dbPauseS = 1;
        m_writeFailing = false;
        if (std::exchange(m_toldDbLost, false)) m_say(QStringLiteral("資料庫已恢復連線"));
    }

    // A statement blocked by another program's lock fails within a
    // keep-alive (and is tried again) instead of waiting unseen.
    void limitLockWait()
    {
        Error e;
        if (!m_cn->engine().limitLockWait(*m_cn, m_keepAliveS * 1000, &e)) qWarning("lock wait: %s", qPrintable(e.text));
    }

    // At every keep-alive: the session row says the watch still stores
    // (status shows it live only while this is fresh), and the write finds
    // a database session the server ended while nothing came. False when
    // the watch must end.
    bool stamp()
    {
        m_sinceStamp.restart();
        if (!m_dbUp) return true;
        if (m_writeFailing) {
            // Not fresh while punches cannot be stored (a lock, a full
            // disk): the session is still looked at.
            Error probe;
            if (m_cn->engine().traits.serverSession && !m_cn->engine().sessionAnswers(*m_cn, &probe)) return checkFile() && reconnect(probe);
            return true;
        }
        m_stored = true;
        if (publish()) return true;
        const Error e = m_rowFailure;
        return !databaseGone(e) || (checkFile() && reconnect(e));
    }

    // The session row: its state whenever it changes, its counts after each
    // batch, and how long its state holds. False (m_rowFailure says why)
    // when it could not be written.
    bool publish()
    {
        QString state;
        {
            std::lock_guard lock(m_shared.mutex);
            state = !m_dbUp                                                                  ? QStringLiteral("database-lost")
                    : !m_shared.terminalUp                                                   ? QStringLiteral("terminal-lost")
                    : m_shared.mismatch || m_shared.catchUpWanted || m_shared.catchUpRunning ? QStringLiteral("catching-up")
                                                                                             : QStringLiteral("live");
        }
        const bool changed = state != m_row.watchState;
        if (!changed && !m_stored) return true;
        const QDateTime now = Clock::now();
        if (changed) {
            m_row.watchState = state;
            m_row.stateSince = now;
        }
        m_stored = false;
        if (!m_writeFailing) m_row.freshUntil = now.addSecs(2 * qint64(m_keepAliveS));
        // Live: the last reconciliation matched, all the terminal held is stored.
        if (state == QLatin1String("live") && !m_writeFailing) m_row.completeTo = now;
        m_row.outcome = QStringLiteral("機器[%1]即時接收中，已收到 %2 筆打卡，新增 %3 筆").arg(m_addr).arg(m_row.lines).arg(m_row.added);
        Error e;
        if (!updateLiveSession(*m_cn, m_row, &e)) {
            if (!m_toldRowFailed) qWarning("collection history: %s", qPrintable(plainWords(e.text)));
            m_toldRowFailed = true;
            m_stored = true; // tried again with the next batch
            m_rowFailure = e;
            return false;
        }
        m_toldRowFailed = false;
        return true;
    }

    void auditNow()
    {
        m_sinceAudit.restart();
        if (m_row.added == m_audited && m_row.lines == m_auditedLines) return;
        tellUnaudited(audit(*m_cn, QStringLiteral("watch"), QStringLiteral("addr=%1 port=%2").arg(m_addr).arg(m_port),
                            QStringLiteral("ok received=%1 added=%2 since %3")
                                .arg(m_row.lines - m_auditedLines)
                                .arg(m_row.added - m_audited)
                                .arg(m_row.started.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))));
        m_audited = m_row.added;
        m_auditedLines = m_row.lines;
    }

    DbUrl m_url;
    int m_addr, m_port;
    Shared &m_shared;
    const std::atomic<bool> &m_stop;
    std::function<void(const QString &)> m_say;
    std::unique_ptr<Connection> m_cn;
    std::unique_ptr<WatchLock> m_lock;
    std::optional<std::pair<dev_t, ino_t>> m_file;
    CollectRecord m_row;
    bool m_dbUp = true;
    bool m_stored = false; // counts changed since the row was written
    bool m_caughtUpOnce = false, m_toldCatchUpFailed = false, m_toldRowFailed = false;
    qint64 m_audited = 0, m_auditedLines = 0;
    QElapsedTimer m_sinceAudit;
    QElapsedTimer m_sinceStamp;
    Error m_rowFailure;          // why the session row could not be written last
    bool m_writeFailing = false; // the last store or catch-up could not write its punches
    bool m_leftDisabled = false; // the last catch-up could not enable the terminal again
    int m_keepAliveS = 10;
    int m_dbPauseS = 1;        // the next pause before the database is tried again
    bool m_toldDbLost = false; // said once until a batch is stored again
};

} // namespace

TerminalWatch::TerminalWatch(DbUrl url, int addr, int port, WatchHooks hooks) : m_url(std::move(url)), m_addr(addr), m_port(port), m_hooks(std::move(hooks)) {}

bool TerminalWatch::run(const std::atomic<bool> &stop)
{
    const auto say = [this](const QString &t) {
        if (m_hooks.said) m_hooks.said(QStringLiteral("機器[%1]：%2").arg(m_addr).arg(t));
    };
    Error e;
    if (!netTerminalConfig(m_addr, &e)) {
        say(e ? e.text : noNetworkSection(m_addr));
        return false;
    }
    Shared shared;
    StoringSide storing(m_url, m_addr, m_port, shared, stop, say);
    if (!storing.begin()) return false;
    std::thread terminalThread([&] { followTerminal(m_addr, shared, stop, say); });
    storing.run();
    {
        // The terminal's side ends with the storing side.
        std::lock_guard lock(shared.mutex);
        shared.closing = true;
    }
    terminalThread.join();
    const bool ok = storing.finish();
    say(QStringLiteral("已停止即時接收"));
    return ok;
}

} // namespace att
