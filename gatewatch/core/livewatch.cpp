#include "livewatch.h"

#include "recoimport.h"
#include "terminal.h"
#include "terminal/netlink.h"

#include "common/core/audit.h"
#include "common/core/clock.h"
#include "common/core/interrupt.h"
#include "common/core/paths.h"
#include "common/core/site.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <utility>

namespace att {

namespace {

bool stopping(const std::atomic<bool> &stop)
{
    return stop.load() || interruptSignal() != 0;
}

// Sleeps up to seconds, waking for a stop.
void pause(int seconds, const std::atomic<bool> &stop)
{
    const QDeadlineTimer until(qint64(seconds) * 1000);
    while (!until.hasExpired() && !stopping(stop))
        QThread::msleep(100);
}

// One connection to the terminal: registered for events, caught up, then
// storing punches as they come until the connection fails or a stop.
class LiveSession {
public:
    LiveSession(Connection &cn, int addr, int port, const NetTerminalConfig &config, const WatchHooks &hooks)
        : m_cn(cn), m_addr(addr), m_port(port), m_config(config), m_hooks(hooks), m_client(config)
    {}

    // False with why when the terminal cannot be reached or refuses.
    bool open(QString *why)
    {
        // The users are read after the catch-up, which reads them for itself.
        return m_client.open(why) && m_client.registerEvents(why);
    }

    // The terminal's memory, as a collection takes it (the events that come
    // meanwhile wait in the connection); -1 when it failed.
    qint64 catchUp(QString *why)
    {
        NetworkLink link(m_addr, m_config);
        CollectHooks hooks;
        hooks.byWatch = true;
        const CollectOutcome out = collectTerminal(m_cn, link, m_addr, m_port, hooks);
        if (out.error && out.stage != CollectOutcome::NoData) {
            *why = out.error.text;
            return -1;
        }
        if (out.notes.heldBack > 0) say(out.notes.heldBackText);
        QString usersWhy;
        if (const auto users = m_client.users(&usersWhy)) m_users = *users; // who was added meanwhile
        return out.added;
    }

    // Stores punches as they come; returns when the connection fails (why)
    // or on a stop (true).
    bool follow(const std::atomic<bool> &stop, QString *why)
    {
        m_row =
            CollectRecord{Clock::now(), Clock::now(), m_addr, m_port, 0, 0, QStringLiteral("機器[%1]即時接收中").arg(m_addr), {}, 0, QStringLiteral("live")};
        recordCollection(m_cn, m_row);
        QElapsedTimer quiet, sinceAudit;
        quiet.start();
        sinceAudit.start();
        qint64 audited = 0;
        const auto auditNow = [&] {
            if (m_row.added == audited) return;
            audit(m_cn, QStringLiteral("watch"), QStringLiteral("addr=%1 port=%2").arg(m_addr).arg(m_port),
                  QStringLiteral("ok added=%1 since %2").arg(m_row.added - audited).arg(m_row.started.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
            audited = m_row.added;
            sinceAudit.restart();
        };
        bool ok = true;
        while (!stopping(stop)) {
            const auto events = m_client.waitForEvents(200, why);
            if (!events) {
                ok = false;
                break;
            }
            if (!events->isEmpty()) {
                quiet.restart();
                if (!store(*events, why)) {
                    ok = false;
                    break;
                }
            } else if (quiet.elapsed() > TerminalWatch::kKeepAliveS * 1000) {
                // A sign of life: a terminal gone quietly is found out.
                if (!m_client.counts(why)) {
                    ok = false;
                    break;
                }
                quiet.restart();
            }
            if (sinceAudit.elapsed() > 3600 * 1000) auditNow();
        }
        InterruptExempt exempt; // the summary of what was stored is written after a stop too
        auditNow();
        m_row.ended = Clock::now();
        m_row.outcome = QStringLiteral("機器[%1]即時接收，收到 %2 筆打卡，新增 %3 筆；%4")
                            .arg(m_addr)
                            .arg(m_row.lines)
                            .arg(m_row.added)
                            .arg(ok ? QStringLiteral("已停止") : QStringLiteral("連線中斷：%1").arg(oneLine(*why)));
        updateLiveSession(m_cn, m_row);
        return ok;
    }

private:
    void say(const QString &text) const
    {
        if (m_hooks.said) m_hooks.said(text);
    }

    // Files the events as record lines and stores them by the import's
    // rules; an event that cannot be filed exactly is left to a collection,
    // whose rules hold it back and tell of it.
    bool store(const QList<zk::LiveEvent> &events, QString *why)
    {
        QByteArray lines;
        QList<zk::LiveEvent> unfiled;
        fileEvents(events, lines, unfiled);
        if (!unfiled.isEmpty()) {
            // A user enrolled since the users were read: read them again.
            QString usersWhy;
            if (const auto users = m_client.users(&usersWhy)) m_users = *users;
            QList<zk::LiveEvent> still;
            fileEvents(std::exchange(unfiled, {}), lines, still);
            unfiled = still;
        }
        if (!lines.isEmpty() && !importLines(lines, why)) return false;
        if (!unfiled.isEmpty() && catchUp(why) < 0) return false;
        return true;
    }

    // The record lines of the events that can be filed exactly; the others
    // in unfiled.
    void fileEvents(const QList<zk::LiveEvent> &events, QByteArray &lines, QList<zk::LiveEvent> &unfiled) const
    {
        const QDateTime there = Clock::now().toTimeZone(m_config.zone);
        RecordFiler filer(m_addr, m_users, m_config.card, QDateTime(there.date(), there.time()));
        for (const zk::LiveEvent &e : events) {
            zk::DeviceRecord r;
            r.userId = e.userId;
            r.time = e.time;
            if (e.bySn) {
                const auto u = std::find_if(m_users.cbegin(), m_users.cend(), [&](const zk::DeviceUser &x) { return QString::number(x.sn) == e.userId; });
                if (u != m_users.cend()) r.userId = u->userId;
            }
            QString reason;
            if (const auto line = filer.line(r, &reason))
                lines += line->toLatin1() + "\r\n";
            else
                unfiled << e;
        }
    }

    bool importLines(const QByteArray &lines, QString *why)
    {
        QFile part;
        if (!createPartFile(part, sourceRecordSetPath() + QStringLiteral(".live-%1").arg(m_addr), why)) return false;
        const bool written = part.write(lines) == lines.size() && part.flush();
        part.close();
        if (!written) {
            *why = QStringLiteral("無法寫入 %1：%2").arg(part.fileName(), part.errorString());
            QFile::remove(part.fileName());
            return false;
        }
        const ImportOutcome r = ImportRecoFile(m_cn, part.fileName(), terminalPattern());
        QFile::remove(part.fileName());
        if (r.error) {
            *why = r.error.text;
            return false;
        }
        m_row.lines += r.linesRead;
        m_row.added += r.added;
        m_row.ended = Clock::now();
        m_row.outcome = QStringLiteral("機器[%1]即時接收中，已收到 %2 筆打卡，新增 %3 筆").arg(m_addr).arg(m_row.lines).arg(m_row.added);
        updateLiveSession(m_cn, m_row);
        return true;
    }

    Connection &m_cn;
    int m_addr, m_port;
    NetTerminalConfig m_config;
    const WatchHooks &m_hooks;
    ZkClient m_client;
    QList<zk::DeviceUser> m_users;
    CollectRecord m_row;
};

} // namespace

TerminalWatch::TerminalWatch(DbUrl url, int addr, int port, WatchHooks hooks) : m_url(std::move(url)), m_addr(addr), m_port(port), m_hooks(std::move(hooks)) {}

bool TerminalWatch::run(const std::atomic<bool> &stop)
{
    const auto say = [this](const QString &t) {
        if (m_hooks.said) m_hooks.said(QStringLiteral("機器[%1]：%2").arg(m_addr).arg(t));
    };
    Error e;
    auto cn = Connection::open(m_url, &e);
    if (!cn) {
        say(e.text);
        return false;
    }
    WatchLock lock(*cn);
    QString why;
    if (!lock.acquire(m_addr, &why)) {
        say(why);
        return false;
    }
    int pauseS = 1;
    bool everConnected = false, toldLost = false;
    while (!stopping(stop)) {
        // Read each time: a corrected setting counts from the next attempt.
        const auto config = netTerminalConfig(m_addr, &e);
        if (!config) {
            say(e ? e.text
                  : QStringLiteral("%1 沒有 [terminal-%2] 一節（backend=network）：只有網路考勤機能即時接收").arg(terminalsSettingsPath()).arg(m_addr));
            return false;
        }
        LiveSession session(*cn, m_addr, m_port, *config, m_hooks);
        qint64 added = -1;
        if (session.open(&why)) {
            say(everConnected ? QStringLiteral("已恢復連線（%1）").arg(config->where()) : QStringLiteral("已連線（%1），即時接收打卡").arg(config->where()));
            everConnected = true;
            added = session.catchUp(&why);
        }
        if (added >= 0) {
            say(QStringLiteral("已補齊考勤機上的記錄，新增 %1 筆").arg(added));
            pauseS = 1;
            toldLost = false;
            if (session.follow(stop, &why)) break;
        }
        if (stopping(stop)) break;
        // Told once until it is back; the pauses grow to at most a minute.
        if (!toldLost) say(QStringLiteral("連線中斷：%1；%2 秒後重試").arg(why).arg(pauseS));
        toldLost = true;
        pause(pauseS, stop);
        pauseS = std::min(pauseS * 2, kMaxPauseS);
    }
    say(QStringLiteral("已停止即時接收"));
    return true;
}

} // namespace att
