#include "livewatch.h"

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

bool stopping(const std::atomic<bool> &stop)
{
    return stop.load() || interruptSignal() != 0;
}

// Sleeps up to seconds, waking for a stop or when until says so.
void pause(int seconds, const std::atomic<bool> &stop, const std::function<bool()> &until = {})
{
    const QDeadlineTimer deadline(qint64(seconds) * 1000);
    while (!deadline.hasExpired() && !stopping(stop) && !(until && until()))
        QThread::msleep(100);
}

// What the terminal's side hands the storing side, and what each tells the
// other; guarded by mutex.
struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    QByteArray lines;    // record lines of events not stored yet
    qint64 received = 0; // distinct events received, not yet counted by the storing side
    bool catchUpWanted = false;
    bool catchUpRunning = false;
    quint64 catchUpsDone = 0; // catch-ups ended, well or not
    bool lastCleared = false; // the last one cleared the terminal
    bool lastFailed = false;  // the last one did not reach the end
    bool terminalUp = false;  // the terminal's session is open
    bool mismatch = true;     // the last reconciliation differed (or none came yet)
    bool fatal = false;       // the watch must end: fatalWhy says why
    QString fatalWhy;
    bool closing = false; // the storing side has ended: the terminal's side ends too
    // The terminal's records held back or filed: an event of one is not
    // stored as it stands.
    HeldBackIndex heldBack;
    // The records this watch filed from their events, by user and moment: a
    // catch-up does not file them again, under a card the user was given
    // since.
    HeldBackIndex filedByEvents;

    void requestCatchUp()
    {
        catchUpWanted = true;
        wake.notify_all();
    }
    // The watch must end, for the first reason given.
    void end(const QString &why)
    {
        std::lock_guard lock(mutex);
        if (!fatal) fatalWhy = why;
        fatal = true;
        wake.notify_all();
    }
};

// A driver's text as words on one line: its line breaks and tabs become
// spaces, an empty pair of brackets goes.
QString plainWords(const QString &text)
{
    QString t = text;
    for (QChar &c : t)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\t') || c == QLatin1Char('\r')) c = QLatin1Char(' ');
    t.replace(QStringLiteral("()"), QString()).replace(QStringLiteral("（）"), QString());
    return oneLine(t.simplified());
}

QString noNetworkSection(int addr)
{
    return QStringLiteral("%1 沒有 [terminal-%2] 一節（backend=network）：只有網路考勤機能即時接收").arg(terminalsSettingsPath()).arg(addr);
}

// The terminal's side: keeps a session, files each event as a record line
// for the storing side, and reconciles the terminal's record count with the
// records accounted for.
class TerminalSide {
public:
    TerminalSide(int addr, Shared &shared, const std::atomic<bool> &stop, std::function<void(const QString &)> say)
        : m_addr(addr), m_shared(shared), m_stop(stop), m_say(std::move(say))
    {}

    // Until a stop or a fatal end: connects, follows, and after a failure
    // connects again with growing pauses.
    void run()
    {
        int pauseS = 1;
        bool everConnected = false, toldLost = false;
        while (!over()) {
            Error e;
            const auto config = netTerminalConfig(m_addr, &e);
            if (!config) {
                m_shared.end(e ? e.text : noNetworkSection(m_addr));
                return;
            }
            m_config = *config;
            ZkClient client(m_config);
            QString why;
            if (client.open(&why) && client.registerEvents(&why) && readUsers(client, &why)) {
                m_say(everConnected ? QStringLiteral("已恢復連線（%1）").arg(m_config.where())
                                    : QStringLiteral("已連線（%1），即時接收打卡").arg(m_config.where()));
                everConnected = true;
                toldLost = false;
                pauseS = 1;
                setUp(true);
                if (follow(client, &why)) return;
            }
            setUp(false);
            if (over()) break;
            // Told once until it is back; the pauses grow to at most a minute.
            if (!toldLost) m_say(QStringLiteral("連線中斷：%1；%2 秒後重試").arg(why).arg(pauseS));
            toldLost = true;
            pause(pauseS, m_stop, [this] { return fatal(); });
            pauseS = std::min(pauseS * 2, TerminalWatch::kMaxPauseS);
        }
    }

private:
    bool fatal()
    {
        std::lock_guard lock(m_shared.mutex);
        return m_shared.fatal || m_shared.closing;
    }
    bool over() { return stopping(m_stop) || fatal(); }
    void setUp(bool up)
    {
        std::lock_guard lock(m_shared.mutex);
        m_shared.terminalUp = up;
        m_shared.mismatch = true;
        m_shared.wake.notify_all();
    }

    bool readUsers(ZkClient &client, QString *why)
    {
        const auto users = client.users(why);
        if (!users) return false;
        m_users = *users;
        return true;
    }

    // Stores punches as they come, reconciling now and then; false with why
    // when the session is over, true on a stop.
    bool follow(ZkClient &client, QString *why)
    {
        m_lastCount.reset();
        m_needRebase = true;
        // What the terminal holds now is the base; the catch-up stores it all.
        if (!reconcile(client, false, why)) return false;
        request();
        QElapsedTimer sinceReconcile, quiet, sinceUnfiled;
        sinceReconcile.start();
        quiet.start();
        bool burst = false;
        while (!over()) {
            const auto events = client.waitForEvents(200, why);
            if (!events) return false;
            if (!events->isEmpty()) {
                if (!take(client, *events, why)) return false;
                quiet.restart();
                burst = true;
            }
            const bool due = sinceReconcile.elapsed() >= m_config.keepAliveS * 1000;
            const bool afterBurst = burst && quiet.elapsed() >= TerminalWatch::kBurstQuietMs;
            if (due || afterBurst || catchUpEnded()) {
                if (!reconcile(client, due, why)) return false;
                sinceReconcile.restart();
                burst = false;
            }
            // Events that cannot be filed: the catch-up files them by the
            // held-back rules, at most once per keep-alive interval.
            if (m_unfiled && (!sinceUnfiled.isValid() || sinceUnfiled.elapsed() >= m_config.keepAliveS * 1000)) {
                m_unfiled = false;
                sinceUnfiled.start();
                request();
            }
        }
        return true;
    }

    void request()
    {
        std::lock_guard lock(m_shared.mutex);
        m_shared.mismatch = true;
        m_shared.requestCatchUp();
    }

    bool catchUpEnded()
    {
        std::lock_guard lock(m_shared.mutex);
        return m_shared.catchUpsDone != m_catchUpsSeen && !m_shared.catchUpRunning && !m_shared.catchUpWanted;
    }

    // Files the events (each once, however often it came) for the storing
    // side; false with why when the users had to be read again and could not.
    bool take(ZkClient &client, const QList<zk::LiveEvent> &events, QString *why)
    {
        QList<zk::LiveEvent> fresh;
        for (const zk::LiveEvent &e : events) {
            const QString key = (e.bySn ? QStringLiteral("#") : QString()) + e.userId + QLatin1Char('\t') + e.time.toString(Qt::ISODate);
            if (m_seen.contains(key)) continue; // sent again: its acknowledgement was lost
            if (m_seen.size() > 100000) m_seen.clear();
            m_seen.insert(key);
            fresh << e;
        }
        QByteArray lines;
        QList<zk::LiveEvent> unfiled;
        file(fresh, lines, unfiled);
        if (!unfiled.isEmpty()) {
            // A user enrolled since the users were read: read them again.
            if (!readUsers(client, why)) return false;
            QList<zk::LiveEvent> still;
            file(std::exchange(unfiled, {}), lines, still);
            m_unfiled = m_unfiled || !still.isEmpty();
        }
        m_expected += fresh.size();
        std::lock_guard lock(m_shared.mutex);
        if (m_shared.catchUpRunning || m_shared.catchUpWanted) m_duringCatchUp += fresh.size();
        m_shared.lines += lines;
        m_shared.received += fresh.size();
        m_shared.wake.notify_all();
        return true;
    }

    // The record lines of the events that can be filed exactly; the others in unfiled.
    void file(const QList<zk::LiveEvent> &events, QByteArray &lines, QList<zk::LiveEvent> &unfiled)
    {
        QStringList filed;
        const auto keep = qScopeGuard([&] {
            std::lock_guard lock(m_shared.mutex);
            if (m_shared.filedByEvents.size() > 100000) m_shared.filedByEvents.clear();
            for (const QString &key : std::as_const(filed))
                m_shared.filedByEvents.insert(key, HeldBackMark{true, HeldBackRecord::Kind::User});
        });
        const QDateTime there = Clock::now().toTimeZone(m_config.zone);
        RecordFiler filer(m_addr, m_users, m_config.card, QDateTime(there.date(), there.time()));
        HeldBackIndex known;
        {
            std::lock_guard lock(m_shared.mutex);
            known = m_shared.heldBack;
        }
        for (const zk::LiveEvent &e : events) {
            zk::DeviceRecord r;
            r.userId = e.userId;
            r.time = e.time;
            if (e.bySn) {
                // Named by serial number: filed only once the users tell whose
                // it is, never as if the number were a user ID.
                const auto u = std::find_if(m_users.cbegin(), m_users.cend(), [&](const zk::DeviceUser &x) { return QString::number(x.sn) == e.userId; });
                if (u == m_users.cend()) {
                    unfiled << e;
                    continue;
                }
                r.userId = u->userId;
            }
            if (e.time.isValid()) {
                const auto mark = known.constFind(HeldBackRecord::heldBackKey(r.userId, zk::encodeTime(e.time)));
                if (mark != known.cend() && (mark->filed || mark->kind == HeldBackRecord::Kind::Clock)) continue;
            }
            QString reason;
            if (const auto line = filer.line(r, &reason)) {
                lines += line->toLatin1() + "\r\n";
                if (e.time.isValid()) filed << HeldBackRecord::heldBackKey(r.userId, zk::encodeTime(e.time));
            } else {
                unfiled << e;
            }
        }
    }

    // Compares the terminal's record count with the records accounted for and
    // asks for a catch-up when they differ; false with why when the session
    // is over (or the terminal was cleared or replaced meanwhile).
    bool reconcile(ZkClient &client, bool periodic, QString *why)
    {
        auto events = client.waitForEvents(0, why);
        if (!events || !take(client, *events, why)) return false;
        const auto n = client.counts(why);
        if (!n) return false;
        events = client.waitForEvents(0, why); // those that came with the answer
        if (!events || !take(client, *events, why)) return false;
        // A user enrolled or a card changed on the terminal: filed by the new list.
        if (n->users > 0 && n->users != m_users.size() && !readUsers(client, why)) return false;
        // A card given to another user keeps the count: the list is read
        // again every few keep-alives.
        if (periodic && ++m_periodic % kUsersEvery == 0 && !readUsers(client, why)) return false;
        std::unique_lock lock(m_shared.mutex);
        if (m_shared.catchUpRunning || m_shared.catchUpWanted) return true; // counted again once it ends
        bool again = false;
        if (m_shared.catchUpsDone != m_catchUpsSeen) {
            m_catchUpsSeen = m_shared.catchUpsDone;
            // Cleared by the catch-up: the count starts again from what it holds now.
            if (m_shared.lastCleared) m_needRebase = true;
            again = m_shared.lastFailed || (m_shared.lastCleared && m_duringCatchUp > 0);
            m_duringCatchUp = 0;
        }
        if (n->records == 0 && n->users == 0) {
            // A terminal that does not tell its count: caught up now and then.
            m_shared.mismatch = false;
            if (periodic || again) m_shared.requestCatchUp();
            return true;
        }
        if (m_needRebase || !m_lastCount) {
            m_expected = n->records;
            m_lastCount = n->records;
            m_needRebase = false;
            m_shared.mismatch = again;
            if (again) m_shared.requestCatchUp();
            return true;
        }
        if (n->records < *m_lastCount) {
            *why = QStringLiteral("考勤機 %1 的記錄由 %2 筆變為 %3 筆：它被清除或更換了").arg(m_config.where()).arg(*m_lastCount).arg(n->records);
            return false;
        }
        m_lastCount = n->records;
        if (n->records != m_expected || again) {
            // Records the events did not bring (or counted twice): the
            // terminal's count is the base again, the catch-up stores the rest.
            m_expected = n->records;
            m_shared.mismatch = true;
            m_shared.requestCatchUp();
        } else {
            m_shared.mismatch = false;
        }
        return true;
    }

    int m_addr;
    Shared &m_shared;
    const std::atomic<bool> &m_stop;
    std::function<void(const QString &)> m_say;
    NetTerminalConfig m_config;
    QList<zk::DeviceUser> m_users;
    QSet<QString> m_seen;
    qint64 m_expected = 0;
    std::optional<qint64> m_lastCount;
    bool m_needRebase = true;
    bool m_unfiled = false;
    quint64 m_catchUpsSeen = 0;
    qint64 m_duringCatchUp = 0;
    int m_periodic = 0;
    static constexpr int kUsersEvery = 6;
};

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
        if (!m_dbUp) return !fatal;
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
        return !fatal;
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
            if (!checkFile() || !reconnect(r.error)) return false;
            if (stopping(m_stop)) return true; // the terminal keeps them: the next watch's catch-up stores them
        }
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
        if (out.stage == CollectOutcome::ImportFailed) {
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
        m_stored = true;
        if (publish()) {
            back();
            return true;
        }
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
        m_row.freshUntil = now.addSecs(2 * qint64(m_keepAliveS));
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
    Error m_rowFailure; // why the session row could not be written last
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
    TerminalSide terminal(m_addr, shared, stop, say);
    std::thread terminalThread([&terminal] { terminal.run(); });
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
