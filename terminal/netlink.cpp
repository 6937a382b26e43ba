#include "netlink.h"
#include "heldback.h"

#include "common/core/recordline.h"
#include "common/core/clock.h"
#include "common/core/interrupt.h"
#include "common/core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QScopeGuard>
#include <QSettings>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace att {

namespace {

constexpr int kTcpChunk = 65472;
// Over UDP a part is asked for in one datagram's worth (see udpPart).
constexpr int kUdpPart = 1024;
constexpr int kUdpAttempts = 8;
constexpr qint64 kLargestFrame = 1 << 20;
constexpr qint64 kLargestDataSet = 256 << 20;

QString sysError(int e)
{
    return QString::fromLocal8Bit(std::strerror(e));
}

QString commandName(quint16 c)
{
    switch (c) {
    case zk::AckError:
        return QStringLiteral("錯誤");
    case zk::AckUnauth:
        return QStringLiteral("未授權");
    case zk::AckUnknown:
        return QStringLiteral("不認得的命令");
    case zk::AckRetry:
        return QStringLiteral("請重試");
    default:
        return QString::number(c);
    }
}

} // namespace

QString NetTerminalConfig::where() const
{
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1:%2%3").arg(h).arg(port).arg(udp ? QStringLiteral("/udp") : QString());
}

std::optional<NetTerminalConfig> netTerminalConfig(int addr, Error *err)
{
    if (const auto problem = terminalsSettingsProblem()) {
        if (err) *err = Error(ErrTerminal, *problem);
        return std::nullopt;
    }
    QSettings s(terminalsSettingsPath(), QSettings::IniFormat);
    const QString group = QStringLiteral("terminal-%1").arg(addr);
    if (!s.childGroups().contains(group)) return std::nullopt;
    const QString byDefault = s.value(QStringLiteral("link/backend"), QStringLiteral("simulator")).toString().trimmed().toLower();
    s.beginGroup(group);
    const QString backend = s.value(QStringLiteral("backend"), byDefault).toString().trimmed().toLower();
    if (backend != QLatin1String("network")) {
        // A misspelt backend is refused, never taken for another one.
        if (backend != QLatin1String("simulator") && backend != QLatin1String("external") && err) *err = Error(ErrTerminal, unknownBackendText(backend));
        return std::nullopt;
    }
    const auto fail = [&](const QString &key, const QString &why) {
        if (err) *err = Error(ErrTerminal, QStringLiteral("%1 的 [%2] %3：%4").arg(terminalsSettingsPath(), group, key, why));
        return std::nullopt;
    };
    NetTerminalConfig c;
    c.host = s.value(QStringLiteral("host")).toString().trimmed();
    if (c.host.isEmpty()) return fail(QStringLiteral("host"), QStringLiteral("沒有填考勤機的網路位址"));
    bool ok = false;
    const int port = s.value(QStringLiteral("port"), zk::kDefaultPort).toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return fail(QStringLiteral("port"), QStringLiteral("「%1」不是 1 到 65535 的埠號").arg(s.value(QStringLiteral("port")).toString()));
    c.port = quint16(port);
    const QString transport = s.value(QStringLiteral("transport"), QStringLiteral("tcp")).toString().trimmed().toLower();
    if (transport != QLatin1String("tcp") && transport != QLatin1String("udp"))
        return fail(QStringLiteral("transport"), QStringLiteral("「%1」應為 tcp 或 udp").arg(transport));
    c.udp = transport == QLatin1String("udp");
    // The key is named, never shown: it stays in this file alone.
    const QString key = s.value(QStringLiteral("key")).toString().trimmed();
    if (!key.isEmpty()) {
        const qulonglong k = key.toULongLong(&ok);
        if (!ok || k > 0xffffffffULL) return fail(QStringLiteral("key"), QStringLiteral("通訊密碼須為 0 到 4294967295 的數字"));
        c.key = quint32(k);
    }
    const double timeout = s.value(QStringLiteral("timeout"), 10).toDouble(&ok);
    if (!ok || timeout <= 0 || timeout > 3600) return fail(QStringLiteral("timeout"), QStringLiteral("須為 0 到 3600 之間的秒數"));
    c.timeoutMs = int(timeout * 1000);
    const QString clear = s.value(QStringLiteral("clear"), QStringLiteral("off")).toString().trimmed().toLower();
    if (clear != QLatin1String("off") && clear != QLatin1String("after-import") && !clear.isEmpty())
        return fail(QStringLiteral("clear"), QStringLiteral("「%1」應為 off 或 after-import").arg(clear));
    c.clearAfterImport = clear == QLatin1String("after-import");
    const int chunk = s.value(QStringLiteral("chunk"), 0).toInt(&ok);
    if (!ok || chunk < 0 || chunk > kTcpChunk) return fail(QStringLiteral("chunk"), QStringLiteral("須為 0 到 %1 的位元組數").arg(kTcpChunk));
    c.chunk = chunk;
    const QString card = s.value(QStringLiteral("card")).toString().trimmed().toLower();
    if (card == QLatin1String("number"))
        c.card = NetTerminalConfig::CardRule::Number;
    else if (card == QLatin1String("user-id"))
        c.card = NetTerminalConfig::CardRule::UserId;
    else if (!card.isEmpty())
        return fail(QStringLiteral("card"), QStringLiteral("「%1」應為 number 或 user-id").arg(card));
    const QString clock = s.value(QStringLiteral("clock"), QStringLiteral("keep")).toString().trimmed().toLower();
    if (clock != QLatin1String("keep") && clock != QLatin1String("sync") && clock != QLatin1String("sync-across-zones") && !clock.isEmpty())
        return fail(QStringLiteral("clock"), QStringLiteral("「%1」應為 keep、sync 或 sync-across-zones").arg(clock));
    c.syncClock = clock.startsWith(QLatin1String("sync"));
    c.syncAcrossZones = clock == QLatin1String("sync-across-zones");
    const QString zone = s.value(QStringLiteral("timezone")).toString().trimmed();
    if (!zone.isEmpty()) {
        c.zone = QTimeZone(zone.toUtf8());
        if (!c.zone.isValid()) return fail(QStringLiteral("timezone"), QStringLiteral("「%1」不是時區名稱（例如 Asia/Taipei）").arg(zone));
    }
    const int tolerance = s.value(QStringLiteral("clock_tolerance"), 60).toInt(&ok);
    if (!ok || tolerance < 0) return fail(QStringLiteral("clock_tolerance"), QStringLiteral("須為不小於 0 的秒數"));
    c.clockToleranceS = tolerance;
    const int keepAlive = s.value(QStringLiteral("keepalive"), 10).toInt(&ok);
    if (!ok || keepAlive < 1 || keepAlive > 30) return fail(QStringLiteral("keepalive"), QStringLiteral("須為 1 到 30 的秒數"));
    c.keepAliveS = keepAlive;
    return c;
}

// --- one session ------------------------------------------------------------

ZkClient::ZkClient(NetTerminalConfig config, std::function<void()> idle) : m_config(std::move(config)), m_idle(std::move(idle)) {}

int ZkClient::waitFor(short events, const QDeadlineTimer &deadline)
{
    // In slices, so whoever waits with us is called now and then, and a stop
    // request (SIGINT, SIGTERM) ends the wait within a tenth of a second;
    // the short attempt to enable the terminal again still waits.
    for (;;) {
        if (interruptSignal() != 0 && !m_restoring) {
            m_interrupted = true;
            return 0;
        }
        pollfd p{m_fd, events, 0};
        const qint64 left = std::max<qint64>(0, deadline.remainingTime());
        const int n = ::poll(&p, 1, int(std::min<qint64>(left, m_idle ? 50 : 100)));
        if (n < 0 && errno == EINTR) continue;
        if (n != 0 || left == 0 || deadline.hasExpired()) return n;
        if (m_idle) m_idle();
    }
}

ZkClient::~ZkClient()
{
    close();
}

QString ZkClient::refusedText() const
{
    QString t = QStringLiteral("考勤機 %1 拒絕連線：那裡沒有程式在等候，請確認考勤機已開機、位址與埠號正確").arg(m_config.where());
    // Many terminals answer on UDP only.
    if (!m_config.udp) t += QStringLiteral("；若這台考勤機只用 UDP，請在 terminals.ini 寫上 transport=udp");
    return t;
}

QString ZkClient::timedOut(const QString &step) const
{
    if (m_interrupted) return QStringLiteral("已中斷：等候考勤機 %1（%2）時收到停止的信號").arg(m_config.where(), step);
    return QStringLiteral("考勤機 %1 在 %2 秒內沒有回應（%3）：請確認考勤機已開機、網路正常").arg(m_config.where()).arg(m_config.timeoutMs / 1000.0).arg(step);
}

bool ZkClient::open(QString *why)
{
    close();
    const QString where = m_config.where();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = m_config.udp ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(m_config.host.toUtf8().constData(), QByteArray::number(m_config.port).constData(), &hints, &found);
    if (rc != 0) {
        *why = QStringLiteral("找不到考勤機 %1：主機名稱無法解析（%2）").arg(where, QString::fromLocal8Bit(::gai_strerror(rc)));
        return false;
    }
    const QDeadlineTimer deadline(m_config.timeoutMs);
    int lastErr = 0;
    for (addrinfo *ai = found; ai && m_fd < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            m_fd = fd;
            break;
        }
        if (errno != EINPROGRESS) {
            lastErr = errno;
            ::close(fd);
            continue;
        }
        m_fd = fd;
        const int n = waitFor(POLLOUT, deadline);
        m_fd = -1;
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (n == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (n == 1 && soErr == 0) {
            m_fd = fd;
            break;
        }
        lastErr = n == 0 ? ETIMEDOUT : (soErr ? soErr : errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (m_fd < 0) {
        if (lastErr == ECONNREFUSED)
            *why = refusedText();
        else if (lastErr == ETIMEDOUT)
            *why = timedOut(QStringLiteral("連線"));
        else if (lastErr == EHOSTUNREACH || lastErr == ENETUNREACH || lastErr == EADDRNOTAVAIL)
            *why = QStringLiteral("無法到達考勤機 %1：網路不通或沒有這台主機（%2）").arg(where, sysError(lastErr));
        else
            *why = QStringLiteral("無法連線到考勤機 %1：%2").arg(where, sysError(lastErr));
        return false;
    }
    if (!m_config.udp) {
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (m_config.udp) {
        // Room for a burst of events while the program is busy elsewhere
        // (the kernel caps it at its own limit).
        const int bytes = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    m_session = 0;
    m_reply = 0;
    m_broken = false;
    auto reply = command(zk::CmdConnect, {}, QStringLiteral("連線"), why);
    if (!reply) return false;
    m_session = reply->session;
    if (reply->command == zk::AckUnauth) {
        if (!m_config.key) {
            *why = QStringLiteral("考勤機 %1 要求通訊密碼：請在 terminals.ini 填上這台考勤機的 key").arg(where);
            return false;
        }
        reply = command(zk::CmdAuth, zk::commKeyAnswer(*m_config.key, m_session), QStringLiteral("通訊密碼"), why);
        if (!reply) return false;
    }
    if (reply->command == zk::AckUnauth) {
        *why = QStringLiteral("考勤機 %1 不接受通訊密碼：terminals.ini 中的 key 與考勤機上設定的不同").arg(where);
        return false;
    }
    if (reply->command != zk::AckOk) {
        *why = QStringLiteral("考勤機 %1 拒絕連線（回應：%2）").arg(where, commandName(reply->command));
        return false;
    }
    m_connected = true;
    return true;
}

bool ZkClient::send(quint16 cmd, const QByteArray &data, QString *why)
{
    return sendPayload(zk::payload(cmd, m_session, m_reply, data), why);
}

bool ZkClient::sendPayload(const QByteArray &p, QString *why)
{
    const QByteArray bytes = m_config.udp ? p : zk::tcpFrame(p);
    qint64 sent = 0;
    const QDeadlineTimer deadline(m_config.timeoutMs);
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(POLLOUT, deadline) <= 0) {
                *why = timedOut(QStringLiteral("傳送"));
                return false;
            }
            continue;
        }
        const int e = errno;
        *why = e == ECONNREFUSED ? refusedText() : QStringLiteral("無法傳送到考勤機 %1：%2").arg(m_config.where(), sysError(e));
        return false;
    }
    return true;
}

bool ZkClient::readExactly(char *to, qint64 n, const QDeadlineTimer &deadline, const QString &step, QString *why)
{
    qint64 got = 0;
    while (got < n) {
        if (waitFor(POLLIN, deadline) <= 0) {
            *why = timedOut(step);
            return false;
        }
        const ssize_t r = ::recv(m_fd, to + got, size_t(n - got), 0);
        if (r > 0) {
            got += r;
            continue;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        *why = r == 0 ? QStringLiteral("考勤機 %1 在「%2」時中斷了連線").arg(m_config.where(), step)
                      : QStringLiteral("考勤機 %1 在「%2」時連線出錯：%3").arg(m_config.where(), step, sysError(errno));
        return false;
    }
    return true;
}

std::optional<zk::Packet> ZkClient::readPacket(const QString &step, const QDeadlineTimer &deadline, QString *why, bool *expired)
{
    if (expired) *expired = false;
    for (;;) {
        QByteArray payload;
        if (m_config.udp) {
            if (waitFor(POLLIN, deadline) <= 0) {
                *why = timedOut(step);
                if (expired) *expired = true;
                return std::nullopt;
            }
            payload.resize(65536);
            const ssize_t r = ::recv(m_fd, payload.data(), size_t(payload.size()), 0);
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                const int e = errno;
                *why = e == ECONNREFUSED ? refusedText() : QStringLiteral("考勤機 %1 在「%2」時連線出錯：%3").arg(m_config.where(), step, sysError(e));
                return std::nullopt;
            }
            payload.truncate(r);
        } else {
            QByteArray header(zk::kFrameHeader, '\0');
            if (!readExactly(header.data(), header.size(), deadline, step, why)) return std::nullopt;
            const auto size = zk::frameSize(header);
            if (!size || *size < zk::kPayloadHeader || *size > kLargestFrame) {
                *why = QStringLiteral("%1 的回應不是考勤機的封包（步驟：%2）").arg(m_config.where(), step);
                return std::nullopt;
            }
            payload.resize(qsizetype(*size));
            if (!readExactly(payload.data(), payload.size(), deadline, step, why)) return std::nullopt;
        }
        const auto p = zk::parsePayload(payload);
        if (!p) {
            if (m_config.udp) continue; // a stray datagram
            *why = QStringLiteral("%1 的回應不是考勤機的封包（步驟：%2）").arg(m_config.where(), step);
            return std::nullopt;
        }
        return p;
    }
}

bool ZkClient::keepEvent(const zk::Packet &p, QString *why)
{
    // An attendance event asked for is kept, and acknowledged, or the
    // terminal sends it again; other events are passed over.
    if (!m_eventsWanted || p.session != zk::kEventAttendance) return true;
    if (!sendPayload(zk::payload(zk::AckOk, m_session, 0), why)) return false;
    if (const auto e = zk::parseAttendanceEvent(p.data)) m_events << *e;
    return true;
}

std::optional<zk::Packet> ZkClient::receive(const QString &step, const QDeadlineTimer &deadline, QString *why, bool *expired)
{
    for (;;) {
        auto p = readPacket(step, deadline, why, expired);
        if (!p) return std::nullopt;
        // Events the terminal reports on its own, and late answers to an
        // earlier datagram, are not this request's reply.
        if (p->command == zk::CmdRegEvent) {
            if (!keepEvent(*p, why)) return std::nullopt;
            continue;
        }
        if (m_config.udp && p->reply != m_reply) continue;
        return p;
    }
}

std::optional<zk::Packet> ZkClient::command(quint16 cmd, const QByteArray &data, const QString &step, QString *why)
{
    if (m_fd < 0 || m_broken) {
        *why = QStringLiteral("考勤機 %1 未連線").arg(m_config.where());
        return std::nullopt;
    }
    if (cmd != zk::CmdConnect) m_reply = quint16(m_reply + 1);
    const QDeadlineTimer deadline(m_config.timeoutMs);
    // A terminal that failed once is not waited for again in this session:
    // restore() makes the one short attempt that follows a failure.
    for (int attempt = 0;; ++attempt) {
        if (!send(cmd, data, why)) {
            m_broken = true;
            return std::nullopt;
        }
        if (!m_config.udp) {
            auto p = receive(step, deadline, why);
            if (!p) m_broken = true;
            if (p && sessionEnded(cmd, *p, step, why)) return std::nullopt;
            return p;
        }
        // Over UDP a request or its answer may be lost: the same request goes
        // again with the same reply number, which the terminal takes for a
        // repeat, until the step's deadline.
        bool expired = false;
        auto p = receive(step, QDeadlineTimer(std::min<qint64>(retryInterval(attempt), deadline.remainingTime())), why, &expired);
        if (p) {
            if (attempt == 0) noteRoundTrip(m_config.timeoutMs - deadline.remainingTime());
            if (sessionEnded(cmd, *p, step, why)) return std::nullopt;
            return p;
        }
        if (!expired || m_interrupted || deadline.hasExpired() || attempt + 1 >= kUdpAttempts) {
            if (expired) *why = timedOut(step);
            m_broken = true;
            return std::nullopt;
        }
    }
}

bool ZkClient::sessionEnded(quint16 cmd, const zk::Packet &p, const QString &step, QString *why)
{
    // Once connected, a terminal that no longer knows the session (it was
    // restarted, or dropped the session) answers "not authorised" or under
    // another session number: the session is over, whatever the command.
    if (cmd == zk::CmdConnect || cmd == zk::CmdAuth || !m_connected) return false;
    if (p.command != zk::AckUnauth && (p.session == m_session || p.session == 0)) return false;
    *why = QStringLiteral("考勤機 %1 已不認得這個連線（%2：回應 %3）：它可能重新開機了").arg(m_config.where(), step, commandName(p.command));
    m_broken = true;
    return true;
}

qint64 ZkClient::retryInterval(int attempt) const
{
    // Several round trips' time at first, then longer: a slow network is not
    // flooded, a lost datagram costs a fraction of the step's deadline.
    const qint64 first = std::clamp<qint64>(4 * m_roundTripMs, 150, 1000);
    return std::min<qint64>(first << std::min(attempt, 4), 3000);
}

void ZkClient::noteRoundTrip(qint64 ms)
{
    // Only answers to a first sending count: after a repeat, which sending
    // was answered is unknown, and the time since the first would take every
    // lost datagram for a slow network (the next waits growing to seconds).
    m_roundTripMs = m_roundTripMs <= 0 ? ms : (3 * m_roundTripMs + ms) / 4;
}

bool ZkClient::acked(quint16 cmd, const QByteArray &data, const QString &step, const QString &refused, QString *why)
{
    const auto r = command(cmd, data, step, why);
    if (!r) return false;
    if (r->command != zk::AckOk) {
        *why = QStringLiteral("考勤機 %1 不肯%2（回應：%3）").arg(m_config.where(), refused, commandName(r->command));
        return false;
    }
    return true;
}

std::optional<QList<zk::DeviceUser>> ZkClient::users(QString *why)
{
    const auto n = counts(why);
    if (!n) return std::nullopt;
    QByteArray set;
    if (!readDataSet(
            DataSet::Users, QStringLiteral("用戶資料"),
            [&](const QByteArray &b) {
                set += b;
                return set.size() <= kLargestDataSet;
            },
            why))
        return std::nullopt;
    auto users = zk::parseUsers(set, n->users, why);
    if (!users) *why = QStringLiteral("考勤機 %1 的用戶資料無法解讀：%2").arg(m_config.where(), *why);
    return users;
}

bool ZkClient::registerEvents(QString *why)
{
    QByteArray flags(4, '\0');
    qToLittleEndian<quint32>(zk::kEventAttendance, flags.data());
    m_eventsWanted = true;
    return acked(zk::CmdRegEvent, flags, QStringLiteral("登記即時打卡"), QStringLiteral("傳送即時打卡"), why);
}

std::optional<QList<zk::LiveEvent>> ZkClient::waitForEvents(int ms, QString *why)
{
    if (m_fd < 0 || m_broken) {
        *why = QStringLiteral("考勤機 %1 未連線").arg(m_config.where());
        return std::nullopt;
    }
    // Whatever comes now is an event or a late answer (passed over); a
    // packet that has begun to come is read whole within the step's timeout.
    const QDeadlineTimer until(ms);
    while (m_events.isEmpty() && !until.hasExpired() && !m_interrupted) {
        const int ready = waitFor(POLLIN, until);
        if (ready < 0) {
            *why = QStringLiteral("考勤機 %1 的連線出錯：%2").arg(m_config.where(), sysError(errno));
            m_broken = true;
            return std::nullopt;
        }
        if (ready == 0) break;
        const auto p = readPacket(QStringLiteral("接收即時打卡"), QDeadlineTimer(m_config.timeoutMs), why);
        if (!p || (p->command == zk::CmdRegEvent && !keepEvent(*p, why))) {
            m_broken = true;
            return std::nullopt;
        }
    }
    QList<zk::LiveEvent> out;
    out.swap(m_events);
    return out;
}

bool ZkClient::disable(QString *why)
{
    return acked(zk::CmdDisableDevice, QByteArray(4, '\0'), QStringLiteral("暫停考勤機"), QStringLiteral("暫停打卡"), why);
}

bool ZkClient::enable(QString *why)
{
    return acked(zk::CmdEnableDevice, {}, QStringLiteral("恢復考勤機"), QStringLiteral("恢復打卡"), why);
}

std::optional<zk::Counts> ZkClient::counts(QString *why)
{
    const auto r = command(zk::CmdGetFreeSizes, {}, QStringLiteral("讀取記錄數"), why);
    if (!r) return std::nullopt;
    if (r->command != zk::AckOk) return zk::Counts{}; // an older terminal: the sizes tell
    return zk::parseFreeSizes(r->data).value_or(zk::Counts{});
}

std::optional<QDateTime> ZkClient::time(QString *why)
{
    const auto r = command(zk::CmdGetTime, {}, QStringLiteral("讀取時鐘"), why);
    if (!r) return std::nullopt;
    if (r->command != zk::AckOk || r->data.size() < 4) {
        *why = QStringLiteral("考勤機 %1 沒有告知時間（回應：%2）").arg(m_config.where(), commandName(r->command));
        return std::nullopt;
    }
    const quint32 t = qFromLittleEndian<quint32>(r->data.constData());
    const QDateTime d = zk::decodeTime(t);
    if (!d.isValid()) *why = QStringLiteral("考勤機 %1 的時鐘 %2 不是有效的時間").arg(m_config.where()).arg(t);
    return d.isValid() ? std::optional<QDateTime>(d) : std::nullopt;
}

bool ZkClient::setTime(const QDateTime &t, QString *why)
{
    QByteArray data(4, '\0');
    qToLittleEndian<quint32>(zk::encodeTime(t), data.data());
    if (!acked(zk::CmdSetTime, data, QStringLiteral("設定時鐘"), QStringLiteral("設定時鐘"), why)) return false;
    QString ignored;
    command(zk::CmdRefreshData, {}, QStringLiteral("更新考勤機資料"), &ignored);
    return true;
}

std::optional<qint64> ZkClient::readDataSet(DataSet which, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why)
{
    const QString where = m_config.where();
    const QString step = QStringLiteral("讀取%1").arg(what);
    auto first = command(zk::CmdDataWrrq, which == DataSet::Records ? zk::readRecordsRequest() : zk::readUsersRequest(), step, why);
    if (!first) return std::nullopt;
    if (first->command == zk::AckUnknown) {
        // Older firmware reads each set with a command of its own.
        const quint16 cmd = which == DataSet::Records ? zk::CmdAttLogRrq : zk::CmdUserTempRrq;
        const QByteArray data = which == DataSet::Records ? QByteArray() : QByteArray(1, '\x05');
        if (m_config.udp) return readOlderOverUdp(cmd, data, what, sink, why);
        first = command(cmd, data, step, why);
        if (!first) return std::nullopt;
    }
    if (first->command == zk::CmdData) {
        // Small enough for one packet: the set inline.
        if (!sink(first->data)) {
            *why = QStringLiteral("無法保存考勤機 %1 的%2").arg(where, what);
            return std::nullopt;
        }
        return first->data.size();
    }
    if (first->command == zk::CmdPrepareData && first->data.size() >= 4) return readStreamed(*first, what, sink, why);
    if (first->command == zk::AckOk && first->data.size() >= 5) return readChunked(*first, what, sink, why);
    *why = QStringLiteral("考勤機 %1 沒有送出%2（回應：%3）").arg(where, what, commandName(first->command));
    return std::nullopt;
}

std::optional<qint64> ZkClient::readChunked(const zk::Packet &first, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why)
{
    const quint32 size = qFromLittleEndian<quint32>(first.data.constData() + 1);
    if (!sizeAcceptable(size, what, why)) return std::nullopt;
    qint64 have = 0;
    int chunk = m_config.chunk > 0 ? m_config.chunk : (m_config.udp ? kUdpPart : kTcpChunk);
    while (have < qint64(size)) {
        const quint32 want = std::min<quint32>(quint32(chunk), size - quint32(have));
        QByteArray ask(8, '\0');
        qToLittleEndian<quint32>(quint32(have), ask.data());
        qToLittleEndian<quint32>(want, ask.data() + 4);
        const auto part = m_config.udp ? udpPart(ask, want, what, &chunk, why) : tcpPart(ask, want, what, why);
        if (!part) return m_broken ? cutShort(what, have, size, why) : std::nullopt;
        if (!sink(*part)) {
            *why = QStringLiteral("無法保存考勤機 %1 的%2").arg(m_config.where(), what);
            return std::nullopt;
        }
        have += part->size();
    }
    return finishDataSet(size, have, sink);
}

std::optional<QByteArray> ZkClient::tcpPart(const QByteArray &ask, quint32 want, const QString &what, QString *why)
{
    // A stream keeps the order of its bytes: the part may come in any
    // number of data packets.
    m_reply = quint16(m_reply + 1);
    if (!send(zk::CmdDataRdy, ask, why)) {
        m_broken = true;
        return std::nullopt;
    }
    // One deadline for the whole part: "prepare" and empty data packets
    // count against it like any other wait.
    const QString step = QStringLiteral("接收%1").arg(what);
    const QDeadlineTimer deadline(m_config.timeoutMs);
    QByteArray got;
    for (;;) {
        const auto p = receive(step, deadline, why);
        if (!p) {
            m_broken = true;
            return std::nullopt;
        }
        if (p->command == zk::CmdPrepareData) continue;
        if (p->command == zk::CmdData) {
            if (got.size() + p->data.size() > qint64(want)) {
                m_broken = true;
                *why = QStringLiteral("考勤機 %1 送出的%2比要求的多（%3 > %4 位元組）").arg(m_config.where(), what).arg(got.size() + p->data.size()).arg(want);
                return std::nullopt;
            }
            got += p->data;
            continue;
        }
        if (p->command == zk::AckOk) break;
        m_broken = true;
        *why = QStringLiteral("傳送途中收到回應「%1」").arg(commandName(p->command));
        return std::nullopt;
    }
    if (got.size() != qint64(want)) {
        m_broken = true;
        *why = QStringLiteral("這一段應有 %1 位元組，只收到 %2").arg(want).arg(got.size());
        return std::nullopt;
    }
    return got;
}

std::optional<QByteArray> ZkClient::udpPart(const QByteArray &ask, quint32 want, const QString &what, int *chunk, QString *why)
{
    // Datagrams may be lost, repeated or overtake one another, and a data
    // packet says nothing of where its bytes belong. A part is accepted only
    // as one data packet holding all of it: then the order of its bytes is
    // the terminal's own. A terminal that cuts the part into smaller packets
    // is asked again for parts of its packets' size; a lost answer is asked
    // for again under the same reply number; anything answering an earlier
    // request is passed over by its reply number.
    const QString step = QStringLiteral("接收%1").arg(what);
    const QDeadlineTimer deadline(m_config.timeoutMs);
    m_reply = quint16(m_reply + 1);
    for (int attempt = 0;; ++attempt) {
        if (!send(zk::CmdDataRdy, ask, why)) {
            m_broken = true;
            return std::nullopt;
        }
        const QDeadlineTimer wait(std::min<qint64>(retryInterval(attempt), deadline.remainingTime()));
        for (;;) {
            bool expired = false;
            const auto p = receive(step, wait, why, &expired);
            if (!p) {
                if (!expired) {
                    m_broken = true;
                    return std::nullopt;
                }
                break;
            }
            if (p->command == zk::CmdPrepareData || p->command == zk::AckOk) continue;
            if (p->command != zk::CmdData) {
                m_broken = true;
                *why = QStringLiteral("傳送途中收到回應「%1」").arg(commandName(p->command));
                return std::nullopt;
            }
            if (p->data.size() == qint64(want)) {
                if (attempt == 0) noteRoundTrip(m_config.timeoutMs - deadline.remainingTime());
                return p->data;
            }
            if (p->data.size() > qint64(want)) {
                m_broken = true;
                *why = QStringLiteral("考勤機 %1 送出的%2比要求的多（%3 > %4 位元組）").arg(m_config.where(), what).arg(p->data.size()).arg(want);
                return std::nullopt;
            }
            if (p->data.isEmpty()) continue;
            // Smaller packets than the part: their order cannot be known. The
            // part is asked for again, no larger than this packet, under a new
            // reply number so that the rest of this answer is passed over.
            *chunk = int(p->data.size());
            QByteArray smaller = ask;
            qToLittleEndian<quint32>(quint32(*chunk), smaller.data() + 4);
            return udpPart(smaller, quint32(*chunk), what, chunk, why);
        }
        if (m_interrupted || deadline.hasExpired() || attempt + 1 >= kUdpAttempts) {
            m_broken = true;
            *why = timedOut(step);
            return std::nullopt;
        }
    }
}

bool ZkClient::sizeAcceptable(quint32 size, const QString &what, QString *why) const
{
    if (size <= kLargestDataSet) return true;
    *why = QStringLiteral("考勤機 %1 說%2有 %3 位元組，超過可接受的大小").arg(m_config.where(), what).arg(size);
    return false;
}

std::nullopt_t ZkClient::cutShort(const QString &what, qint64 have, quint32 size, QString *why)
{
    m_broken = true;
    *why = QStringLiteral("考勤機 %1 的%2只傳了 %3 / %4 位元組就中斷，這次沒有儲存任何記錄：%5").arg(m_config.where(), what).arg(have).arg(size).arg(*why);
    return std::nullopt;
}

qint64 ZkClient::finishDataSet(quint32 size, qint64 have, const std::function<bool(const QByteArray &)> &sink)
{
    QString ignored;
    command(zk::CmdFreeData, {}, QStringLiteral("釋放緩衝"), &ignored);
    if (size == 0) {
        sink(QByteArray(4, '\0'));
        return 4;
    }
    return have;
}

std::optional<qint64> ZkClient::readStreamed(const zk::Packet &first, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why)
{
    // Older firmware announces the size and sends the whole set unasked,
    // then an acknowledgement. A wait ends at the step's deadline unless data
    // arrived meanwhile: packets without data never extend it.
    const QString where = m_config.where();
    const quint32 size = qFromLittleEndian<quint32>(first.data.constData());
    if (!sizeAcceptable(size, what, why)) return std::nullopt;
    const QString step = QStringLiteral("接收%1").arg(what);
    qint64 have = 0;
    QDeadlineTimer deadline(m_config.timeoutMs);
    for (;;) {
        const auto p = receive(step, deadline, why);
        if (!p) return cutShort(what, have, size, why);
        if (p->command == zk::CmdData && !p->data.isEmpty()) {
            if (have + p->data.size() > qint64(size)) {
                m_broken = true;
                *why = QStringLiteral("考勤機 %1 送出的%2比它說的多（超過 %3 位元組）").arg(where, what).arg(size);
                return std::nullopt;
            }
            if (!sink(p->data)) {
                *why = QStringLiteral("無法保存考勤機 %1 的%2").arg(where, what);
                return std::nullopt;
            }
            have += p->data.size();
            deadline = QDeadlineTimer(m_config.timeoutMs);
            continue;
        }
        if (p->command == zk::AckOk && have == qint64(size)) break;
        if (p->command == zk::AckOk || (p->command != zk::CmdData && p->command != zk::CmdPrepareData)) {
            m_broken = true;
            *why = QStringLiteral("考勤機 %1 的%2只傳了 %3 / %4 位元組（回應：%5），這次沒有儲存任何記錄")
                       .arg(where, what)
                       .arg(have)
                       .arg(size)
                       .arg(commandName(p->command));
            return std::nullopt;
        }
    }
    return finishDataSet(size, have, sink);
}

std::optional<qint64> ZkClient::readOlderOverUdp(quint16 cmd, const QByteArray &data, const QString &what, const std::function<bool(const QByteArray &)> &sink,
                                                 QString *why)
{
    // The older read sends the whole set unasked, in as many datagrams as it
    // takes, with nothing that says where each belongs. A set that comes in
    // one datagram is taken as it is; one of several only when two whole
    // reads agree byte for byte, so that datagrams that overtook one another
    // are never put together into records. A read that comes short, long or
    // not at all is read again.
    const QString step = QStringLiteral("接收%1").arg(what);
    std::optional<QByteArray> previous;
    for (int round = 0; round < kUdpAttempts; ++round) {
        m_reply = quint16(m_reply + 1);
        if (!send(cmd, data, why)) {
            m_broken = true;
            return std::nullopt;
        }
        const QDeadlineTimer deadline(std::min<qint64>(m_config.timeoutMs, retryInterval(round) * 4));
        std::optional<quint32> size;
        QByteArray set, lastPacket;
        int packets = 0;
        bool whole = false;
        for (;;) {
            bool expired = false;
            const auto p = receive(step, deadline, why, &expired);
            if (!p) {
                if (!expired) {
                    m_broken = true;
                    return std::nullopt;
                }
                break;
            }
            if (p->command == zk::CmdPrepareData && p->data.size() >= 4) {
                size = qFromLittleEndian<quint32>(p->data.constData());
                if (!sizeAcceptable(*size, what, why)) return std::nullopt;
                continue;
            }
            if (p->command == zk::CmdData && !p->data.isEmpty()) {
                // The same bytes twice in a row are the network's repeat:
                // neighbouring entries of a set never are.
                if (p->data == lastPacket) continue;
                lastPacket = p->data;
                set += p->data;
                ++packets;
                // A set answered in one packet carries its own size.
                if (!size && packets == 1 && p->data.size() >= 4 && qFromLittleEndian<quint32>(p->data.constData()) == quint32(p->data.size() - 4)) {
                    whole = true;
                    break;
                }
                if (size && set.size() > qint64(*size)) break;
                continue;
            }
            if (p->command == zk::AckOk) {
                whole = size && set.size() == qint64(*size);
                break;
            }
            if (p->command != zk::CmdData) {
                *why = QStringLiteral("考勤機 %1 沒有送出%2（回應：%3）").arg(m_config.where(), what, commandName(p->command));
                m_broken = true;
                return std::nullopt;
            }
        }
        if (!whole) continue;
        if (packets > 1 && previous != set) {
            previous = set;
            continue;
        }
        if (!sink(set)) {
            *why = QStringLiteral("無法保存考勤機 %1 的%2").arg(m_config.where(), what);
            return std::nullopt;
        }
        return finishDataSet(size.value_or(quint32(set.size())), set.size(), sink);
    }
    m_broken = true;
    *why = QStringLiteral("考勤機 %1 的%2讀了 %3 次仍不完整或前後不一致，這次沒有儲存任何記錄").arg(m_config.where(), what).arg(kUdpAttempts);
    return std::nullopt;
}

bool ZkClient::clearRecords(QString *why)
{
    if (!acked(zk::CmdClearAttLog, {}, QStringLiteral("清除考勤機記錄"), QStringLiteral("清除記錄"), why)) return false;
    QString ignored;
    command(zk::CmdRefreshData, {}, QStringLiteral("更新考勤機資料"), &ignored);
    return true;
}

void ZkClient::close()
{
    if (m_fd < 0) return;
    if (m_connected && !m_broken) {
        // A short goodbye: a terminal that does not answer is closed anyway.
        QString ignored;
        const int saved = m_config.timeoutMs;
        m_config.timeoutMs = std::min(saved, 1000);
        command(zk::CmdExit, {}, QStringLiteral("結束連線"), &ignored);
        m_config.timeoutMs = saved;
    }
    ::close(m_fd);
    m_fd = -1;
    m_connected = false;
    m_broken = false;
}

bool ZkClient::restore(QString *why)
{
    m_restoring = true;
    const auto done = qScopeGuard([this] { m_restoring = false; });
    const int saved = m_config.timeoutMs;
    m_config.timeoutMs = std::min(saved, 3000);
    bool ok = false;
    if (m_fd >= 0 && m_connected && !m_broken && enable(why)) {
        ok = true;
    } else {
        // The session is spent: a new one, only to enable the terminal.
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        m_connected = false;
        m_broken = false;
        ok = open(why) && enable(why);
    }
    close();
    m_config.timeoutMs = saved;
    return ok;
}

// --- filing records ---------------------------------------------------------

namespace {

bool allDigits(const QString &s)
{
    for (const QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return !s.isEmpty();
}

// A card or ID as the record line's six characters: a shorter number
// zero-filled; anything else that does not fit is named.
std::optional<QString> sixCharacters(QString value, const QString &what, QString *why)
{
    if (value.size() > 6) {
        *why = QStringLiteral("%1「%2」超過記錄行的六個字元").arg(what, oneLine(value));
        return std::nullopt;
    }
    if (value.size() < 6) {
        if (!allDigits(value)) {
            *why = QStringLiteral("%1「%2」不足記錄行的六個字元，也不是可補零的數字").arg(what, oneLine(value));
            return std::nullopt;
        }
        value = value.rightJustified(6, QLatin1Char('0'));
    }
    for (const QChar c : value)
        if (c.unicode() < 0x21 || c.unicode() > 0x7e) {
            *why = QStringLiteral("%1「%2」含有不能放進記錄行的字元").arg(what, oneLine(value));
            return std::nullopt;
        }
    return value;
}

} // namespace

RecordFiler::RecordFiler(int addr, const QList<zk::DeviceUser> &users, NetTerminalConfig::CardRule rule, const QDateTime &now)
    : m_addr(addr), m_rule(rule), m_users(users)
{
    for (const zk::DeviceUser &u : std::as_const(m_users))
        m_userOf.insert(u.userId, &u);
    if (m_rule == NetTerminalConfig::CardRule::Auto) {
        const bool cards = std::any_of(m_users.cbegin(), m_users.cend(), [](const zk::DeviceUser &u) { return u.card != 0; });
        m_rule = cards ? NetTerminalConfig::CardRule::Number : NetTerminalConfig::CardRule::UserId;
    }
    m_latest = now.addDays(1);
}

std::optional<QString> RecordFiler::cardOf(const QString &userId)
{
    auto card = m_cardOf.constFind(userId);
    if (card == m_cardOf.constEnd()) {
        QString why;
        std::optional<QString> value;
        const zk::DeviceUser *u = m_userOf.value(userId);
        if (m_rule == NetTerminalConfig::CardRule::Number) {
            if (!u)
                why = QStringLiteral("不在考勤機的用戶表中，無法得知卡號");
            else if (u->card == 0)
                why = QStringLiteral("在考勤機上沒有卡號");
            else
                value = sixCharacters(QString::number(u->card), QStringLiteral("卡號"), &why);
        } else if (!u && m_snOnly.contains(userId)) {
            // An 8-byte entry whose serial number the user table does not hold.
            why = QStringLiteral("不在考勤機的用戶表中，無法得知用戶 ID");
        } else {
            value = sixCharacters(userId, QStringLiteral("用戶 ID"), &why);
        }
        card = m_cardOf.insert(userId, value);
        m_whyNot.insert(userId, why);
    }
    return *card;
}

std::optional<QString> RecordFiler::line(const zk::DeviceRecord &r, QString *reason, HeldBackRecord::Kind *kind)
{
    HeldBackRecord::Kind ignored;
    if (!kind) kind = &ignored;
    *kind = HeldBackRecord::Kind::Time;
    // The time first: a record of erased memory names no user worth naming.
    if (r.raw && *r.raw == 0xffffffffu) {
        *reason = QStringLiteral("時間為空白記憶體（0xFFFFFFFF）");
        return std::nullopt;
    }
    if (!r.time.isValid()) {
        *reason = QStringLiteral("時間 %1 不是有效的日期").arg(r.raw.value_or(0));
        return std::nullopt;
    }
    if (r.time.date().year() < 2000 || r.time.date().year() > 2099) {
        *reason = QStringLiteral("時間 %1 超出記錄行可寫的 2000 至 2099 年").arg(r.time.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        return std::nullopt;
    }
    if (r.time > m_latest) {
        *reason = QStringLiteral("時間比電腦的時鐘晚一天以上"); // one reason for all: the times are in the list
        *kind = HeldBackRecord::Kind::Clock;
        return std::nullopt;
    }
    *kind = HeldBackRecord::Kind::User;
    if (!m_userOf.contains(r.userId) && r.sn != 0 && r.userId == QString::number(r.sn)) m_snOnly.insert(r.userId);
    const auto card = cardOf(r.userId);
    if (!card) {
        *reason = m_whyNot.value(r.userId);
        return std::nullopt;
    }
    // The record line has minutes: the terminal's seconds are dropped.
    return recordLine(m_addr, *card, r.time);
}

// --- the backend ------------------------------------------------------------

NetworkLink::NetworkLink(int addr, NetTerminalConfig config) : m_addr(addr), m_config(std::move(config)) {}

NetworkLink::~NetworkLink()
{
    (void)finish(false);
}

Download NetworkLink::download(int addr, int)
{
    const bool ok = downloadInto(addr);
    Download d = ok ? Download::done() : Download::failed(m_error, true);
    d.notes = m_notes;
    d.notes.leftDisabled = m_leftDisabled;
    return d;
}

bool NetworkLink::downloadInto(int addr)
{
    m_error.clear();
    m_notes = {};
    (void)finish(false);
    m_leftDisabled = false;
    QFile::remove(sourceRecordSetPath()); // an earlier collection's file is never taken for this one's
    if (addr < 0 || addr > 0xff) {
        m_error = QStringLiteral("機器地址 %1 放不進記錄行的兩位十六進位").arg(addr);
        return false;
    }
    ZkClient *client = nullptr;
    auto owned = std::make_unique<ZkClient>(m_config, [this] { idle(); });
    client = owned.get();
    QString why;
    if (!client->open(&why)) {
        m_error = why;
        return false;
    }
    // From the disable command on, whatever fails (its own answer lost
    // included), the terminal is not left disabled.
    const auto failAndRestore = [&] {
        QString restoreWhy;
        if (!client->restore(&restoreWhy)) {
            m_leftDisabled = true;
            m_error += QStringLiteral("。%1").arg(leftDisabledText(restoreWhy));
        }
        return false;
    };
    if (!client->disable(&why)) {
        m_error = why;
        return failAndRestore();
    }
    if (!gather(addr, *client)) return failAndRestore();
    if (m_config.clearAfterImport && m_notes.heldBack == 0 && m_notes.heldBackKnown == 0 && QFileInfo::exists(sourceRecordSetPath())) {
        // Kept open and disabled: nothing is punched between the download and
        // the clearing, which waits for the records to be stored.
        m_open = std::move(owned);
        return true;
    }
    if (!client->enable(&why)) {
        // The records are read: not a failure of the download, unless the
        // terminal stays unable to take punches.
        QString restoreWhy;
        if (!client->restore(&restoreWhy)) {
            m_leftDisabled = true;
            m_notes.clockText += (m_notes.clockText.isEmpty() ? QString() : QStringLiteral("；")) + leftDisabledText(restoreWhy);
        }
    }
    client->close();
    return true;
}

QDateTime NetworkLink::terminalWallClock(const QDateTime &pc) const
{
    const QDateTime there = pc.toTimeZone(m_config.zone);
    return QDateTime(there.date(), there.time());
}

bool looksLikeZoneDifference(qint64 offsetS)
{
    // A whole number of quarter hours of an hour or more, give or take the
    // two minutes a clock may also have drifted.
    const qint64 a = std::abs(offsetS);
    const qint64 off = a % 900;
    return a >= 3600 - 120 && (off <= 120 || off >= 900 - 120);
}

QString NetworkLink::leftDisabledText(const QString &why) const
{
    return QStringLiteral("考勤機 %1 可能仍停在暫停打卡的狀態，員工可能無法在這台考勤機打卡（恢復打卡失敗：%2）。"
                          "請到考勤機上確認可以打卡（必要時重新開機），或網路恢復後再采集一次")
        .arg(m_config.where(), why);
}

bool NetworkLink::gather(int addr, ZkClient &client)
{
    QString why;
    const QString out = sourceRecordSetPath();
    // The clock first, while nothing else has been asked.
    QString clockWhy;
    bool zoneLike = false;
    if (const auto t = client.time(&clockWhy)) {
        // The terminal keeps wall-clock time of its zone. Both clocks to the
        // whole second, read as near together as can be.
        QDateTime pc = Clock::now();
        pc = pc.addMSecs(-pc.time().msec());
        const QDateTime terminalAt(t->date(), t->time(), m_config.zone);
        const qint64 offset = pc.secsTo(terminalAt);
        m_notes.clockOffset = offset;
        const QString both =
            QStringLiteral("考勤機 %1，電腦 %2")
                .arg(t->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), pc.toTimeZone(m_config.zone).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        zoneLike = looksLikeZoneDifference(offset);
        if (zoneLike) {
            m_notes.zoneMismatch = true;
            m_notes.clockText = QStringLiteral("考勤機的時鐘與電腦相差 %1%2 秒（約 %3 小時，%4；時區 %5），很可能是時區設定不同：請確認 terminals.ini 的 "
                                               "timezone= 是這台考勤機所在的時區，"
                                               "或考勤機的時鐘；clock=sync 不會套用這種相差")
                                    .arg(offset > 0 ? QStringLiteral("+") : QString())
                                    .arg(offset)
                                    .arg(double(offset) / 3600.0, 0, 'f', 2)
                                    .arg(both, QString::fromUtf8(m_config.zone.id()));
        } else if (std::abs(offset) > m_config.clockToleranceS) {
            m_notes.clockText = QStringLiteral("考勤機的時鐘與電腦相差 %1%2 秒（%3）").arg(offset > 0 ? QStringLiteral("+") : QString()).arg(offset).arg(both);
        }
    } else if (client.broken()) {
        m_error = clockWhy;
        return false;
    }
    const auto counts = client.counts(&why);
    if (!counts) {
        m_error = why;
        return false;
    }
    QByteArray userSet;
    if (!client.readDataSet(
            ZkClient::DataSet::Users, QStringLiteral("用戶資料"),
            [&](const QByteArray &b) {
                userSet += b;
                return userSet.size() <= kLargestDataSet;
            },
            &why)) {
        m_error = why;
        return false;
    }
    const auto users = zk::parseUsers(userSet, counts->users, &why);
    if (!users) {
        m_error = QStringLiteral("考勤機 %1 的用戶資料無法解讀：%2").arg(m_config.where(), why);
        return false;
    }
    userSet.clear();
    // The records go to disk as they arrive, never whole in memory.
    QDir().mkpath(QFileInfo(out).absolutePath());
    QFile rawFile;
    if (!createPartFile(rawFile, out + QStringLiteral(".raw"), &m_error)) return false;
    const QString raw = rawFile.fileName();
    // A write that fails is told by its own cause, not as the download's.
    int writeErrno = 0;
    const auto written = [&](bool ok) {
        if (!ok && writeErrno == 0) writeErrno = errno ? errno : EIO;
        return ok;
    };
    const auto total = client.readDataSet(
        ZkClient::DataSet::Records, QStringLiteral("打卡記錄"), [&](const QByteArray &b) { return written(rawFile.write(b) == b.size()); }, &why);
    if (!total || !written(rawFile.flush())) {
        m_error = writeErrno ? writeFailureText(rawFile, writeErrno) : why;
        rawFile.close();
        QFile::remove(raw);
        return false;
    }
    rawFile.close();
    const bool filed = fileRecords(addr, raw, *total, counts->records, *users, out);
    QFile::remove(raw);
    if (!filed) return false;
    if (m_config.syncClock && (!zoneLike || m_config.syncAcrossZones)) {
        if (client.setTime(terminalWallClock(Clock::now()), &why)) {
            m_notes.zoneMismatch = false;
            if (m_notes.clockOffset && *m_notes.clockOffset != 0)
                m_notes.clockText = QStringLiteral("考勤機的時鐘已依電腦設定（原本相差 %1%2 秒）")
                                        .arg(*m_notes.clockOffset > 0 ? QStringLiteral("+") : QString())
                                        .arg(*m_notes.clockOffset);
        } else {
            m_notes.clockText += (m_notes.clockText.isEmpty() ? QString() : QStringLiteral("；")) + QStringLiteral("無法設定考勤機的時鐘：%1").arg(why);
            if (client.broken()) {
                m_error = why;
                QFile::remove(out);
                return false;
            }
        }
    }
    return true;
}

namespace {

// Of the entry sizes a data set allows, the one whose entries make most
// sense; nullopt when under every one some user ID is no text.
std::optional<int> chooseEntrySize(QFile &in, const QList<int> &sizes, const QHash<quint16, QString> &idOfSn)
{
    if (sizes.size() == 1) return sizes.first();
    std::optional<int> size;
    qint64 best = -1;
    for (const int candidate : sizes) {
        in.seek(4);
        qint64 bad = 0;
        QByteArray block;
        while (!(block = in.read(qint64(candidate) * 4096)).isEmpty() && bad >= 0) {
            for (qsizetype at = 0; at + candidate <= block.size(); at += candidate) {
                const int b = zk::implausibleEntry(zk::parseRecordEntry(block.constData() + at, candidate, idOfSn));
                if (b < 0) {
                    bad = -1;
                    break;
                }
                bad += b;
            }
        }
        if (bad >= 0 && (best < 0 || bad < best)) {
            best = bad;
            size = candidate;
        }
    }
    return size;
}

// Records held back of one user for one reason.
struct Held {
    qint64 count = 0;
    QDateTime first;
    QString reason;
};
using HeldByUser = QMap<QString, Held>; // by user, then reason

// Tells of the records held back: counted, the first groups named, all of
// them kept in a file beside out.
void noteHeldBack(CollectNotes &notes, const QString &where, int addr, const QString &out, const HeldByUser &held, const QStringList &dump)
{
    if (!held.isEmpty()) {
        QStringList parts;
        constexpr int kNamed = 10; // the rest are in the file
        for (auto h = held.cbegin(); h != held.cend(); ++h) {
            notes.heldBack += h->count;
            if (parts.size() == kNamed) parts << QStringLiteral("另有 %1 組").arg(held.size() - kNamed);
            if (parts.size() > kNamed) continue;
            parts << QStringLiteral("用戶 %1（%2）%3 筆%4")
                         .arg(h.key().section(QLatin1Char('\t'), 0, 0), h->reason)
                         .arg(h->count)
                         .arg(h->first.isValid() ? QStringLiteral("，最早 %1").arg(h->first.toString(QStringLiteral("yyyy-MM-dd HH:mm"))) : QString());
        }
        // Kept beside the Source folder's records: nothing is only on the terminal.
        QString fileWhy;
        const auto file = writeHeldBackFile(
            QFileInfo(out).absolutePath(), addr, Clock::now(),
            QStringLiteral("# 考勤機 %1（機器 %2）未儲存的記錄：用戶 ID、序號、時鐘計數、時間、原因、卡號").arg(where).arg(addr), dump, &fileWhy);
        if (file)
            notes.heldBackFile = *file;
        else
            qWarning("%s", qPrintable(fileWhy));
        notes.heldBackText = QStringLiteral("考勤機 %1 有 %2 筆記錄無法準確歸檔，未儲存，考勤機也不清除：%3%4")
                                 .arg(where)
                                 .arg(notes.heldBack)
                                 .arg(parts.join(QStringLiteral("；")))
                                 .arg(notes.heldBackFile.isEmpty() ? QString() : QStringLiteral("。明細在 %1").arg(notes.heldBackFile));
    }
    if (notes.heldBackKnown > 0) {
        notes.heldBackText += (notes.heldBackText.isEmpty() ? QString() : QStringLiteral("；")) +
                              QStringLiteral("另有 %1 筆先前已保留的記錄仍在考勤機上，未儲存（attendctl held-back list 可列出）").arg(notes.heldBackKnown);
    }
}

} // namespace

bool NetworkLink::fileRecords(int addr, const QString &raw, qint64 total, int count, const QList<zk::DeviceUser> &users, const QString &out)
{
    QFile in(raw);
    QString why;
    if (!in.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("無法讀取 %1：%2").arg(raw, in.errorString());
        return false;
    }
    QByteArray head = in.read(4);
    const quint32 announced = head.size() == 4 ? qFromLittleEndian<quint32>(head.constData()) : 0;
    if (head.size() < 4 || qint64(announced) != total - 4) {
        m_error = QStringLiteral("考勤機 %1 的打卡記錄無法解讀：資料應有 %2 位元組，收到 %3 位元組")
                      .arg(m_config.where())
                      .arg(announced)
                      .arg(std::max<qint64>(0, total - 4));
        return false;
    }
    QHash<quint16, QString> idOfSn;
    for (const zk::DeviceUser &u : users)
        idOfSn.insert(u.sn, u.userId);
    const QList<int> sizes = zk::recordEntrySizes(announced, count, &why);
    if (sizes.isEmpty()) {
        m_error = QStringLiteral("考勤機 %1 的打卡記錄無法解讀：%2").arg(m_config.where(), why);
        return false;
    }
    const auto chosen = chooseEntrySize(in, sizes, idOfSn);
    if (!chosen) {
        m_error = QStringLiteral("考勤機 %1 的打卡記錄無法解讀：用戶 ID 不是文字").arg(m_config.where());
        return false;
    }
    const int size = *chosen;
    m_downloaded = announced / quint32(size);
    in.seek(4);
    QFile lines;
    if (!createPartFile(lines, out, &m_error)) return false;
    const QString part = lines.fileName();
    const auto fail = [&](const QString &text) {
        m_error = text;
        lines.close();
        QFile::remove(part);
        return false;
    };
    HeldByUser held;
    QStringList dump;
    qint64 written = 0;
    RecordFiler filer(addr, users, m_config.card, terminalWallClock(Clock::now()));
    const HeldBackIndex &known = heldBack();
    const QDateTime heldAt = Clock::now();
    QByteArray block;
    QByteArray text;
    while (!(block = in.read(qint64(size) * 4096)).isEmpty()) {
        text.clear();
        for (qsizetype at = 0; at + size <= block.size(); at += size) {
            const zk::DeviceRecord r = zk::parseRecordEntry(block.constData() + at, size, idOfSn);
            if (zk::implausibleEntry(r) < 0)
                return fail(QStringLiteral("考勤機 %1 的打卡記錄無法解讀：用戶 ID「%2」不是文字").arg(m_config.where(), oneLine(r.userId)));
            const QString who = oneLine(r.userId);
            const quint32 raw = r.raw.value_or(r.time.isValid() ? zk::encodeTime(r.time) : 0);
            // Held back before: never stored as it stands once filed, nor
            // when its clock ran ahead (the time would be wrong once the
            // PC's clock passed it); a reason that is gone files it now.
            const auto mark = known.constFind(HeldBackRecord::heldBackKey(who, raw));
            if (mark != known.cend() && (mark->filed || mark->kind == HeldBackRecord::Kind::Clock)) {
                ++(mark->filed ? m_notes.alreadyFiled : m_notes.heldBackKnown);
                continue;
            }
            QString reason;
            HeldBackRecord::Kind kind;
            const auto line = filer.line(r, &reason, &kind);
            if (line) {
                text += line->toLatin1();
                text += "\r\n";
                ++written;
                if (mark != known.cend()) {
                    HeldBackRecord now{addr, who, raw, r.time, reason, kind, *filer.cardOf(r.userId), heldAt};
                    now.filedAt = QDateTime(r.time.date(), QTime(r.time.time().hour(), r.time.time().minute()));
                    m_notes.nowFiled << now;
                }
                continue;
            }
            if (mark != known.cend()) {
                ++m_notes.heldBackKnown; // told in one line, not as a new failure
                continue;
            }
            Held &h = held[who + QLatin1Char('\t') + reason];
            h.reason = reason;
            if (++h.count == 1 || (r.time.isValid() && (!h.first.isValid() || r.time < h.first))) h.first = r.time.isValid() ? r.time : h.first;
            const auto card = filer.cardOf(r.userId);
            m_notes.held << HeldBackRecord{addr, who, raw, r.time, reason, kind, card.value_or(QString()), heldAt};
            dump << QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6")
                        .arg(who)
                        .arg(r.sn)
                        .arg(raw)
                        .arg(r.time.isValid() ? r.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("-"), reason,
                             card ? *card : QStringLiteral("-"));
        }
        if (lines.write(text) != text.size()) return fail(writeFailureText(lines, errno));
    }
    if (!lines.flush()) return fail(writeFailureText(lines, errno));
    lines.close();
    noteHeldBack(m_notes, m_config.where(), addr, out, held, dump);
    if (written == 0) {
        QFile::remove(part);
        return true;
    }
    return putInPlace(part, out, &m_error);
}

namespace {
// The records are stored, the terminal still holds them: why, for the operator.
QString notCleared(const QString &cause)
{
    return QStringLiteral("記錄已儲存，但考勤機沒有清除：%1。記錄仍在考勤機上，下次采集不會重複儲存。").arg(cause);
}
} // namespace

Afterwards NetworkLink::finish(bool imported)
{
    if (!m_open) return {};
    QString why, warning;
    if (imported) {
        // Cleared only while it holds exactly what was downloaded: a punch
        // that came in meanwhile (another program enabled it) stays.
        if (m_open->broken()) {
            m_open->close();
            if (!m_open->open(&why) || !m_open->disable(&why)) warning = notCleared(why);
        }
        if (warning.isEmpty()) {
            const auto now = m_open->counts(&why);
            if (!now)
                warning = notCleared(why);
            else if (now->records != m_downloaded && now->records == 0 && now->users == 0)
                warning = notCleared(QStringLiteral("它沒有告知現有的記錄數，無法確認其間沒有新的打卡"));
            else if (now->records != m_downloaded)
                warning = notCleared(QStringLiteral("它現在有 %1 筆記錄，下載時是 %2 筆（其間有新的打卡）").arg(now->records).arg(m_downloaded));
            else if (!m_open->clearRecords(&why))
                warning = clearOutcome(why);
        }
    }
    QString restoreWhy;
    if ((m_open->broken() || !m_open->enable(&restoreWhy)) && !m_open->restore(&restoreWhy)) {
        m_leftDisabled = true;
        warning += (warning.isEmpty() ? QString() : QStringLiteral("；")) + leftDisabledText(restoreWhy);
    }
    m_open->close();
    m_open.reset();
    return {warning, m_leftDisabled};
}

QString NetworkLink::clearOutcome(const QString &why)
{
    // The clear was sent but no answer told how it went: the terminal's
    // count, on a new session, says whether the records are still there.
    if (!m_open->broken()) return notCleared(why); // it answered: refused
    m_open->close();
    QString checkWhy;
    std::optional<zk::Counts> now;
    if (m_open->open(&checkWhy)) now = m_open->counts(&checkWhy);
    if (now && now->records == 0 && (now->users > 0 || m_downloaded == 0)) return {};
    if (now && now->records > 0) return notCleared(QStringLiteral("清除的指令沒有得到回應，考勤機上仍有 %1 筆記錄").arg(now->records));
    return QStringLiteral("記錄已儲存；清除考勤機的指令已送出但沒有回應，之後也無法讀取考勤機的記錄數（%1），不知是否已清除。"
                          "記錄若仍在考勤機上，下次采集不會重複儲存。")
        .arg(checkWhy);
}

// --- choosing the backend per terminal ---------------------------------------

namespace {

class PerTerminalLink : public TerminalLink {
public:
    explicit PerTerminalLink(std::unique_ptr<TerminalLink> fallback) : m_fallback(std::move(fallback)) {}
    Download download(int addr, int port) override
    {
        m_network.reset();
        m_current = m_fallback.get();
        Error e;
        if (auto c = netTerminalConfig(addr, &e)) {
            m_network = std::make_unique<NetworkLink>(addr, *c);
            m_current = m_network.get();
        } else if (e) {
            m_current = nullptr;
            return Download::failed(e.text, true);
        } else if (!m_current) {
            return Download::failed(
                QStringLiteral("%1 沒有 [terminal-%2] 一節：請寫上這台考勤機的 host（與 port、transport）").arg(terminalsSettingsPath()).arg(addr), true);
        }
        // The backend that waits is the one whose waits the caller sees.
        m_current->setIdle([this] { idle(); });
        m_current->setHeldBack(heldBack());
        return m_current->download(addr, port);
    }
    Afterwards finish(bool imported) override { return m_current ? m_current->finish(imported) : Afterwards{}; }

private:
    std::unique_ptr<TerminalLink> m_fallback; // null: every address needs a section of its own
    std::unique_ptr<NetworkLink> m_network;
    TerminalLink *m_current = nullptr;
};

} // namespace

std::unique_ptr<TerminalLink> withNetworkTerminals(std::unique_ptr<TerminalLink> fallback)
{
    return std::make_unique<PerTerminalLink>(std::move(fallback));
}

} // namespace att
