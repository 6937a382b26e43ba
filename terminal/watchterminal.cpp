#include "watchshared.h"

#include "collect.h"
#include "livewatch.h"
#include "netlink.h"

#include "common/core/clock.h"
#include "common/core/interrupt.h"
#include "common/core/paths.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSet>
#include <QThread>

#include <utility>

namespace att::watch {

bool stopping(const std::atomic<bool> &stop)
{
    return stop.load() || interruptSignal() != 0;
}

void pause(int seconds, const std::atomic<bool> &stop, const std::function<bool()> &until)
{
    const QDeadlineTimer deadline(qint64(seconds) * 1000);
    while (!deadline.hasExpired() && !stopping(stop) && !(until && until()))
        QThread::msleep(100);
}

QString plainWords(const QString &text)
{
    // The server's pointer into the statement (LINE 1: ..., ^) says nothing
    // to an operator.
    QStringList kept;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString l = line.trimmed();
        if (l.startsWith(QLatin1String("LINE ")) || l.startsWith(QLatin1Char('^'))) continue;
        kept << l;
    }
    QString t = kept.join(QLatin1Char(' '));
    for (QChar &c : t)
        if (c == QLatin1Char('\t') || c == QLatin1Char('\r')) c = QLatin1Char(' ');
    t.replace(QStringLiteral("()"), QString()).replace(QStringLiteral("（）"), QString());
    return oneLine(t.simplified());
}

QString noNetworkSection(int addr)
{
    return QStringLiteral("%1 沒有 [terminal-%2] 一節（backend=network）：只有網路考勤機能即時接收").arg(terminalsSettingsPath()).arg(addr);
}

namespace {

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
            if (client.open(&why) && registered(client, &why) && readUsers(client, &why)) {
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
    // The terminal sends its punches as they are made; one that will not
    // (older firmware) is caught up at every keep-alive instead, said once.
    bool registered(ZkClient &client, QString *why)
    {
        bool refused = false;
        if (client.registerEvents(why, &refused)) {
            m_noEvents = false;
            return true;
        }
        if (!refused) return false;
        if (!m_toldNoEvents) m_say(QStringLiteral("%1；改為每 %2 秒補齊一次考勤機上的記錄").arg(*why).arg(m_config.keepAliveS));
        m_toldNoEvents = true;
        m_noEvents = true;
        return true;
    }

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
        if (!m_users.isEmpty()) noteMovedCards(*users);
        m_users = *users;
        return true;
    }

    // A card given to another user since the last read: what this watch
    // filed of the user under the old card is kept as filed, for every
    // collection to leave as it is.
    void noteMovedCards(const QList<zk::DeviceUser> &now)
    {
        const QDateTime at = Clock::now().toTimeZone(m_config.zone);
        const QDateTime there(at.date(), at.time());
        RecordFiler before(m_addr, m_users, m_config.card, there), after(m_addr, now, m_config.card, there);
        QStringList moved;
        for (const zk::DeviceUser &u : now) {
            const auto was = before.cardOf(u.userId);
            if (was && was != after.cardOf(u.userId)) moved << HeldBackRecord::heldBackKey(u.userId, 0).section(QLatin1Char('\t'), 0, 0);
        }
        if (moved.isEmpty()) return;
        std::lock_guard lock(m_shared.mutex);
        for (auto it = m_shared.filedByEvents.cbegin(); it != m_shared.filedByEvents.cend(); ++it) {
            const QString user = it.key().section(QLatin1Char('\t'), 0, 0);
            if (!moved.contains(user)) continue;
            const quint32 raw = it.key().section(QLatin1Char('\t'), 1).toUInt();
            const auto u = std::find_if(m_users.cbegin(), m_users.cend(),
                                        [&](const zk::DeviceUser &x) { return HeldBackRecord::heldBackKey(x.userId, 0).startsWith(user + QLatin1Char('\t')); });
            const QString id = u != m_users.cend() ? u->userId : user;
            HeldBackRecord r{m_addr,
                             id,
                             raw,
                             zk::decodeTime(raw),
                             QStringLiteral("已由即時接收以當時的卡號 %1 存入，之後這張卡給了別人").arg(before.cardOf(id).value_or(QString())),
                             HeldBackRecord::Kind::User,
                             before.cardOf(id).value_or(QString()),
                             Clock::now()};
            r.filedAt = r.time;
            r.filedBy = QStringLiteral("watch");
            r.filed = true;
            m_shared.filedUnderOldCard << r;
            m_shared.heldBack.insert(it.key(), HeldBackMark{true, HeldBackRecord::Kind::User});
        }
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
        // A card's owner is never guessed: the users are read before the
        // events are filed, so a card given to another user meanwhile files
        // each punch under the card its user holds now.
        if (!fresh.isEmpty() && !readUsers(client, why)) return false;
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
        if (m_noEvents && periodic) {
            // No events: every keep-alive catches up (the count alone cannot
            // tell a terminal cleared and filled again).
            m_lastCount = n->records;
            m_expected = n->records;
            m_shared.requestCatchUp();
            return true;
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
            // A terminal cleared and filled again to the same count while
            // its events were lost keeps the count: now and then
            // (full_catchup) the catch-up reads it all the same.
            if (!m_sinceFull.isValid()) m_sinceFull.start();
            if (periodic && m_sinceFull.elapsed() >= qint64(m_config.fullCatchUpS) * 1000) {
                m_sinceFull.restart();
                m_shared.requestCatchUp();
            }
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
    bool m_noEvents = false, m_toldNoEvents = false;
    QElapsedTimer m_sinceFull;
    static constexpr int kUsersEvery = 6;
};

} // namespace

void followTerminal(int addr, Shared &shared, const std::atomic<bool> &stop, std::function<void(const QString &)> say)
{
    TerminalSide(addr, shared, stop, std::move(say)).run();
}

} // namespace att::watch
