/*
 * Downloads users and punches from a networked terminal and turns them into record lines in
 * SourceRecordSet.txt. PerTerminalLink reads the terminal's settings and passes the calls on to a
 * NetworkLink or to the fallback. NetworkLink::GatherData() opens a ZkClient session, disables the
 * terminal, reads clock, counts, users and records, and files the records through RecordFiler. If
 * the terminal is to be cleared, the session stays open in m_open until finishCollection().
 * ZkClient holds the socket, the session and reply numbers and m_broken; once that is set,
 * command() sends nothing until the session is opened anew.
 */
#include "netlink.h"

#include "common/core/demo.h"
#include "common/core/clock.h"
#include "common/core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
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

// The most bytes asked for in one part of a data set, per transport, unless the chunk setting
// gives another number. The TCP value is also the upper limit of that setting.
constexpr int kTcpChunk = 65472;
constexpr int kUdpChunk = 16384;
// Limits on sizes the terminal announces, checked before memory is reserved or data is taken: 1
// MiB for one TCP frame, 256 MiB for a whole data set.
constexpr qint64 kLargestFrame = 1 << 20;
constexpr qint64 kLargestDataSet = 256 << 20;

QString sysError(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// Names the refusals an operator may meet; another code is shown as its number.
QString commandName(quint16 c)
{
    switch (c) {
    case zk::AckError: return QStringLiteral("錯誤");
    case zk::AckUnauth: return QStringLiteral("未授權");
    case zk::AckUnknown: return QStringLiteral("不認得的命令");
    case zk::AckRetry: return QStringLiteral("請重試");
    default: return QString::number(c);
    }
}

} // namespace

QString NetTerminalConfig::where() const
{
    // A host with a colon is an IPv6 address; the brackets keep its colons apart from the one
    // before the port.
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1:%2%3").arg(h).arg(port).arg(udp ? QStringLiteral("/udp") : QString());
}

// An empty result has two meanings. With err untouched, the address has no section or its backend
// is not network, and another backend may serve it; with err set, the section is meant for the
// network but a value in it is wrong. The caller has to look at err to tell them apart.
std::optional<NetTerminalConfig> netTerminalConfig(int addr, Error *err)
{
    QSettings s(terminalsSettingsPath(), QSettings::IniFormat);
    const QString group = QStringLiteral("terminal-%1").arg(addr);
    if (!s.childGroups().contains(group)) return std::nullopt;
    // Read before beginGroup(), since keys after it are relative to the terminal's section. A
    // section without a backend of its own takes the one from [link].
    const QString byDefault = s.value(QStringLiteral("link/backend"), QStringLiteral("simulator")).toString().trimmed().toLower();
    s.beginGroup(group);
    const QString backend = s.value(QStringLiteral("backend"), byDefault).toString().trimmed().toLower();
    if (backend != QLatin1String("network")) return std::nullopt;
    const auto fail = [&](const QString &key, const QString &why) {
        if (err) *err = Error(ErrTerminal, QStringLiteral("%1 的 [%2] %3：%4").arg(terminalsSettingsPath(), group, key, why));
        return std::nullopt;
    };
    NetTerminalConfig c;
    c.host = s.value(QStringLiteral("host")).toString().trimmed();
    if (c.host.isEmpty()) return fail(QStringLiteral("host"), QStringLiteral("沒有填考勤機的網路位址"));
    bool ok = false;
    const int port = s.value(QStringLiteral("port"), zk::kDefaultPort).toInt(&ok);
    // The range is checked on the int, before the cast to 16 bits could turn 65537 into port 1.
    if (!ok || port < 1 || port > 65535) return fail(QStringLiteral("port"), QStringLiteral("「%1」不是 1 到 65535 的埠號").arg(s.value(QStringLiteral("port")).toString()));
    c.port = quint16(port);
    const QString transport = s.value(QStringLiteral("transport"), QStringLiteral("tcp")).toString().trimmed().toLower();
    if (transport != QLatin1String("tcp") && transport != QLatin1String("udp"))
        return fail(QStringLiteral("transport"), QStringLiteral("「%1」應為 tcp 或 udp").arg(transport));
    c.udp = transport == QLatin1String("udp");
    // The key is named, never shown: it stays in this file alone.
    const QString key = s.value(QStringLiteral("key")).toString().trimmed();
    // An empty key leaves c.key unset, which is not the same as a key of 0: open() answers a
    // demand for a key when one is set, even if it is 0.
    if (!key.isEmpty()) {
        const qulonglong k = key.toULongLong(&ok);
        if (!ok || k > 0xffffffffULL) return fail(QStringLiteral("key"), QStringLiteral("通訊密碼須為 0 到 4294967295 的數字"));
        c.key = quint32(k);
    }
    const double timeout = s.value(QStringLiteral("timeout"), 10).toDouble(&ok);
    if (!ok || timeout <= 0 || timeout > 3600) return fail(QStringLiteral("timeout"), QStringLiteral("須為 0 到 3600 之間的秒數"));
    // Fractions of a second are allowed: 2.5 becomes 2500 ms.
    c.timeoutMs = int(timeout * 1000);
    const QString clear = s.value(QStringLiteral("clear"), QStringLiteral("off")).toString().trimmed().toLower();
    if (clear != QLatin1String("off") && clear != QLatin1String("after-import") && !clear.isEmpty())
        return fail(QStringLiteral("clear"), QStringLiteral("「%1」應為 off 或 after-import").arg(clear));
    c.clearAfterImport = clear == QLatin1String("after-import");
    // 0 means no wish: readChunked() then takes the size that suits the transport.
    const int chunk = s.value(QStringLiteral("chunk"), 0).toInt(&ok);
    if (!ok || chunk < 0 || chunk > kTcpChunk) return fail(QStringLiteral("chunk"), QStringLiteral("須為 0 到 %1 的位元組數").arg(kTcpChunk));
    c.chunk = chunk;
    // An empty value keeps the default of the config struct; an unknown word is an error, so a
    // typing mistake does not quietly choose how cards are named.
    const QString card = s.value(QStringLiteral("card")).toString().trimmed().toLower();
    if (card == QLatin1String("number")) c.card = NetTerminalConfig::CardRule::Number;
    else if (card == QLatin1String("user-id")) c.card = NetTerminalConfig::CardRule::UserId;
    else if (!card.isEmpty()) return fail(QStringLiteral("card"), QStringLiteral("「%1」應為 number 或 user-id").arg(card));
    const QString clock = s.value(QStringLiteral("clock"), QStringLiteral("keep")).toString().trimmed().toLower();
    if (clock != QLatin1String("keep") && clock != QLatin1String("sync") && !clock.isEmpty())
        return fail(QStringLiteral("clock"), QStringLiteral("「%1」應為 keep 或 sync").arg(clock));
    c.syncClock = clock == QLatin1String("sync");
    const int tolerance = s.value(QStringLiteral("clock_tolerance"), 60).toInt(&ok);
    if (!ok || tolerance < 0) return fail(QStringLiteral("clock_tolerance"), QStringLiteral("須為不小於 0 的秒數"));
    c.clockToleranceS = tolerance;
    return c;
}

// --- one session ------------------------------------------------------------

ZkClient::ZkClient(NetTerminalConfig config, std::function<void()> idle) : m_config(std::move(config)), m_idle(std::move(idle)) {}

// Waits for events on m_fd. Returns what poll() gave: above 0 when something is there, 0 when the
// deadline passed, below 0 on an error with errno set. A result above 0 can also mean an error or
// a hang-up, so callers find out with recv() or SO_ERROR.
int ZkClient::waitFor(short events, const QDeadlineTimer &deadline)
{
    // In slices, so whoever waits with us is called now and then.
    for (;;) {
        pollfd p{m_fd, events, 0};
        // Computed anew in each round, so an interrupted or sliced wait does not start over. With
        // an idle function and 120 ms left, the slices are 50, 50 and 20 ms; without one, a single
        // poll() takes the whole rest.
        const qint64 left = std::max<qint64>(0, deadline.remainingTime());
        const int n = ::poll(&p, 1, int(std::min<qint64>(left, m_idle ? 50 : left)));
        if (n < 0 && errno == EINTR) continue;
        if (n != 0 || left == 0 || deadline.hasExpired()) return n;
        if (m_idle) m_idle();
    }
}

ZkClient::~ZkClient() { close(); }

QString ZkClient::refusedText() const
{
    QString t = QStringLiteral("考勤機 %1 拒絕連線：那裡沒有程式在等候，請確認考勤機已開機、位址與埠號正確").arg(m_config.where());
    // Many terminals answer on UDP only.
    if (!m_config.udp) t += QStringLiteral("；若這台考勤機只用 UDP，請在 terminals.ini 寫上 transport=udp");
    return t;
}

// Names the limit in force at that moment: while restore() has it lowered, a setting of 10 seconds
// reads as 3.
QString ZkClient::timedOut(const QString &step) const
{
    return QStringLiteral("考勤機 %1 在 %2 秒內沒有回應（%3）：請確認考勤機已開機、網路正常")
        .arg(m_config.where()).arg(m_config.timeoutMs / 1000.0).arg(step);
}

// Connects and logs in, ending any earlier session first. m_connected is set at the very end, so
// after a refused login close() drops the socket without sending the goodbye.
bool ZkClient::open(QString *why)
{
    close();
    const QString where = m_config.where();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = m_config.udp ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo *found = nullptr;
    // The host may resolve to several addresses, of either IP version; the loop below tries them
    // in turn until one connects.
    const int rc = ::getaddrinfo(m_config.host.toUtf8().constData(), QByteArray::number(m_config.port).constData(), &hints, &found);
    if (rc != 0) {
        *why = QStringLiteral("找不到考勤機 %1：主機名稱無法解析（%2）").arg(where, QString::fromLocal8Bit(::gai_strerror(rc)));
        return false;
    }
    // One deadline for all addresses together, started after the name is resolved, so the time of
    // the lookup does not count.
    const QDeadlineTimer deadline(m_config.timeoutMs);
    int lastErr = 0;
    for (addrinfo *ai = found; ai && m_fd < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        // The sockets do not block, so TCP usually reports EINPROGRESS here. For UDP, connect()
        // just fixes the peer: it sends nothing, and a refusal shows up later, in send() or
        // recv().
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            m_fd = fd;
            break;
        }
        if (errno != EINPROGRESS) {
            lastErr = errno;
            ::close(fd);
            continue;
        }
        // waitFor() polls m_fd, so the socket is lent to it for the wait. It is taken back at
        // once, because the loop and the check after it read m_fd >= 0 as connected.
        m_fd = fd;
        const int n = waitFor(POLLOUT, deadline);
        m_fd = -1;
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // A writable socket tells that the attempt ended, not that it succeeded; SO_ERROR holds
        // the result.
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
    // Requests are small and each waits for its answer, so they should leave at once and not be
    // gathered into larger segments.
    if (!m_config.udp) {
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // CmdConnect goes out with session 0 and reply number 0. The terminal's answer brings the
    // session number, which later packets carry and which the answer to the key is computed from.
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
    // Reached with AckUnauth after a key was sent, so this is a wrong key; a missing one was
    // reported above.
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

// Sends one request without reading its answer. The reply number goes up by one with each request
// except CmdConnect and wraps from 65535 to 0; receive() uses it over UDP to match answers.
bool ZkClient::send(quint16 cmd, const QByteArray &data, QString *why)
{
    if (cmd != zk::CmdConnect) m_reply = quint16(m_reply + 1);
    const QByteArray p = zk::payload(cmd, m_session, m_reply, data);
    const QByteArray bytes = m_config.udp ? p : zk::tcpFrame(p);
    qint64 sent = 0;
    const QDeadlineTimer deadline(m_config.timeoutMs);
    while (sent < bytes.size()) {
        // The socket may take a part of the bytes, so the loop goes on from sent. MSG_NOSIGNAL
        // makes a connection closed by the peer an error here, where SIGPIPE would end the
        // process.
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
        *why = e == ECONNREFUSED ? refusedText()
                                 : QStringLiteral("無法傳送到考勤機 %1：%2").arg(m_config.where(), sysError(e));
        return false;
    }
    return true;
}

// TCP delivers a packet in pieces of any size. One deadline covers all n bytes, so a terminal that
// sends a byte now and then cannot stretch the wait.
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
        // Readiness can vanish between poll() and recv(); that is no failure, and the deadline
        // still limits the retry.
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        *why = r == 0 ? QStringLiteral("考勤機 %1 在「%2」時中斷了連線").arg(m_config.where(), step)
                      : QStringLiteral("考勤機 %1 在「%2」時連線出錯：%3").arg(m_config.where(), step, sysError(errno));
        return false;
    }
    return true;
}

// Returns the next packet that belongs to the current request. Packets passed over count against
// the caller's deadline, so a stream of events cannot keep it waiting.
std::optional<zk::Packet> ZkClient::receive(const QString &step, const QDeadlineTimer &deadline, QString *why)
{
    for (;;) {
        QByteArray payload;
        if (m_config.udp) {
            if (waitFor(POLLIN, deadline) <= 0) {
                *why = timedOut(step);
                return std::nullopt;
            }
            // One recv() gives one whole datagram and cuts off what does not fit; the buffer is
            // larger than any UDP payload.
            payload.resize(65536);
            const ssize_t r = ::recv(m_fd, payload.data(), size_t(payload.size()), 0);
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                const int e = errno;
                *why = e == ECONNREFUSED ? refusedText()
                                         : QStringLiteral("考勤機 %1 在「%2」時連線出錯：%3").arg(m_config.where(), step, sysError(e));
                return std::nullopt;
            }
            payload.truncate(r);
        } else {
            QByteArray header(zk::kFrameHeader, '\0');
            if (!readExactly(header.data(), header.size(), deadline, step, why)) return std::nullopt;
            const auto size = zk::frameSize(header);
            // The length is checked before it sizes the buffer. Over TCP a wrong header is final,
            // since the start of the next frame can no longer be found.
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
        // Events the terminal reports on its own, and late answers to an
        // earlier datagram, are not this request's reply.
        if (p->command == zk::CmdRegEvent) continue;
        // TCP keeps the order of answers, so the number is compared for UDP alone, where an answer
        // may come late.
        if (m_config.udp && p->reply != m_reply) continue;
        return p;
    }
}

// Sends a request and reads one answer. A refusal by the terminal is returned like any other
// answer, for the caller to judge; an empty result means that sending or receiving failed, and the
// session is then marked broken.
std::optional<zk::Packet> ZkClient::command(quint16 cmd, const QByteArray &data, const QString &step, QString *why)
{
    if (m_fd < 0 || m_broken) {
        *why = QStringLiteral("考勤機 %1 未連線").arg(m_config.where());
        return std::nullopt;
    }
    // A terminal that failed once is not waited for again in this session:
    // restore() makes the one short attempt that follows a failure.
    if (!send(cmd, data, why)) {
        m_broken = true;
        return std::nullopt;
    }
    auto p = receive(step, QDeadlineTimer(m_config.timeoutMs), why);
    if (!p) m_broken = true;
    return p;
}

// For requests where anything but AckOk is a refusal. The texts step and refused serve different
// messages: the step that timed out, and what the terminal would not do.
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

bool ZkClient::disable(QString *why)
{
    return acked(zk::CmdDisableDevice, QByteArray(4, '\0'), QStringLiteral("暫停考勤機"), QStringLiteral("暫停打卡"), why);
}

bool ZkClient::enable(QString *why) { return acked(zk::CmdEnableDevice, {}, QStringLiteral("恢復考勤機"), QStringLiteral("恢復打卡"), why); }

// Empty only when the session failed. A terminal that refuses or answers in an unreadable form
// gives zero counts, which finishCollection() treats as not told.
std::optional<zk::Counts> ZkClient::counts(QString *why)
{
    const auto r = command(zk::CmdGetFreeSizes, {}, QStringLiteral("讀取記錄數"), why);
    if (!r) return std::nullopt;
    if (r->command != zk::AckOk) return zk::Counts{}; // an older terminal: the sizes tell
    return zk::parseFreeSizes(r->data).value_or(zk::Counts{});
}

// A missing or invalid time leaves the session usable, while a lost answer breaks it; gather()
// asks broken() to tell the two apart.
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
    // The clock is set by now, so the answer to the refresh does not change the result. If no
    // answer comes, m_broken is set and the next command reports it.
    QString ignored;
    command(zk::CmdRefreshData, {}, QStringLiteral("更新考勤機資料"), &ignored);
    return true;
}

// Fetches one data set and hands its bytes to sink in the order they arrive; returns how many were
// handed over. The first answer decides the way: the data itself, a size followed by a stream, or
// a size whose parts must be asked for. A sink that returns false ends the reading with an error.
std::optional<qint64> ZkClient::readDataSet(DataSet which, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why)
{
    const QString where = m_config.where();
    const QString step = QStringLiteral("讀取%1").arg(what);
    auto first = command(zk::CmdDataWrrq, which == DataSet::Records ? zk::readRecordsRequest() : zk::readUsersRequest(), step, why);
    if (!first) return std::nullopt;
    if (first->command == zk::AckUnknown) {
        // Older firmware reads each set with a command of its own.
        first = which == DataSet::Records ? command(zk::CmdAttLogRrq, {}, step, why) : command(zk::CmdUserTempRrq, QByteArray(1, '\x05'), step, why);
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
    // The size is in the first four bytes here, and in bytes 1 to 4 of an AckOk answer; hence the
    // different minimum lengths, 4 and 5, before either is read.
    if (first->command == zk::CmdPrepareData && first->data.size() >= 4) return readStreamed(*first, what, sink, why);
    if (first->command == zk::AckOk && first->data.size() >= 5) return readChunked(*first, what, sink, why);
    *why = QStringLiteral("考勤機 %1 沒有送出%2（回應：%3）").arg(where, what, commandName(first->command));
    return std::nullopt;
}

// Asks for the set part by part. With 100000 bytes over TCP and no chunk setting, the first
// request is for 65472 bytes at offset 0, the second for 34528 at offset 65472. Each part may
// arrive in several data packets and ends with AckOk.
std::optional<qint64> ZkClient::readChunked(const zk::Packet &first, const QString &what, const std::function<bool(const QByteArray &)> &sink,
                                            QString *why)
{
    const QString where = m_config.where();
    const quint32 size = qFromLittleEndian<quint32>(first.data.constData() + 1);
    if (!sizeAcceptable(size, what, why)) return std::nullopt;
    const int chunk = m_config.chunk > 0 ? m_config.chunk : (m_config.udp ? kUdpChunk : kTcpChunk);
    qint64 have = 0;
    const QString step = QStringLiteral("接收%1").arg(what);
    const auto cut = [&] { return cutShort(what, have, size, why); };
    while (have < qint64(size)) {
        const quint32 want = std::min<quint32>(quint32(chunk), size - quint32(have));
        // The request is two little-endian numbers: the offset, then the length.
        QByteArray ask(8, '\0');
        qToLittleEndian<quint32>(quint32(have), ask.data());
        qToLittleEndian<quint32>(want, ask.data() + 4);
        // send() and receive() are called directly because command() would take one answer, while
        // a part brings several packets. Setting m_broken is therefore left to this method and
        // cutShort().
        if (!send(zk::CmdDataRdy, ask, why)) return cut();
        // One deadline for the whole part: "prepare" and empty data packets
        // count against it like any other wait.
        const QDeadlineTimer deadline(m_config.timeoutMs);
        qint64 got = 0;
        for (;;) {
            const auto p = receive(step, deadline, why);
            if (!p) return cut();
            if (p->command == zk::CmdPrepareData) continue;
            if (p->command == zk::CmdData) {
                got += p->data.size();
                // Checked before the bytes reach the sink, so an overlong part does not put
                // foreign bytes into the data.
                if (got > qint64(want)) {
                    m_broken = true;
                    *why = QStringLiteral("考勤機 %1 送出的%2比要求的多（%3 > %4 位元組）").arg(where, what).arg(got).arg(want);
                    return std::nullopt;
                }
                if (!p->data.isEmpty() && !sink(p->data)) {
                    *why = QStringLiteral("無法保存考勤機 %1 的%2").arg(where, what);
                    return std::nullopt;
                }
                have += p->data.size();
                continue;
            }
            if (p->command == zk::AckOk) break;
            *why = QStringLiteral("傳送途中收到回應「%1」").arg(commandName(p->command));
            return cut();
        }
        // The acknowledgement alone does not prove a part complete. A short one would shift
        // everything after it, so it ends the download.
        if (got != qint64(want)) {
            *why = QStringLiteral("這一段應有 %1 位元組，只收到 %2").arg(want).arg(got);
            return cut();
        }
    }
    return finishDataSet(size, have, sink);
}

bool ZkClient::sizeAcceptable(quint32 size, const QString &what, QString *why) const
{
    if (size <= kLargestDataSet) return true;
    *why = QStringLiteral("考勤機 %1 說%2有 %3 位元組，超過可接受的大小").arg(m_config.where(), what).arg(size);
    return false;
}

// Wraps the cause already in why into a text that says how far the transfer got. The session is
// marked broken because packets of the abandoned set may still arrive and would be read as the
// answer to the next command. Returning nullopt_t lets callers return the call itself.
std::nullopt_t ZkClient::cutShort(const QString &what, qint64 have, quint32 size, QString *why)
{
    m_broken = true;
    *why = QStringLiteral("考勤機 %1 的%2只傳了 %3 / %4 位元組就中斷，這次沒有儲存任何記錄：%5").arg(m_config.where(), what).arg(have).arg(size).arg(*why);
    return std::nullopt;
}

// The terminal may release its buffer now; the data is complete, so a failure of that request does
// not matter here.
qint64 ZkClient::finishDataSet(quint32 size, qint64 have, const std::function<bool(const QByteArray &)> &sink)
{
    QString ignored;
    command(zk::CmdFreeData, {}, QStringLiteral("釋放緩衝"), &ignored);
    // A set of size 0 has no length field, but readers expect four bytes in front. Four zero bytes
    // give fileRecords() an announced length of 0 and a total of 4, which pass its check.
    if (size == 0) {
        sink(QByteArray(4, '\0'));
        return 4;
    }
    return have;
}

std::optional<qint64> ZkClient::readStreamed(const zk::Packet &first, const QString &what, const std::function<bool(const QByteArray &)> &sink,
                                             QString *why)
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
            // Compared with the announced size before the bytes are handed on, so the sink gets no
            // more than sizeAcceptable() allowed.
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
        // AckOk ends the stream only when all bytes are there. An earlier one, or another command,
        // means the set is incomplete; empty data and prepare packets are passed over.
        if (p->command == zk::AckOk && have == qint64(size)) break;
        if (p->command == zk::AckOk || (p->command != zk::CmdData && p->command != zk::CmdPrepareData)) {
            m_broken = true;
            *why = QStringLiteral("考勤機 %1 的%2只傳了 %3 / %4 位元組（回應：%5），這次沒有儲存任何記錄").arg(where, what).arg(have).arg(size).arg(commandName(p->command));
            return std::nullopt;
        }
    }
    return finishDataSet(size, have, sink);
}

// Erases the punches on the terminal, so the caller must have stored them first;
// finishCollection() also compares the record count before it calls this.
bool ZkClient::clearRecords(QString *why)
{
    if (!acked(zk::CmdClearAttLog, {}, QStringLiteral("清除考勤機記錄"), QStringLiteral("清除記錄"), why)) return false;
    QString ignored;
    command(zk::CmdRefreshData, {}, QStringLiteral("更新考勤機資料"), &ignored);
    return true;
}

// May be called at any time, also twice. The goodbye is sent only in a session that was accepted
// and still answers, with at most one second for sending and one for the answer.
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

// Enables the terminal after a failure and ends the session either way, so a caller that wants to
// go on must open() again. The old session is tried first if it is still usable; otherwise a new
// one is opened. Each wait is limited to 3 seconds, and the configured timeout is put back at the
// end.
bool ZkClient::restore(QString *why)
{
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
        // Reset by hand, because the socket was closed without close(): a goodbye to a terminal
        // that does not answer would just cost more waiting.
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

// ASCII digits only, since the record line takes no others. An empty text gives false, so
// sixCharacters() names it as unfit and does not turn it into 000000.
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
        // 42 becomes 000042, while A12 was refused above because zeros would make another ID of
        // it.
        value = value.rightJustified(6, QLatin1Char('0'));
    }
    // Printable ASCII without the space. Each character is then one byte in Latin-1, so the field
    // stays six bytes wide.
    for (const QChar c : value)
        if (c.unicode() < 0x21 || c.unicode() > 0x7e) {
            *why = QStringLiteral("%1「%2」含有不能放進記錄行的字元").arg(what, oneLine(value));
            return std::nullopt;
        }
    return value;
}

} // namespace

// The filer keeps its own list of users, and m_userOf points into it, so m_users must not change
// afterwards. as_const keeps the loop from detaching the list.
RecordFiler::RecordFiler(int addr, const QList<zk::DeviceUser> &users, NetTerminalConfig::CardRule rule, const QDateTime &now)
    : m_addr(addr), m_rule(rule), m_users(users)
{
    for (const zk::DeviceUser &u : std::as_const(m_users)) m_userOf.insert(u.userId, &u);
    if (m_rule == NetTerminalConfig::CardRule::Auto) {
        // The automatic rule is settled once for the whole terminal: a single user with a card
        // number makes it Number, and users without one are then held back rather than filed under
        // their ID.
        const bool cards = std::any_of(m_users.cbegin(), m_users.cend(), [](const zk::DeviceUser &u) { return u.card != 0; });
        m_rule = cards ? NetTerminalConfig::CardRule::Number : NetTerminalConfig::CardRule::UserId;
    }
    // A terminal clock may run ahead by up to one day; later records are held back.
    m_latest = now.addDays(1);
}

// Gives the record line, or nothing and a reason for holding the record back. The tests run from
// the time to the card. The outcome for a user is worked out once and kept in m_cardOf and
// m_whyNot, so thousands of punches by one person cost one lookup each and share the same reason
// text.
std::optional<QString> RecordFiler::line(const zk::DeviceRecord &r, QString *reason)
{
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
        *reason = QStringLiteral("時間 %1 比電腦的時鐘晚一天以上").arg(r.time.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        return std::nullopt;
    }
    auto card = m_cardOf.constFind(r.userId);
    if (card == m_cardOf.constEnd()) {
        QString why;
        std::optional<QString> value;
        const zk::DeviceUser *u = m_userOf.value(r.userId);
        if (m_rule == NetTerminalConfig::CardRule::Number) {
            if (!u) why = QStringLiteral("不在考勤機的用戶表中，無法得知卡號");
            else if (u->card == 0) why = QStringLiteral("在考勤機上沒有卡號");
            else value = sixCharacters(QString::number(u->card), QStringLiteral("卡號"), &why);
        } else if (!u && r.sn != 0 && r.userId == QString::number(r.sn)) {
            // An 8-byte entry whose serial number the user table does not hold.
            why = QStringLiteral("不在考勤機的用戶表中，無法得知用戶 ID");
        } else {
            value = sixCharacters(r.userId, QStringLiteral("用戶 ID"), &why);
        }
        card = m_cardOf.insert(r.userId, value);
        m_whyNot.insert(r.userId, why);
    }
    if (!*card) {
        *reason = m_whyNot.value(r.userId);
        return std::nullopt;
    }
    // The record line has minutes: the terminal's seconds are dropped.
    return recordLine(m_addr, **card, QDateTime(r.time.date(), QTime(r.time.time().hour(), r.time.time().minute())));
}

// --- the backend ------------------------------------------------------------

NetworkLink::NetworkLink(int addr, NetTerminalConfig config) : m_addr(addr), m_config(std::move(config)) {}

// Should a session still wait for finishCollection(), the terminal is enabled again before the
// link goes away; nothing is cleared.
NetworkLink::~NetworkLink() { finishCollection(false); }

// There is no serial port to open. An unreachable terminal is reported by GatherData().
bool NetworkLink::SetPort(int) { return true; }

// Runs a whole download. The terminal is disabled while it is read, and from there on each way out
// enables it again, except the one that keeps the session in m_open for finishCollection().
QVariant NetworkLink::GatherData(int addr, QString &, QString &)
{
    m_error.clear();
    m_notes = {};
    // Ends a session left over from an earlier download, without clearing its terminal.
    finishCollection(false);
    QFile::remove(sourceRecordSetPath()); // an earlier collection's file is never taken for this one's
    // Two hexadecimal digits hold 0 to 255.
    if (addr < 0 || addr > 0xff) {
        m_error = QStringLiteral("機器地址 %1 放不進記錄行的兩位十六進位").arg(addr);
        return false;
    }
    ZkClient *client = nullptr;
    // The client calls back into this link while it waits, so it must not outlive the link; m_open
    // is a member for that reason too.
    auto owned = std::make_unique<ZkClient>(m_config, [this] { idle(); });
    client = owned.get();
    QString why;
    if (!client->open(&why)) {
        m_error = why;
        return false;
    }
    if (!client->disable(&why)) {
        client->close();
        m_error = why;
        return false;
    }
    const QVariant got = gather(addr, *client);
    if (!got.toBool()) {
        // Whatever failed, the terminal is not left disabled.
        QString restoreWhy;
        if (!client->restore(&restoreWhy))
            m_error += QStringLiteral("；考勤機可能仍停止打卡，無法恢復：%1").arg(restoreWhy);
        return false;
    }
    // Clearing is prepared only if it is asked for, there are records to store and none was held
    // back. With even one held back, clearing would erase it from the terminal as well.
    if (m_config.clearAfterImport && m_notes.heldBack == 0 && QFileInfo::exists(sourceRecordSetPath())) {
        // Kept open and disabled: nothing is punched between the download and
        // the clearing, which waits for the records to be stored.
        m_open = std::move(owned);
        return true;
    }
    if (!client->enable(&why)) {
        m_error = why; // the records are read: not a failure
        client->restore(&why);
    }
    client->close();
    return true;
}

// Does the reading between disable and enable. On false, m_error holds the cause, and GatherData()
// restores the terminal; this method does not do so itself.
QVariant NetworkLink::gather(int addr, ZkClient &client)
{
    QString why;
    const QString out = sourceRecordSetPath();
    // The clock first, while nothing else has been asked.
    QString clockWhy;
    if (const auto t = client.time(&clockWhy)) {
        // Both clocks to the whole second, read as near together as can be.
        QDateTime pcBefore = Clock::now();
        // Without the cut, a PC at 10:00:00.900 and a terminal at 10:00:05 would differ by 4
        // seconds; with it they differ by 5, as their displayed times do.
        pcBefore = pcBefore.addMSecs(-pcBefore.time().msec());
        const qint64 offset = pcBefore.secsTo(*t);
        m_notes.clockOffset = offset;
        // The offset is noted in any case, but told only beyond the tolerance: with 60, a
        // difference of 60 seconds is silent and 61 is reported.
        if (std::abs(offset) > m_config.clockToleranceS)
            m_notes.clockText = QStringLiteral("考勤機的時鐘與電腦相差 %1%2 秒（考勤機 %3，電腦 %4）")
                                    .arg(offset > 0 ? QStringLiteral("+") : QString()).arg(offset)
                                    .arg(t->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), pcBefore.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    } else if (client.broken()) {
        m_error = clockWhy;
        return false;
    }
    const auto counts = client.counts(&why);
    if (!counts) {
        m_error = why;
        return false;
    }
    // The users are collected in memory, since each record may need one of them; the sink stops
    // when the set grows beyond the limit.
    QByteArray userSet;
    if (!client.readDataSet(ZkClient::DataSet::Users, QStringLiteral("用戶資料"), [&](const QByteArray &b) {
            userSet += b;
            return userSet.size() <= kLargestDataSet;
        }, &why)) {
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
    const QString raw = partFileFor(out) + QStringLiteral(".raw");
    QFile rawFile(raw);
    if (!rawFile.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        m_error = QStringLiteral("無法寫入 %1：%2").arg(raw, rawFile.errorString());
        return false;
    }
    rawFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const auto total = client.readDataSet(ZkClient::DataSet::Records, QStringLiteral("打卡記錄"),
                                          [&](const QByteArray &b) { return rawFile.write(b) == b.size(); }, &why);
    // Two causes meet here: without a total the transfer or the sink failed and why tells it; with
    // one, the last buffered bytes could not be written.
    if (!total || !rawFile.flush()) {
        m_error = total ? QStringLiteral("無法寫入 %1：%2").arg(raw, rawFile.errorString()) : why;
        rawFile.close();
        QFile::remove(raw);
        return false;
    }
    rawFile.close();
    const bool filed = fileRecords(addr, raw, *total, counts->records, *users, out);
    // The raw copy is a working file and goes away whether or not the filing succeeded.
    QFile::remove(raw);
    if (!filed) return false;
    // Set after the download, so clockOffset still describes the clock that stamped the records
    // just read.
    if (m_config.syncClock) {
        const QDateTime now = Clock::now();
        if (client.setTime(now, &why)) {
            if (m_notes.clockOffset && *m_notes.clockOffset != 0)
                m_notes.clockText = QStringLiteral("考勤機的時鐘已依電腦設定（原本相差 %1%2 秒）").arg(*m_notes.clockOffset > 0 ? QStringLiteral("+") : QString()).arg(*m_notes.clockOffset);
        } else {
            m_notes.clockText += (m_notes.clockText.isEmpty() ? QString() : QStringLiteral("；")) + QStringLiteral("無法設定考勤機的時鐘：%1").arg(why);
            // A refusal is just noted. A broken session fails the collection, and the finished
            // file is removed so that it is not taken for a successful download.
            if (client.broken()) {
                m_error = why;
                QFile::remove(out);
                return false;
            }
        }
    }
    return true;
}

// Turns the raw data set into record lines: checks its length, settles the entry layout, then
// files or holds back each entry. The lines go to a part file that replaces out at the end, so a
// failure midway leaves no half file under that name.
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
    // The set begins with the length of what follows. Ten entries of 8 bytes announce 80, and the
    // total received is then 84.
    if (head.size() < 4 || qint64(announced) != total - 4) {
        m_error = QStringLiteral("考勤機 %1 的打卡記錄無法解讀：資料應有 %2 位元組，收到 %3 位元組")
                      .arg(m_config.where()).arg(announced).arg(std::max<qint64>(0, total - 4));
        return false;
    }
    // Some entries carry just a serial number; this table leads from it to the user ID.
    QHash<quint16, QString> idOfSn;
    for (const zk::DeviceUser &u : users) idOfSn.insert(u.sn, u.userId);
    const QList<int> sizes = zk::recordEntrySizes(announced, count, &why);
    if (sizes.isEmpty()) {
        m_error = QStringLiteral("考勤機 %1 的打卡記錄無法解讀：%2").arg(m_config.where(), why);
        return false;
    }
    // Of the layouts the size allows, the one whose entries make most sense.
    int size = sizes.first();
    // Each candidate layout reads the whole file. implausibleEntry() adds up what looks wrong, and
    // a negative result rules the layout out. The lowest sum wins, and on a tie the earlier
    // candidate: sums of 12 and 3 choose the second.
    if (sizes.size() > 1) {
        qint64 best = -1;
        for (const int candidate : sizes) {
            in.seek(4);
            qint64 bad = 0;
            QByteArray block;
            // Blocks are a multiple of the entry size, so no entry is split between two of them.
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
        if (best < 0) {
            m_error = QStringLiteral("考勤機 %1 的打卡記錄無法解讀：用戶 ID 不是文字").arg(m_config.where());
            return false;
        }
    }
    // Counts all entries, filed or not, because finishCollection() compares it with the terminal's
    // own count: 80 bytes in entries of 8 make 10.
    m_downloaded = announced / quint32(size);
    // Back to the first entry, behind the length field; the trials above left the file elsewhere.
    in.seek(4);
    const QString part = partFileFor(out);
    QFile lines(part);
    if (!lines.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("無法寫入 %1：%2").arg(part, lines.errorString());
        return false;
    }
    lines.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    struct Held {
        qint64 count = 0;
        QDateTime first;
        QString reason;
    };
    // Grouped so that the operator reads one phrase per user and reason with a count, not one per
    // record.
    QMap<QString, Held> held; // by user, then reason
    QStringList dump;
    qint64 written = 0;
    RecordFiler filer(addr, users, m_config.card, Clock::now());
    QByteArray block;
    QByteArray text;
    while (!(block = in.read(qint64(size) * 4096)).isEmpty()) {
        text.clear();
        for (qsizetype at = 0; at + size <= block.size(); at += size) {
            const zk::DeviceRecord r = zk::parseRecordEntry(block.constData() + at, size, idOfSn);
            // Needed here as well: with a single candidate the trial above was skipped, so this is
            // the first look at the entries.
            if (zk::implausibleEntry(r) < 0) {
                m_error = QStringLiteral("考勤機 %1 的打卡記錄無法解讀：用戶 ID「%2」不是文字").arg(m_config.where(), oneLine(r.userId));
                lines.close();
                QFile::remove(part);
                return false;
            }
            QString reason;
            const auto line = filer.line(r, &reason);
            if (line) {
                text += line->toLatin1();
                text += "\r\n";
                ++written;
                continue;
            }
            const QString who = oneLine(r.userId);
            Held &h = held[who + QLatin1Char('\t') + reason];
            h.reason = reason;
            // Keeps the earliest valid time of the group; entries without a valid time raise the
            // count alone.
            if (++h.count == 1 || (r.time.isValid() && (!h.first.isValid() || r.time < h.first))) h.first = r.time.isValid() ? r.time : h.first;
            // heldBackRecords() reads user ID, clock count, time and reason back from columns 0,
            // 2, 3 and 4, so this order has to stay.
            dump << QStringLiteral("%1\t%2\t%3\t%4\t%5").arg(who).arg(r.sn).arg(r.raw.value_or(0))
                        .arg(r.time.isValid() ? r.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("-"), reason);
        }
        // Written block by block, so memory use does not grow with the number of records filed.
        if (lines.write(text) != text.size()) {
            m_error = QStringLiteral("無法寫入 %1：%2").arg(part, lines.errorString());
            lines.close();
            QFile::remove(part);
            return false;
        }
    }
    if (!lines.flush()) {
        m_error = QStringLiteral("無法寫入 %1：%2").arg(part, lines.errorString());
        lines.close();
        QFile::remove(part);
        return false;
    }
    lines.close();
    if (!held.isEmpty()) {
        QStringList parts;
        for (auto h = held.cbegin(); h != held.cend(); ++h) {
            // A count above 0 also keeps GatherData() from preparing the clearing.
            m_notes.heldBack += h->count;
            parts << QStringLiteral("用戶 %1（%2）%3 筆%4").arg(h.key().section(QLatin1Char('\t'), 0, 0), h->reason).arg(h->count)
                         .arg(h->first.isValid() ? QStringLiteral("，最早 %1").arg(h->first.toString(QStringLiteral("yyyy-MM-dd HH:mm"))) : QString());
        }
        // Kept beside the Source folder's records: nothing is only on the terminal.
        const QString file = QStringLiteral("%1/HeldBack-%2-%3.txt").arg(QFileInfo(out).absolutePath()).arg(addr)
                                 .arg(Clock::now().toString(QStringLiteral("yyyyMMdd-HHmmss")));
        QFile f(file);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            f.write(QStringLiteral("# 考勤機 %1（機器 %2）未儲存的記錄：用戶 ID、序號、時鐘計數、時間、原因\n").arg(m_config.where()).arg(addr).toUtf8());
            f.write((dump.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
            f.close();
            m_notes.heldBackFile = file;
        }
        m_notes.heldBackText = QStringLiteral("考勤機 %1 有 %2 筆記錄無法準確歸檔，未儲存，考勤機也不清除：%3%4")
                                   .arg(m_config.where()).arg(m_notes.heldBack).arg(parts.join(QStringLiteral("；")))
                                   .arg(m_notes.heldBackFile.isEmpty() ? QString() : QStringLiteral("。明細在 %1").arg(m_notes.heldBackFile));
    }
    // No file under out means that there is nothing to store; an empty one would look like a
    // download with records.
    if (written == 0) {
        QFile::remove(part);
        return true;
    }
    return putInPlace(part, out, &m_error);
}

// Does something only if GatherData() kept its session. When the records are stored, the order is
// count, clear, enable: the count must come while the terminal is still disabled. Whatever goes
// wrong with the clearing becomes the returned text, since the records are already stored, and the
// terminal is enabled in any case.
QString NetworkLink::finishCollection(bool imported)
{
    if (!m_open) return {};
    QString why, warning;
    if (imported) {
        // Cleared only while it holds exactly what was downloaded: a punch
        // that came in meanwhile (another program enabled it) stays.
        if (m_open->broken()) {
            // The session may have failed before this point. A new one starts with the terminal
            // possibly enabled, so it is disabled again before the count.
            m_open->close();
            if (!m_open->open(&why) || !m_open->disable(&why)) {
                warning = QStringLiteral("記錄已儲存，但考勤機沒有清除：%1。記錄仍在考勤機上，下次采集不會重複儲存。").arg(why);
            }
        }
        if (warning.isEmpty()) {
            // With 120 downloaded and 121 now on the terminal, nothing is cleared, as one punch
            // would be lost. Zero records together with zero users is what counts() gives when the
            // terminal did not tell, so that case has a text of its own.
            const auto now = m_open->counts(&why);
            if (!now)
                warning = QStringLiteral("記錄已儲存，但考勤機沒有清除：%1。記錄仍在考勤機上，下次采集不會重複儲存。").arg(why);
            else if (now->records != m_downloaded && now->records == 0 && now->users == 0)
                warning = QStringLiteral("記錄已儲存，但考勤機沒有清除：它沒有告知現有的記錄數，無法確認其間沒有新的打卡。記錄仍在考勤機上，下次采集不會重複儲存。");
            else if (now->records != m_downloaded)
                warning = QStringLiteral("記錄已儲存，但考勤機沒有清除：它現在有 %1 筆記錄，下載時是 %2 筆（其間有新的打卡）。記錄仍在考勤機上，下次采集不會重複儲存。")
                              .arg(now->records).arg(m_downloaded);
            else if (!m_open->clearRecords(&why))
                warning = QStringLiteral("記錄已儲存，但考勤機沒有清除：%1。記錄仍在考勤機上，下次采集不會重複儲存。").arg(why);
        }
    }
    QString ignored;
    if (m_open->broken() || !m_open->enable(&ignored)) m_open->restore(&ignored);
    m_open->close();
    // An empty m_open makes a second call, or the one in the destructor, do nothing.
    m_open.reset();
    return warning;
}

// --- choosing the backend per terminal ---------------------------------------

namespace {

// Chooses a backend anew for each terminal. selectTerminal() must come first, because the other
// calls rely on m_current or m_configError, one of which it sets.
class PerTerminalLink : public TerminalLink {
public:
    explicit PerTerminalLink(std::unique_ptr<TerminalLink> fallback) : m_fallback(std::move(fallback)) {}
    void selectTerminal(int addr) override
    {
        // Destroying the previous NetworkLink also ends a session it still holds, before another
        // terminal is addressed.
        m_network.reset();
        m_current = m_fallback.get();
        m_configError.clear();
        Error e;
        // Three results: settings for the network, a wrong setting, or no network section. The
        // last one leaves the fallback in charge, or is an error when there is none.
        if (auto c = netTerminalConfig(addr, &e)) {
            m_network = std::make_unique<NetworkLink>(addr, *c);
            m_current = m_network.get();
        } else if (e) {
            m_configError = e.text;
        } else if (!m_current) {
            m_configError = QStringLiteral("%1 沒有 [terminal-%2] 一節：請寫上這台考勤機的 host（與 port、transport）").arg(terminalsSettingsPath()).arg(addr);
        }
        if (!m_current) return;
        // The backend that waits is the one whose waits the caller sees.
        m_current->setIdle([this] { idle(); });
        m_current->selectTerminal(addr);
    }
    // A wrong setting is not a port failure: true lets the collection go on to GatherData(), which
    // fails, and lastError() then names the setting.
    bool SetPort(int comX) override { return m_configError.isEmpty() ? m_current->SetPort(comX) : true; }
    QVariant GatherData(int addr, QString &n1, QString &n2) override
    {
        if (!m_configError.isEmpty()) return false;
        return m_current->GatherData(addr, n1, n2);
    }
    QString lastError() const override { return m_configError.isEmpty() ? m_current->lastError() : m_configError; }
    bool portFailed() const override { return m_configError.isEmpty() && m_current->portFailed(); }
    QString finishCollection(bool imported) override { return m_current ? m_current->finishCollection(imported) : QString(); }
    CollectNotes notes() const override { return m_configError.isEmpty() && m_current ? m_current->notes() : CollectNotes{}; }
    // A wrong setting is always told in a box, as the status alone would not say what to correct.
    bool failureNeedsBox() const override { return !m_configError.isEmpty() || (m_current && m_current->failureNeedsBox()); }

private:
    std::unique_ptr<TerminalLink> m_fallback; // null: every address needs a section of its own
    std::unique_ptr<NetworkLink> m_network;
    TerminalLink *m_current = nullptr;
    QString m_configError;
};

} // namespace

// Takes over the fallback; with a null one, an address without a network section fails with a text
// that names the section to write.
std::unique_ptr<TerminalLink> withNetworkTerminals(std::unique_ptr<TerminalLink> fallback)
{
    return std::make_unique<PerTerminalLink>(std::move(fallback));
}

} // namespace att
