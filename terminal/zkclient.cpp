/*
 * Holds one session with an attendance terminal over TCP or UDP, runs commands in it one at a
 * time, and collects the punch events that arrive in between. open() has to succeed first; after
 * that a request goes through command(), which numbers and sends it and gets the reply by way of
 * receive(), receiveFor() and readPacket(). The socket is non-blocking, and waiting is left to
 * waitFor(), so the idle callback and a stop request are noticed in the middle of a step. A failed
 * exchange sets m_broken, after which command() refuses further work until the session is opened
 * anew. restore() ends the work on a disabled terminal: it enables it again, on a new connection
 * if need be, and closes. Failure is reported as false or nullopt, with the text for the user in
 * *why.
 */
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
#include <utility>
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

QString sysError(int e)
{
    return QString::fromLocal8Bit(std::strerror(e));
}

} // namespace

// Only the refusals a user may meet have words; another code appears as its number, so a message
// still shows what the terminal answered.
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

// --- one session ------------------------------------------------------------

ZkClient::ZkClient(NetTerminalConfig config, std::function<void()> idle) : m_config(std::move(config)), m_idle(std::move(idle)) {}

// Returns what poll() returns: above 0 when the socket is ready, 0 when the time is up or a stop
// was requested, below 0 on an error with errno set. Callers that must tell a stop from a timeout
// look at m_interrupted.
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
        // A deadline that has already passed still gets one poll with a zero wait, so data that is
        // already there is taken rather than reported as a timeout.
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

// Serves both endings for which waitFor() returns 0, so m_interrupted is checked first: a stop is
// not blamed on the network. The timeout is shown in seconds, 2500 ms as 2.5.
QString ZkClient::timedOut(const QString &step) const
{
    if (m_interrupted) return QStringLiteral("已中斷：等候考勤機 %1（%2）時收到停止的信號").arg(m_config.where(), step);
    return QStringLiteral("考勤機 %1 在 %2 秒內沒有回應（%3）：請確認考勤機已開機、網路正常").arg(m_config.where()).arg(m_config.timeoutMs / 1000.0).arg(step);
}

// On failure after the socket was made, m_fd stays open until the next close(); as m_connected is
// still false then, no goodbye is sent on it.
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
    // One deadline covers all addresses of the host together, so a name with several addresses
    // does not multiply the wait. The name lookup above is outside it.
    const QDeadlineTimer deadline(m_config.timeoutMs);
    int lastErr = 0;
    for (addrinfo *ai = found; ai && m_fd < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        // For UDP this only fixes the peer and sends nothing; whether a terminal is there shows
        // first in the answer to CmdConnect below.
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            m_fd = fd;
            break;
        }
        if (errno != EINPROGRESS) {
            lastErr = errno;
            ::close(fd);
            continue;
        }
        // waitFor() polls m_fd, so the socket is lent to it for the wait and taken back at once:
        // the loop runs only while m_fd is negative, and a failed socket must not stay there.
        m_fd = fd;
        const int n = waitFor(POLLOUT, deadline);
        m_fd = -1;
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // Writable means only that the connection attempt has ended; SO_ERROR tells whether it
        // succeeded.
        if (n == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (n == 1 && soErr == 0) {
            m_fd = fd;
            break;
        }
        // A stop also gives 0 here and is filed as ETIMEDOUT; timedOut() then words it as an
        // interruption.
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
        // Requests are small and each waits for its answer, so they are not to be held back for
        // merging with later data.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (m_config.udp) {
        // Room for a burst of events while the program is busy elsewhere
        // (the kernel caps it at its own limit).
        const int bytes = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    // The connect request goes out with session 0 and reply number 0, because command() does not
    // count it; the authentication that may follow is number 1.
    m_session = 0;
    m_reply = 0;
    m_broken = false;
    auto reply = command(zk::CmdConnect, {}, QStringLiteral("連線"), why);
    if (!reply) return false;
    // The session number is needed before authentication: the answer to the key is computed from
    // it, and send() puts it in the following requests.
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
    // Set only now, since close() says goodbye and sessionEnded() judges replies only in a session
    // the terminal has accepted.
    m_connected = true;
    return true;
}

bool ZkClient::send(quint16 cmd, const QByteArray &data, QString *why)
{
    return sendPayload(zk::payload(cmd, m_session, m_reply, data), why);
}

// Takes a finished payload, so that keepEvent() can acknowledge under reply number 0 without
// touching m_reply. Only TCP needs the frame around it; a datagram marks its own bounds.
bool ZkClient::sendPayload(const QByteArray &p, QString *why)
{
    const QByteArray bytes = m_config.udp ? p : zk::tcpFrame(p);
    qint64 sent = 0;
    const QDeadlineTimer deadline(m_config.timeoutMs);
    while (sent < bytes.size()) {
        // TCP may take just part of the bytes, so each round goes on from what was sent.
        // MSG_NOSIGNAL turns a connection closed by the terminal into an error code; without it
        // SIGPIPE would end the program.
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
        // Saved at once, as building the message may change errno.
        const int e = errno;
        *why = e == ECONNREFUSED ? refusedText() : QStringLiteral("無法傳送到考勤機 %1：%2").arg(m_config.where(), sysError(e));
        return false;
    }
    return true;
}

// For TCP, where one packet can arrive in several pieces. The deadline covers the whole count, not
// each piece, and a return value of 0 from recv() means the terminal closed the connection.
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

// *expired is set only when a UDP wait ends without a datagram. It tells command() that sending
// again may help; it stays false for socket errors and for TCP.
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
            // Larger than any UDP datagram can be, so none is cut off; the buffer is shortened to
            // the received length afterwards.
            payload.resize(65536);
            const ssize_t r = ::recv(m_fd, payload.data(), size_t(payload.size()), 0);
            if (r < 0) {
                // A socket reported as ready may still have nothing to read, for example when the
                // kernel drops a datagram with a bad checksum; the wait then goes on under the
                // same deadline.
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
            // The length comes from the network, so it is checked before memory is reserved for
            // it: too small to hold a payload header, or above kLargestFrame, ends the read.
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

// In an event packet the session field holds the kind of event, not a session number. False means
// only that the acknowledgement could not be sent; an event passed over counts as success.
bool ZkClient::keepEvent(const zk::Packet &p, QString *why)
{
    // An attendance event asked for is kept, and acknowledged, or the
    // terminal sends it again; other events are passed over.
    if (!m_eventsWanted || p.session != zk::kEventAttendance) return true;
    if (!sendPayload(zk::payload(zk::AckOk, m_session, 0), why)) return false;
    if (const auto e = zk::parseAttendanceEvent(p.data)) m_events << *e;
    return true;
}

// A TCP stream delivers answers in order, so any reply number is accepted there. Over UDP an
// answer to an earlier request can come late and must not be taken for this one.
std::optional<zk::Packet> ZkClient::receive(const QString &step, const QDeadlineTimer &deadline, QString *why, bool *expired)
{
    return receiveFor([this](quint16 reply) { return !m_config.udp || reply == m_reply; }, step, deadline, why, expired);
}

std::optional<zk::Packet> ZkClient::receiveFor(const std::function<bool(quint16)> &ours, const QString &step, const QDeadlineTimer &deadline, QString *why,
                                               bool *expired)
{
    for (;;) {
        // The deadline is the caller's and is not renewed by events or late answers that are
        // skipped.
        auto p = readPacket(step, deadline, why, expired);
        if (!p) return std::nullopt;
        // Events the terminal reports on its own, and late answers to an
        // earlier datagram, are not this request's reply.
        if (p->command == zk::CmdRegEvent) {
            if (!keepEvent(*p, why)) return std::nullopt;
            continue;
        }
        if (!ours(p->reply)) continue;
        return p;
    }
}

// The one place where a request gets its number and a failed exchange marks the session as broken.
// A reply that refuses the request is still returned as a packet; judging it is up to the caller.
std::optional<zk::Packet> ZkClient::command(quint16 cmd, const QByteArray &data, const QString &step, QString *why)
{
    if (m_fd < 0 || m_broken) {
        *why = QStringLiteral("考勤機 %1 未連線").arg(m_config.where());
        return std::nullopt;
    }
    // Counted once per request, outside the loop, so that repeats keep the number. It wraps from
    // 65535 to 0.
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
            // After a failure the stream may stand in the middle of a packet, and the next read
            // would take leftover bytes for a header; hence no second attempt on this connection.
            if (!p) m_broken = true;
            if (p && sessionEnded(cmd, *p, step, why)) return std::nullopt;
            return p;
        }
        // Over UDP a request or its answer may be lost: the same request goes
        // again with the same reply number, which the terminal takes for a
        // repeat, until the step's deadline.
        bool expired = false;
        // The wait is the shorter of the retry interval and what is left of the step: with 200 ms
        // left, an interval of 600 ms becomes 200.
        auto p = receive(step, QDeadlineTimer(std::min<qint64>(retryInterval(attempt), deadline.remainingTime())), why, &expired);
        if (p) {
            if (attempt == 0) noteRoundTrip(m_config.timeoutMs - deadline.remainingTime());
            if (sessionEnded(cmd, *p, step, why)) return std::nullopt;
            return p;
        }
        // Without expired the failure was a real error, such as a refused port, which a repeat
        // would not cure. A stop, the deadline or the limit of kUdpAttempts sendings also ends the
        // step.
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
    // Session 0 in a reply is accepted as belonging to this session; any other number than
    // m_session means the terminal is speaking of a different one.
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
    // With a round trip of 20 ms the first wait is 150 (80 raised to the minimum), then 300, 600,
    // 1200 and 2400; with 100 ms it is 400, 800, 1600, then 3000. The shift stops at 4, so a high
    // attempt number cannot overflow.
    return std::min<qint64>(first << std::min(attempt, 4), 3000);
}

void ZkClient::noteRoundTrip(qint64 ms)
{
    // Only answers to a first sending count: after a repeat, which sending
    // was answered is unknown, and the time since the first would take every
    // lost datagram for a slow network (the next waits growing to seconds).
    m_roundTripMs = m_roundTripMs <= 0 ? ms : (3 * m_roundTripMs + ms) / 4;
}

// For commands whose only good answer is AckOk. The step names the action in timeout messages,
// while refused is the verb phrase put after 不肯 when the terminal declines.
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
    // Asked first because parseUsers() takes the number of users along with the raw bytes.
    const auto n = counts(why);
    if (!n) return std::nullopt;
    QByteArray set;
    if (!readDataSet(
            DataSet::Users, QStringLiteral("用戶資料"),
            [&](const QByteArray &b) {
                set += b;
                // False once more than kLargestDataSet bytes have been collected, which bounds the
                // memory one answer can take.
                return set.size() <= kLargestDataSet;
            },
            why))
        return std::nullopt;
    auto users = zk::parseUsers(set, n->users, why);
    // Here *why already holds the parser's reason; the new text is built around it before it is
    // replaced.
    if (!users) *why = QStringLiteral("考勤機 %1 的用戶資料無法解讀：%2").arg(m_config.where(), *why);
    return users;
}

// *refused separates a terminal that answered no, with the session still usable, from a failed
// exchange, where it stays false and m_broken is set.
bool ZkClient::registerEvents(QString *why, bool *refused)
{
    QByteArray flags(4, '\0');
    qToLittleEndian<quint32>(zk::kEventAttendance, flags.data());
    *refused = false;
    // Set before the request, since an event may arrive ahead of the reply; receiveFor() hands it
    // to keepEvent(), which would pass it over while this is false.
    m_eventsWanted = true;
    const auto r = command(zk::CmdRegEvent, flags, QStringLiteral("登記即時打卡"), why);
    if (!r) return false;
    if (r->command != zk::AckOk) {
        // An older firmware: it answers, and sends no events.
        *refused = true;
        m_eventsWanted = false;
        *why = QStringLiteral("考勤機 %1 不肯傳送即時打卡（回應：%2）").arg(m_config.where(), commandName(r->command));
        return false;
    }
    return true;
}

// An empty list means that no event came in ms milliseconds or that a stop was requested; nullopt
// means the session is gone.
std::optional<QList<zk::LiveEvent>> ZkClient::waitForEvents(int ms, QString *why)
{
    if (m_fd < 0 || m_broken) {
        *why = QStringLiteral("考勤機 %1 未連線").arg(m_config.where());
        return std::nullopt;
    }
    // Whatever comes now is an event or a late answer (passed over); a
    // packet that has begun to come is read whole within the step's timeout.
    const QDeadlineTimer until(ms);
    // Events gathered while a command waited for its reply are already in m_events, and then the
    // socket is not waited on at all. Otherwise the first event kept ends the loop.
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
    // The swap empties m_events, so each event is handed out once.
    out.swap(m_events);
    return out;
}

// Must be followed by enable() or restore(), as the terminal accepts no punches in between.
bool ZkClient::disable(QString *why)
{
    return acked(zk::CmdDisableDevice, QByteArray(4, '\0'), QStringLiteral("暫停考勤機"), QStringLiteral("暫停打卡"), why);
}

bool ZkClient::enable(QString *why)
{
    return acked(zk::CmdEnableDevice, {}, QStringLiteral("恢復考勤機"), QStringLiteral("恢復打卡"), why);
}

// Fails only when the exchange fails. A refusal or an answer that cannot be parsed gives default
// counts, so callers cannot take these figures as confirmed.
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
    // The size is checked as well as the code, because four bytes are read from the data just
    // below.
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
    // The clock is set by now, so the outcome of the refresh does not change the result. If the
    // refresh fails it still marks the session as broken, and the next command reports that.
    QString ignored;
    command(zk::CmdRefreshData, {}, QStringLiteral("更新考勤機資料"), &ignored);
    return true;
}

// Does not check whether the records were read beforehand; that is for the caller to make sure of.
bool ZkClient::clearRecords(QString *why)
{
    if (!acked(zk::CmdClearAttLog, {}, QStringLiteral("清除考勤機記錄"), QStringLiteral("清除記錄"), why)) return false;
    QString ignored;
    command(zk::CmdRefreshData, {}, QStringLiteral("更新考勤機資料"), &ignored);
    return true;
}

// May be called at any time and repeatedly; without a socket it does nothing. Events already
// collected stay in m_events.
void ZkClient::close()
{
    if (m_fd < 0) return;
    if (m_connected && !m_broken) {
        // A short goodbye: a terminal that does not answer is closed anyway.
        QString ignored;
        const int saved = m_config.timeoutMs;
        // command() takes its deadline from m_config, so the limit is lowered there for this one
        // call and put back. After a stop request the wait ends at once: the goodbye is sent but
        // its answer not awaited.
        m_config.timeoutMs = std::min(saved, 1000);
        command(zk::CmdExit, {}, QStringLiteral("結束連線"), &ignored);
        m_config.timeoutMs = saved;
    }
    ::close(m_fd);
    m_fd = -1;
    m_connected = false;
    m_broken = false;
}

// The session is closed afterwards whatever the result, so more work needs a new open(). *why
// counts only when false is returned: it may keep the text of a first attempt even though the
// second succeeded.
bool ZkClient::restore(QString *why)
{
    // A short, bounded attempt of its own that a stop does not cancel: a
    // terminal left disabled refuses every punch until someone comes.
    m_restoring = true;
    // Cleared for the attempt, because command() stops repeating a UDP request while it is set and
    // timedOut() would report a stop. The guard below puts it back on leaving, so the caller still
    // learns of the interruption.
    const bool wasInterrupted = std::exchange(m_interrupted, false);
    const auto done = qScopeGuard([this, wasInterrupted] {
        m_restoring = false;
        m_interrupted = m_interrupted || wasInterrupted;
    });
    const int saved = m_config.timeoutMs;
    // The limit applies to each step, not to the whole: connecting, authenticating and enabling
    // may each take up to 3 seconds.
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
        // Cleared by hand because the socket was closed directly, without a goodbye, and close()
        // returns early when there is none. Left set, m_connected would make the new connection
        // count as an accepted session before the terminal has answered.
        m_connected = false;
        m_broken = false;
        ok = open(why) && enable(why);
    }
    // Comes before the timeout is put back and while m_restoring is still set, so the goodbye is
    // short too and a pending stop does not cut it off.
    close();
    m_config.timeoutMs = saved;
    return ok;
}

} // namespace att
