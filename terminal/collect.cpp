#include "collect.h"
#include "settings.h"
#include "netlink.h"
#include "common/core/recoimport.h"
#include "heldback.h"

#include "common/core/audit.h"
#include "common/core/clock.h"
#include "common/core/paths.h"
#include "common/core/site.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace att {

QString simulatorDir()
{
    return dataDir() + QStringLiteral("/terminals");
}

std::unique_ptr<TerminalLink> createTerminalLink(Error *err)
{
    // A settings file that is there but cannot be read is no missing file:
    // taken for absent, every terminal would fall back to the serial default.
    const auto s = TerminalsSettings::read();
    if (!s.report(err)) return nullptr;
    const QString backend = s->backend();
    if (backend == QLatin1String("simulator")) return withNetworkTerminals(std::make_unique<SimulatorLink>(s->simulatorDir(simulatorDir())));
    if (backend == QLatin1String("external")) {
        const QString command = s->command();
        if (command.isEmpty() || !QFileInfo(command).isExecutable()) {
            if (err) *err = Error(ErrTerminal, QStringLiteral("%1 的 command 不是可執行的程式：「%2」").arg(s->path(), command));
            return nullptr;
        }
        return withNetworkTerminals(std::make_unique<ExternalLink>(command, s->commandTimeoutS()));
    }
    // Every terminal on the network: each address needs its section.
    if (backend == QLatin1String("network")) return withNetworkTerminals(nullptr);
    if (err) *err = Error(ErrTerminal, unknownBackendText(backend));
    return nullptr;
}

SimulatorLink::SimulatorLink(QString dir) : m_dir(std::move(dir)) {}

Download SimulatorLink::download(int addr, int port)
{
    const QString portDir = QStringLiteral("%1/COM%2").arg(m_dir).arg(port);
    if (!QFileInfo(portDir).isDir()) {
        // The simulator is what reads a terminal that terminals.ini does not
        // describe: the sentence says so, and where the setting goes.
        Download d = Download::failed(QStringLiteral("沒有串口 COM%1：這台考勤機由模擬器讀取（%2 沒有描述它的連接方式），模擬器在 %3 沒有這個串口；"
                                                     "真正的考勤機請在 terminals.ini 設定 [link] 或 [terminal-%4]")
                                          .arg(port)
                                          .arg(terminalsSettingsPath(), m_dir)
                                          .arg(addr));
        d.portFailed = true;
        return d;
    }
    const QString out = sourceRecordSetPath();
    const QString memory = QStringLiteral("%1/%2.txt").arg(portDir).arg(addr);
    QDir().mkpath(QFileInfo(out).absolutePath());
    if (!QFileInfo(memory).exists() || QFileInfo(memory).size() == 0) {
        QFile::remove(out); // no records: no file
        return Download::done();
    }
    QFile from(memory);
    QFile part;
    QString why;
    if (!from.open(QIODevice::ReadOnly)) return Download::failed(QStringLiteral("無法讀取 %1：%2").arg(memory, from.errorString()));
    if (!createPartFile(part, out, &why)) return Download::failed(why);
    QByteArray block;
    while (!(block = from.read(1 << 16)).isEmpty()) {
        if (part.write(block) != block.size()) {
            why = QStringLiteral("無法寫入 %1：%2").arg(part.fileName(), part.errorString());
            part.close();
            QFile::remove(part.fileName());
            return Download::failed(why);
        }
    }
    part.close();
    return putInPlace(part.fileName(), out, &why) ? Download::done() : Download::failed(why);
}

ExternalLink::ExternalLink(QString command, int timeoutSeconds) : m_command(std::move(command)), m_timeout(timeoutSeconds > 0 ? timeoutSeconds : 120) {}

Download ExternalLink::download(int addr, int port)
{
    const QString out = sourceRecordSetPath();
    QDir().mkpath(QFileInfo(out).absolutePath());
    // The tool writes a file of this collection's own; it becomes
    // SourceRecordSet.txt only when the tool succeeds, so nothing the tool or
    // a child of it writes later can reach another collection's import.
    const QString part = partFileFor(out);
    QFile::remove(part);
    QProcess p;
    p.setProgram(m_command);
    p.setArguments({QString::number(port), QString::number(addr), part});
    p.setStandardInputFile(QProcess::nullDevice());
    // A group of its own, so a timeout stops the tool and whatever it started.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
    p.start();
    if (!p.waitForStarted(10000)) return Download::failed(QStringLiteral("無法啟動 %1：%2").arg(m_command, p.errorString()));
    const qint64 group = p.processId();
    if (!p.waitForFinished(m_timeout * 1000)) {
        ::kill(-pid_t(group), SIGKILL);
        p.waitForFinished(5000);
        QFile::remove(part);
        return Download::failed(QStringLiteral("%1 超過 %2 秒未完成，已停止").arg(m_command).arg(m_timeout));
    }
    const QString stderrText = oneLine(QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        QFile::remove(part);
        Download d = Download::failed(
            QStringLiteral("%1 結束碼 %2%3").arg(m_command).arg(p.exitCode()).arg(stderrText.isEmpty() ? QString() : QStringLiteral("：") + stderrText));
        d.portFailed = p.exitStatus() == QProcess::NormalExit && p.exitCode() == kPortFailedStatus;
        return d;
    }
    if (!QFileInfo::exists(part)) {
        QFile::remove(out); // no records: no file
        return Download::done();
    }
    QString why;
    return putInPlace(part, out, &why) ? Download::done() : Download::failed(why);
}

int collectLockWaitMs()
{
    const auto s = TerminalsSettings::read();
    return s ? s->lockWaitMs() : 30000; // a file that cannot be read: told by what reads the terminals next
}

namespace {

// The Source folder's collection lock: held from the download to the end of
// the import. The system releases it when the process ends, however it ends.
class SourceLock {
public:
    ~SourceLock()
    {
        if (m_fd >= 0) ::close(m_fd); // releases the lock
    }
    // False when another collection holds it for longer than waitMs.
    bool acquire(const QString &path, int waitMs, const std::function<void()> &idle, QString *why, bool *held)
    {
        *held = false;
        QDir().mkpath(QFileInfo(path).absolutePath());
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            *why = QStringLiteral("無法開啟 %1：%2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        const QDeadlineTimer deadline(waitMs);
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                *why = QStringLiteral("無法鎖定 %1：%2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
                return false;
            }
            if (deadline.hasExpired()) {
                *held = true;
                *why = QStringLiteral("另一個采集正在使用 %1").arg(QFileInfo(path).absolutePath());
                return false;
            }
            if (idle) idle();
            QThread::msleep(50);
        }
    }

private:
    int m_fd = -1;
};

} // namespace

bool TerminalLock::acquire(int addr, int waitMs, const std::function<void()> &idle, QString *why, bool *held)
{
    if (SiteLock::acquire(addr, waitMs, idle, why, held)) return true;
    if (*held) *why = QStringLiteral("另一個工作站正在采集機器 %1").arg(addr);
    return false;
}

QString resultCode(const CollectOutcome &out)
{
    if (out.notes.leftDisabled) return QStringLiteral("left-disabled");
    switch (out.stage) {
    case CollectOutcome::Busy:
        return QStringLiteral("busy");
    case CollectOutcome::Watched:
        return QStringLiteral("watched");
    case CollectOutcome::PortFailed:
    case CollectOutcome::GatherFailed:
    case CollectOutcome::ImportFailed:
        return QStringLiteral("failed");
    case CollectOutcome::NoData:
    case CollectOutcome::Collected:
        break;
    }
    if (out.notes.heldBack > 0) return QStringLiteral("held-back");
    if (!out.afterwards.isEmpty()) return QStringLiteral("not-cleared");
    if (out.notes.zoneMismatch) return QStringLiteral("clock-zone");
    return out.stage == CollectOutcome::NoData ? QStringLiteral("no-data") : QStringLiteral("ok");
}

bool CollectOutcome::jobFailed() const
{
    if (stage == Watched) return false; // nothing to collect: its punches are stored as they come
    return error || !afterwards.isEmpty() || notes.heldBack > 0 || notes.leftDisabled || notes.zoneMismatch;
}

bool WatchLock::acquire(int addr, QString *why)
{
    bool held = false;
    if (SiteLock::acquire(addr, 0, {}, why, &held)) return true;
    if (held) *why = QStringLiteral("機器[%1]已由另一個即時接收（attendctl watch）監看").arg(addr);
    return false;
}

Result<bool> terminalWatched(Connection &cn, int addr)
{
    return SiteLock::heldElsewhere(cn, SiteLock::Kind::Watch, addr);
}

namespace {

// The collection's status lines, each also the outcome's last status, and
// its notices.
class Status {
public:
    Status(CollectOutcome &out, const CollectHooks &hooks, int addr) : m_out(out), m_hooks(hooks), m_a(QString::number(addr)) {}
    void operator()(const QString &t) const
    {
        m_out.finalStatus = t;
        if (m_hooks.status) m_hooks.status(t);
    }
    void notice(CollectNotice kind, const QString &t) const
    {
        if (m_hooks.notice) m_hooks.notice(kind, t);
    }
    const QString &addr() const { return m_a; }

private:
    CollectOutcome &m_out;
    const CollectHooks &m_hooks;
    QString m_a;
};

// Takes the Source folder's lock and the terminal's; false with out filled
// in when another collection holds either or one cannot be taken.
bool lockForCollection(SourceLock &source, TerminalLock &terminal, int addr, const CollectHooks &hooks, const Status &status, CollectOutcome &out)
{
    QString why;
    bool held = false; // the lock is another collection's (not a folder that cannot be written)
    // A wait for another collection is said once, when it begins.
    bool told = false;
    const auto idleWaiting = [&] {
        if (!told && hooks.waiting)
            hooks.waiting(QStringLiteral("機器[") + status.addr() +
                          QStringLiteral("]：另一個采集正在進行，等候它結束（至多 %1 秒）……").arg(collectLockWaitMs() / 1000));
        told = true;
        if (hooks.idle) hooks.idle();
    };
    if (source.acquire(sourceRecordSetPath() + QStringLiteral(".lock"), collectLockWaitMs(), idleWaiting, &why, &held) &&
        terminal.acquire(addr, collectLockWaitMs(), idleWaiting, &why, &held))
        return true;
    const QString &a = status.addr();
    if (held) {
        status.notice(CollectNotice::Busy, QStringLiteral("另一個采集正在進行，機器[") + a + QStringLiteral("]未采集，請稍後再試。"));
        status(QStringLiteral("機器[") + a + QStringLiteral("]的任務處理中止。原因：{另一個采集正在進行}"));
        out.stage = CollectOutcome::Busy;
    } else {
        // The cause first: a lock that cannot even be taken is no busy terminal.
        status(QStringLiteral("機器[") + a + QStringLiteral("]的任務處理中止。原因：{%1}").arg(why));
        out.stage = CollectOutcome::GatherFailed;
    }
    out.error = Error(ErrTerminal, why);
    return false;
}

// Stores SourceRecordSet.txt, telling the lines read now and then.
ImportOutcome importDownload(Connection &cn, const CollectHooks &hooks)
{
    qint64 read = 0;
    // Timed from the first line read: the import's own start (reading the
    // table's indexes) is not yet progress to show.
    QElapsedTimer sinceProgress;
    return ImportRecoFile(cn, sourceRecordSetPath(), terminalPattern(), [&] {
        ++read;
        if (!sinceProgress.isValid()) sinceProgress.start();
        if (hooks.importProgress && (read % 1000 == 0 || sinceProgress.elapsed() >= 50)) {
            hooks.importProgress(read);
            sinceProgress.restart();
        }
    });
}

CollectOutcome gather(Connection &cn, TerminalLink &link, int addr, int port, const CollectHooks &hooks, qint64 *lines, qint64 *added)
{
    CollectOutcome out;
    const Status status(out, hooks, addr);
    const QString &a = status.addr();
    status(QStringLiteral("正在進行機器[") + a + QStringLiteral("]的數據采集......"));
    const auto watch = hooks.byWatch ? Result<QString>(QString()) : watchStateOf(cn, addr, port);
    if (!watch.ok()) {
        status(QStringLiteral("機器[") + a + QStringLiteral("]的任務處理中止。原因：{%1}").arg(watch.error().text));
        out.stage = CollectOutcome::GatherFailed;
        out.error = watch.error();
        return out;
    }
    // A watch that is not live (catching up, away from the terminal or the
    // database) does not stand in the way: the collection runs as usual.
    if (*watch == QLatin1String("live")) {
        // Its punches reach the database as they are made: nothing to do,
        // and the clerk is told so as good news (the administrator's line
        // names the service).
        const QString why = QStringLiteral("機器[%1]正由即時接收（attendctl watch）監看，打卡已隨時儲存，無須讀取").arg(addr);
        // The status is final before the notice's box opens over it.
        status(QStringLiteral("機器[") + a + QStringLiteral("]的打卡已即時存入，不需要讀取"));
        status.notice(CollectNotice::Watched, QStringLiteral("機器[%1]的打卡已由即時接收隨時存入資料庫，不需要讀取記錄。").arg(addr));
        out.stage = CollectOutcome::Watched;
        out.error = Error(ErrTerminal, why);
        return out;
    }
    SourceLock sourceLock;
    TerminalLock terminalLock(cn);
    if (!lockForCollection(sourceLock, terminalLock, addr, hooks, status, out)) return out;
    // What a collection or watch killed half-way left in the folder.
    (void)removeStaleParts(sourceRecordSetPath());
    link.setIdle(hooks.idle);
    // Records held back before, or filed since, are not stored as they stand.
    const auto heldBefore = heldBackIndex(cn, addr);
    if (!heldBefore.ok()) {
        status(QStringLiteral("機器[") + a + QStringLiteral("]的任務處理中止。原因：{%1}").arg(oneLine(heldBefore.error().text)));
        out.stage = CollectOutcome::GatherFailed;
        out.error = heldBefore.error();
        return out;
    }
    HeldBackIndex known = *heldBefore;
    for (auto it = hooks.filedAlready.cbegin(); it != hooks.filedAlready.cend(); ++it)
        if (!known.contains(it.key())) known.insert(it.key(), it.value());
    link.setHeldBack(std::move(known));
    const Download d = link.download(addr, port);
    out.notes = d.notes;
    out.errorNeedsBox = d.errorNeedsBox;
    if (d.portFailed) {
        status.notice(CollectNotice::PortFailed, QStringLiteral("機器[") + a + QStringLiteral("]的串口打開失敗......"));
        status(QStringLiteral("機器[") + a + QStringLiteral("]的任務處理中止。原因：{串口打開失敗}"));
        out.stage = CollectOutcome::PortFailed;
        out.error = Error(ErrTerminal, d.error);
        return out;
    }
    if (!d.ok) {
        status(QStringLiteral("機器[") + a + QStringLiteral("]數據采集失敗......"));
        out.stage = CollectOutcome::GatherFailed;
        out.error = Error(ErrTerminal, d.error);
        return out;
    }
    // Kept before anything is stored: a record held back is on record
    // before the terminal could be cleared.
    Error keepErr;
    if (!keepHeldBack(cn, d.notes.held, &keepErr)) {
        out.notes.leftDisabled |= link.finish(false).leftDisabled;
        status(QStringLiteral("機器[") + a + QStringLiteral("]的任務處理中止。原因：{%1}").arg(oneLine(keepErr.text)));
        out.stage = CollectOutcome::ImportFailed;
        out.error = keepErr;
        return out;
    }
    const QFileInfo fi(sourceRecordSetPath());
    if (!fi.exists() || !fi.isFile() || fi.isHidden()) {
        out.notes.leftDisabled |= link.finish(false).leftDisabled;
        status.notice(CollectNotice::NoData, QStringLiteral("考勤機：[") + a + QStringLiteral("]沒有數據可采集!"));
        status(QStringLiteral("機器[") + a + QStringLiteral("]的任務處理中止。"));
        out.stage = CollectOutcome::NoData;
        return out;
    }
    ImportOutcome r = importDownload(cn, hooks);
    if (!r.error && !markFiledByCollection(cn, d.notes.nowFiled, &keepErr)) r.error = keepErr;
    // A terminal is cleared only once its records are stored.
    const Afterwards after = link.finish(!r.error);
    out.afterwards = after.notDone;
    out.notes.leftDisabled |= after.leftDisabled;
    if (r.error) {
        out.stage = CollectOutcome::ImportFailed;
        out.error = r.error;
        return out;
    }
    *lines = out.linesRead = r.linesRead;
    *added = out.added = r.added;
    out.unknownCards = r.unknownCards;
    out.stage = CollectOutcome::Collected;
    out.collected = true;
    status(QStringLiteral("機器[") + a + QStringLiteral("]數據采集成功,記錄總數：") + QString::number(r.linesRead) + QStringLiteral(",正確處理記錄數：") +
           QString::number(r.added));
    return out;
}

} // namespace

CollectOutcome collectTerminal(Connection &cn, TerminalLink &link, int addr, int port, const CollectHooks &hooks)
{
    const QDateTime started = Clock::now();
    qint64 lines = 0, added = 0;
    const CollectOutcome out = gather(cn, link, addr, port, hooks, &lines, &added);
    QString outcome = out.finalStatus;
    if (out.error && !out.error.text.isEmpty()) outcome += QStringLiteral("（%1）").arg(oneLine(out.error.text));
    if (!out.afterwards.isEmpty()) outcome += QStringLiteral("（%1）").arg(oneLine(out.afterwards));
    if (!out.notes.heldBackText.isEmpty()) outcome += QStringLiteral("（%1）").arg(oneLine(out.notes.heldBackText));
    if (!out.notes.clockText.isEmpty()) outcome += QStringLiteral("（%1）").arg(oneLine(out.notes.clockText));
    if (out.stage == CollectOutcome::Watched) {
        // Nothing was tried: the terminal's history keeps the watch's session
        // as its last outcome, and the log says it was refused, not failed.
        tellUnaudited(audit(cn, QStringLiteral("collect"), QStringLiteral("addr=%1 port=%2").arg(addr).arg(port), QStringLiteral("refused: ") + outcome));
        return out;
    }
    // History beside the collection: its failure is told, the collection stands.
    Error history;
    if (!recordCollection(
            cn, CollectRecord{started, Clock::now(), addr, port, lines, added, outcome, out.notes.clockOffset, out.notes.heldBack, resultCode(out)}, &history))
        qWarning("collection history: %s", qPrintable(history.text));
    tellUnaudited(audit(cn, QStringLiteral("collect"), QStringLiteral("addr=%1 port=%2").arg(addr).arg(port),
                        (out.collected ? QStringLiteral("ok ") : QStringLiteral("failed: ")) + outcome));
    return out;
}

std::optional<QList<TerminalRow>> inOutTerminals(Connection &cn, Error *err)
{
    Error e;
    const auto rs = cn.query(QStringLiteral("Select MachAddr,ComX From MachineInfo Where MachDesc='進出登記' Order By MachAddr,ComX"));
    if (!rs.report(err)) return std::nullopt;
    QList<TerminalRow> out;
    for (const auto &r : rs->rows())
        out << TerminalRow{r[0].toInt(), r[1].toInt()};
    return out;
}

QString TerminalState::liveText() const
{
    if (!watched) return {};
    if (!liveSession) return QStringLiteral("即時接收中");
    const QString at = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    const QString state = watchState(), since = liveSession->stateSince.toString(at);
    if (state == QLatin1String("catching-up")) return QStringLiteral("即時接收：正在補齊考勤機上的記錄（%1 起），可照常讀取").arg(since);
    if (state == QLatin1String("terminal-lost")) return QStringLiteral("即時接收：與考勤機的連線中斷（%1 起），重新連線中，可照常讀取").arg(since);
    if (state == QLatin1String("database-lost")) return QStringLiteral("即時接收：與資料庫的連線中斷（%1 起），可照常讀取").arg(since);
    if (state == QLatin1String("stalled"))
        return QStringLiteral("即時接收：%1 起沒有確認打卡已儲存，可能停頓了，可照常讀取")
            .arg((liveSession->freshUntil.isValid() ? liveSession->freshUntil : liveSession->stateSince).toString(at));
    return liveSession->added > 0 || liveSession->lines > 0
               ? QStringLiteral("即時接收中：%1 起連線，最後一筆打卡 %2").arg(liveSession->started.toString(at), liveSession->ended.toString(at))
               : QStringLiteral("即時接收中：%1 起連線，尚未收到打卡").arg(liveSession->started.toString(at));
}

QString TerminalState::watchState() const
{
    const QString own = liveSession ? liveSession->watchState : QString();
    if (watched) {
        if (own.isEmpty()) return QStringLiteral("live"); // a watch from before the states
        // Holding the lock but not yet telling its session, or no longer
        // telling it in time (frozen, blocked, its stores failing): not live.
        if (own == QLatin1String("stopped")) return QStringLiteral("stalled");
        if (liveSession->freshUntil.isValid() && liveSession->freshUntil < Clock::now()) return QStringLiteral("stalled");
        return own;
    }
    // A session that never said it stopped, without its lock: the watch
    // lost its database session (or was killed).
    if (!own.isEmpty() && own != QLatin1String("stopped")) return QStringLiteral("database-lost");
    return {};
}

namespace {
// The terminal's watch as one terminal's status sees it: whether one holds
// the lock, and then its newest session.
Result<TerminalState> watchOf(Connection &cn, int addr, int port)
{
    TerminalState s{TerminalRow{addr, port}, {}, {}};
    const auto watched = terminalWatched(cn, addr);
    if (!watched.ok()) return Failure{watched.error()};
    s.watched = *watched;
    if (!s.watched) return s;
    // Its session row is among the newest (collections come after it).
    Error e;
    const auto history = collectionHistory(cn, addr, 50, &e);
    if (!history) return Failure{e};
    for (const CollectRecord &r : *history)
        if (r.port == port && r.result == QLatin1String("live")) {
            s.liveSession = r;
            break;
        }
    return s;
}
} // namespace

Result<QString> watchStateOf(Connection &cn, int addr, int port)
{
    const auto s = watchOf(cn, addr, port);
    if (!s.ok()) return Failure{s.error()};
    return s->watched ? s->watchState() : QString();
}

std::optional<QString> liveStateText(Connection &cn, int addr, int port, Error *err)
{
    const auto s = watchOf(cn, addr, port);
    if (!s.report(err)) return std::nullopt;
    return s->liveText();
}

QDateTime TerminalState::completeTo() const
{
    if (watchState() == QLatin1String("live") && liveSession && liveSession->completeTo.isValid()) return liveSession->completeTo;
    return lastSuccess ? lastSuccess->started : QDateTime();
}

namespace {
// The completeTo of a terminal never collected well: before any day.
const QDateTime kNeverComplete(QDate(1900, 1, 1), QTime(0, 0));
} // namespace

QString SiteComplete::missingText(const QDate &lastDay) const
{
    if (!to.isValid() || QDateTime(lastDay.addDays(1), QTime(0, 0)) <= to) return {};
    if (to == kNeverComplete) return QStringLiteral("%1 尚未采集").arg(heldBy);
    return QStringLiteral("資料完整至 %1；%2 尚未采集之後的打卡").arg(to.toString(QStringLiteral("yyyy/M/d HH:mm")), heldBy);
}

std::optional<SiteComplete> siteCompleteTo(Connection &cn, Error *err)
{
    const auto states = inOutTerminalStates(cn, err);
    if (!states) return std::nullopt;
    SiteComplete out;
    for (const TerminalState &s : *states) {
        if (!s.last && !s.liveSession) continue; // never collected: its punches come by file
        // One never collected well holds every day back.
        const QDateTime to = s.completeTo().isValid() ? s.completeTo() : kNeverComplete;
        if (!out.to.isValid() || to < out.to) {
            out.to = to;
            out.heldBy = QStringLiteral("機器[%1]").arg(s.terminal.addr);
        }
    }
    return out;
}

std::optional<QList<TerminalState>> inOutTerminalStates(Connection &cn, Error *err)
{
    const auto terminals = inOutTerminals(cn, err);
    if (!terminals) return std::nullopt;
    const auto history = collectionHistory(cn, -1, 0, err);
    if (!history) return std::nullopt;
    QList<TerminalState> out;
    for (const TerminalRow &t : *terminals) {
        TerminalState s{t, {}, {}};
        for (const CollectRecord &r : *history) { // newest first
            if (r.addr != t.addr || r.port != t.comX) continue;
            if (!s.last) s.last = r;
            if (!s.lastSuccess && r.succeeded()) s.lastSuccess = r;
            if (!s.liveSession && r.result == QLatin1String("live")) s.liveSession = r;
            if (s.lastSuccess && s.liveSession) break;
        }
        const auto watched = terminalWatched(cn, t.addr);
        if (!watched.report(err)) return std::nullopt;
        s.watched = *watched;
        out << s;
    }
    return out;
}

} // namespace att
