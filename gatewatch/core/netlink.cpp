/*
 * Collects the punches of a networked attendance terminal into the record file that the import
 * reads. The settings of one terminal are read from the ini file; a client then opens a TCP or UDP
 * session, disables the terminal, reads its users and records in parts, and the link turns them
 * into record lines. When clearing after import is set, the session stays open after the download
 * until finishCollection() is told whether the records were stored. A chooser at the end picks the
 * network or a fallback backend by address. Waits for the terminal go through one poll loop with a
 * deadline, and one failed exchange marks the session broken until it is closed.
 */
#include "netlink.h"

#include "common/core/demo.h"
#include "common/core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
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

// Bytes asked for in one part of a data set. The TCP value is also the upper limit of the chunk
// setting, over UDP too.
constexpr int kTcpChunk = 65472;
constexpr int kUdpChunk = 16384;
// Both limits are checked before memory is set aside, since the sizes come from the other end: 1
// << 20 is 1,048,576 bytes for one frame, 256 << 20 is 268,435,456 for a whole data set.
constexpr qint64 kLargestFrame = 1 << 20;
constexpr qint64 kLargestDataSet = 256 << 20;

QString sysError(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// Words for the refusals a user is likely to see; other replies are shown as their number.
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

// The address as messages show it. A host with a colon is an IPv6 address and gets brackets, so
// the port stays readable: host ::1 and port 5000 over UDP give [::1]:5000/udp.
QString NetTerminalConfig::where() const
{
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1:%2%3").arg(h).arg(port).arg(udp ? QStringLiteral("/udp") : QString());
}

// An empty result has two meanings, told apart by err: set, the section has a bad value; left as
// it was, the address has no section or uses another backend. err is not cleared here, so a caller
// who tells them apart must pass in a clear one.
std::optional<NetTerminalConfig> netTerminalConfig(int addr, Error *err)
{
    QSettings s(terminalsSettingsPath(), QSettings::IniFormat);
    const QString group = QStringLiteral("terminal-%1").arg(addr);
    if (!s.childGroups().contains(group)) return std::nullopt;
    // The file-wide default has to be read before beginGroup(), after which keys are looked up
    // inside the terminal's own section. A backend named in that section wins over it.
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
    if (!ok || port < 1 || port > 65535) return fail(QStringLiteral("port"), QStringLiteral("「%1」不是 1 到 65535 的埠號").arg(s.value(QStringLiteral("port")).toString()));
    c.port = quint16(port);
    const QString transport = s.value(QStringLiteral("transport"), QStringLiteral("tcp")).toString().trimmed().toLower();
    if (transport != QLatin1String("tcp") && transport != QLatin1String("udp"))
        return fail(QStringLiteral("transport"), QStringLiteral("「%1」應為 tcp 或 udp").arg(transport));
    c.udp = transport == QLatin1String("udp");
    // The key is named, never shown: it stays in this file alone.
    const QString key = s.value(QStringLiteral("key")).toString().trimmed();
    // An empty key leaves c.key unset, which is not the same as a key of 0: open() fails with a
    // message of its own when the terminal asks for a key and none is set.
    if (!key.isEmpty()) {
        const qulonglong k = key.toULongLong(&ok);
        if (!ok || k > 0xffffffffULL) return fail(QStringLiteral("key"), QStringLiteral("通訊密碼須為 0 到 4294967295 的數字"));
        c.key = quint32(k);
    }
    // Fractions count: 2.5 becomes 2500 ms. The limit applies to one wait, such as sending a
    // request or receiving a packet, not to the whole collection.
    const double timeout = s.value(QStringLiteral("timeout"), 10).toDouble(&ok);
    if (!ok || timeout <= 0 || timeout > 3600) return fail(QStringLiteral("timeout"), QStringLiteral("須為 0 到 3600 之間的秒數"));
    c.timeoutMs = int(timeout * 1000);
    const QString clear = s.value(QStringLiteral("clear"), QStringLiteral("off")).toString().trimmed().toLower();
    if (clear != QLatin1String("off") && clear != QLatin1String("after-import") && !clear.isEmpty())
        return fail(QStringLiteral("clear"), QStringLiteral("「%1」應為 off 或 after-import").arg(clear));
    c.clearAfterImport = clear == QLatin1String("after-import");
    // 0 leaves the choice to readDataSet(), which takes the transport's own part size.
    const int chunk = s.value(QStringLiteral("chunk"), 0).toInt(&ok);
    if (!ok || chunk < 0 || chunk > kTcpChunk) return fail(QStringLiteral("chunk"), QStringLiteral("須為 0 到 %1 的位元組數").arg(kTcpChunk));
    c.chunk = chunk;
    return c;
}

// --- one session ------------------------------------------------------------

ZkClient::ZkClient(NetTerminalConfig config, std::function<void()> idle) : m_config(std::move(config)), m_idle(std::move(idle)) {}

// Waits on m_fd and returns what poll() returned: above 0 when there is something to act on (an
// error on the socket counts, and the next socket call reports it), 0 when the deadline passed,
// below 0 when poll() itself failed.
int ZkClient::waitFor(short events, const QDeadlineTimer &deadline)
{
    // In slices, so whoever waits with us is called now and then.
    for (;;) {
        pollfd p{m_fd, events, 0};
        const qint64 left = std::max<qint64>(0, deadline.remainingTime());
        // With an idle callback a wait of 10 s is cut into polls of at most 50 ms; without one it
        // is a single poll for all the time left. The time left is worked out anew on each pass,
        // so signals and slices don't lengthen the wait.
        const int n = ::poll(&p, 1, int(std::min<qint64>(left, m_idle ? 50 : left)));
        if (n < 0 && errno == EINTR) continue;
        if (n != 0 || left == 0 || deadline.hasExpired()) return n;
        if (m_idle) m_idle();
    }
}

ZkClient::~ZkClient() { close(); }

QString ZkClient::refusedText() const
{
    return QStringLiteral("考勤機 %1 拒絕連線：那裡沒有程式在等候，請確認考勤機已開機、位址與埠號正確").arg(m_config.where());
}

QString ZkClient::timedOut(const QString &step) const
{
    return QStringLiteral("考勤機 %1 在 %2 秒內沒有回應（%3）：請確認考勤機已開機、網路正常")
        .arg(m_config.where()).arg(m_config.timeoutMs / 1000.0).arg(step);
}

// Starts from a closed state, so it can be called again on the same client. It connects the
// socket, then does the protocol's handshake, with the key when asked. After a failed handshake
// the socket stays open until close() or the destructor, and no goodbye is sent because
// m_connected is still false.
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
    // One deadline covers the attempts on the resolved addresses together, so a host with several
    // addresses doesn't multiply the timeout. The name lookup above blocks on its own and is not
    // counted in it.
    const QDeadlineTimer deadline(m_config.timeoutMs);
    int lastErr = 0;
    for (addrinfo *ai = found; ai && m_fd < 0; ai = ai->ai_next) {
        // Non-blocking, so connect, send and recv return at once and the waiting is done in
        // waitFor(), where the deadline and the idle callback apply.
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        // Over UDP this sends nothing: it fixes the peer, so plain send() and recv() work and a
        // refused port can come back as ECONNREFUSED from a later call.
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
        // A failed connect makes the socket writable too; SO_ERROR tells success from failure.
        if (n == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (n == 1 && soErr == 0) {
            m_fd = fd;
            break;
        }
        // No event in time counts as a timeout; otherwise the socket's own error is taken, or that
        // of poll(). With several addresses the last error is the one reported.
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
        // Requests are small and each waits for its answer, so they must go out at once and not be
        // held back to be joined with later data.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The connect request goes out with session 0 and reply number 0; the terminal's answer brings
    // the session number that later requests carry.
    m_session = 0;
    m_reply = 0;
    auto reply = command(zk::CmdConnect, {}, QStringLiteral("連線"), why);
    if (!reply) return false;
    // Taken over even when the answer is "unauthorized": the answer to the key request is computed
    // from this session number as well as from the key.
    m_session = reply->session;
    if (reply->command == zk::AckUnauth) {
        if (!m_config.key) {
            *why = QStringLiteral("考勤機 %1 要求通訊密碼：請在 terminals.ini 填上這台考勤機的 key").arg(where);
            return false;
        }
        reply = command(zk::CmdAuth, zk::commKeyAnswer(*m_config.key, m_session), QStringLiteral("通訊密碼"), why);
        if (!reply) return false;
    }
    // Still unauthorized at this point means the key was sent and turned down, since a missing key
    // has returned above.
    if (reply->command == zk::AckUnauth) {
        *why = QStringLiteral("考勤機 %1 不接受通訊密碼：terminals.ini 中的 key 與考勤機上設定的不同").arg(where);
        return false;
    }
    if (reply->command != zk::AckOk) {
        *why = QStringLiteral("考勤機 %1 拒絕連線（回應：%2）").arg(where, commandName(reply->command));
        return false;
    }
    // Set last, after the whole handshake: close() says goodbye only to a terminal that accepted
    // the session.
    m_connected = true;
    return true;
}

// Sends one request without waiting for the answer. The reply number goes up by one per request
// (65535 is followed by 0), except for the connect request, which keeps the 0 set by open().
// receive() uses it over UDP to match answers to requests.
bool ZkClient::send(quint16 cmd, const QByteArray &data, QString *why)
{
    if (cmd != zk::CmdConnect) m_reply = quint16(m_reply + 1);
    const QByteArray p = zk::payload(cmd, m_session, m_reply, data);
    // A UDP datagram marks its own end; a TCP stream doesn't, so there the payload gets a frame
    // header with its size.
    const QByteArray bytes = m_config.udp ? p : zk::tcpFrame(p);
    qint64 sent = 0;
    const QDeadlineTimer deadline(m_config.timeoutMs);
    while (sent < bytes.size()) {
        // A TCP send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the other end into an error here instead of a SIGPIPE, which by default ends
        // the process.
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

// Reads n bytes from the TCP stream, however they are split on arrival. The deadline is the
// caller's, so a frame's header and body share one timeout. A recv() of 0 means the other end
// closed the connection.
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

// Returns the next packet that can be the answer to the last request. The deadline is set once,
// before the loop: packets skipped over don't give the terminal more time.
std::optional<zk::Packet> ZkClient::receive(const QString &step, QString *why)
{
    const QDeadlineTimer deadline(m_config.timeoutMs);
    for (;;) {
        QByteArray payload;
        if (m_config.udp) {
            if (waitFor(POLLIN, deadline) <= 0) {
                *why = timedOut(step);
                return std::nullopt;
            }
            // Larger than the biggest UDP datagram, so none is cut off by the buffer; it is
            // shortened to the received length below.
            payload.resize(65536);
            const ssize_t r = ::recv(m_fd, payload.data(), size_t(payload.size()), 0);
            if (r < 0) {
                // poll() can report a datagram that is then gone when it is read (dropped for a
                // bad checksum, say), so EAGAIN goes back to waiting.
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
            // Checked before the buffer is resized: a service that speaks something else could
            // otherwise make us reserve and wait for an absurd length.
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
        // If request 7 was given up and its answer arrives while 8 is waiting, the numbers differ
        // and it is dropped. TCP delivers in order, so there the number isn't compared.
        if (m_config.udp && p->reply != m_reply) continue;
        return p;
    }
}

// One request and its answer. A refusal is an answer too and is returned for the caller to judge;
// an empty result means that the exchange itself failed. After that m_broken makes later requests
// fail at once, until close() resets it.
std::optional<zk::Packet> ZkClient::command(quint16 cmd, const QByteArray &data, const QString &step, QString *why)
{
    if (m_fd < 0 || m_broken) {
        *why = QStringLiteral("考勤機 %1 未連線").arg(m_config.where());
        return std::nullopt;
    }
    // A terminal that failed once is not waited for again (no goodbye, no
    // enabling): the whole collection ends within its timeout.
    if (!send(cmd, data, why)) {
        m_broken = true;
        return std::nullopt;
    }
    auto p = receive(step, why);
    if (!p) m_broken = true;
    return p;
}

// For commands where anything but AckOk is a failure. refused is the phrase that completes "the
// terminal is not willing to ..." in the message.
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

// Stops punching at the terminal for its users, so each success needs an enable() later, on
// failure paths as well.
bool ZkClient::disable(QString *why)
{
    return acked(zk::CmdDisableDevice, QByteArray(4, '\0'), QStringLiteral("暫停考勤機"), QStringLiteral("暫停打卡"), why);
}

bool ZkClient::enable(QString *why) { return acked(zk::CmdEnableDevice, {}, QStringLiteral("恢復考勤機"), QStringLiteral("恢復打卡"), why); }

// Fails only when the exchange fails. A terminal that refuses the command, or whose answer can't
// be parsed, gives default counts, so the collection goes on.
std::optional<zk::Counts> ZkClient::counts(QString *why)
{
    const auto r = command(zk::CmdGetFreeSizes, {}, QStringLiteral("讀取記錄數"), why);
    if (!r) return std::nullopt;
    if (r->command != zk::AckOk) return zk::Counts{}; // an older terminal: the sizes tell
    return zk::parseFreeSizes(r->data).value_or(zk::Counts{});
}

// Reads one data set whole or not at all. A small set comes in the first answer. For a larger one
// that answer gives the size, and the set is fetched part by part, each part ended by AckOk. For
// 100000 bytes over TCP with the default chunk the parts are 65472 and 34528 bytes; over UDP they
// are six of 16384 and one of 1696.
std::optional<QByteArray> ZkClient::readDataSet(const QByteArray &request, const QString &what, QString *why)
{
    const QString where = m_config.where();
    const auto first = command(zk::CmdDataWrrq, request, QStringLiteral("讀取%1").arg(what), why);
    if (!first) return std::nullopt;
    if (first->command == zk::CmdData) return first->data; // small enough for one packet
    // The size is four bytes that start at the second byte of the answer, so fewer than five bytes
    // can't hold it.
    if ((first->command != zk::AckOk && first->command != zk::CmdPrepareData) || first->data.size() < 5) {
        *why = QStringLiteral("考勤機 %1 沒有送出%2（回應：%3）").arg(where, what, commandName(first->command));
        return std::nullopt;
    }
    const quint32 size = qFromLittleEndian<quint32>(first->data.constData() + 1);
    if (size > kLargestDataSet) {
        *why = QStringLiteral("考勤機 %1 說%2有 %3 位元組，超過可接受的大小").arg(where, what).arg(size);
        return std::nullopt;
    }
    const int chunk = m_config.chunk > 0 ? m_config.chunk : (m_config.udp ? kUdpChunk : kTcpChunk);
    QByteArray all;
    all.reserve(qsizetype(size));
    const QString step = QStringLiteral("接收%1").arg(what);
    // Wraps the message already in *why as the cause, so *why has to hold the cause before this is
    // called. It also reports how much of the set had arrived by then.
    const auto cut = [&] {
        return QStringLiteral("考勤機 %1 的%2只傳了 %3 / %4 位元組就中斷，這次沒有儲存任何記錄：%5")
            .arg(where, what).arg(all.size()).arg(size).arg(*why);
    };
    while (quint32(all.size()) < size) {
        const quint32 want = std::min<quint32>(quint32(chunk), size - quint32(all.size()));
        // The request is the offset and then the length, both little-endian: 65472 and 34528 for
        // the second part in the example of 100000 bytes.
        QByteArray ask(8, '\0');
        qToLittleEndian<quint32>(quint32(all.size()), ask.data());
        qToLittleEndian<quint32>(want, ask.data() + 4);
        if (!send(zk::CmdDataRdy, ask, why)) {
            m_broken = true;
            *why = cut();
            return std::nullopt;
        }
        qint64 got = 0;
        for (;;) {
            const auto p = receive(step, why);
            if (!p) {
                m_broken = true;
                *why = cut();
                return std::nullopt;
            }
            if (p->command == zk::CmdPrepareData) continue;
            if (p->command == zk::CmdData) {
                got += p->data.size();
                // Checked before the bytes are added, so the set can't grow past its announced
                // size and the subtraction for the next part can't wrap below zero.
                if (got > qint64(want)) {
                    *why = QStringLiteral("考勤機 %1 送出的%2比要求的多（%3 > %4 位元組）").arg(where, what).arg(got).arg(want);
                    return std::nullopt;
                }
                all += p->data;
                continue;
            }
            if (p->command == zk::AckOk) break;
            *why = QStringLiteral("傳送途中收到回應「%1」").arg(commandName(p->command));
            *why = cut();
            return std::nullopt;
        }
        // AckOk came before the whole part did, as happens over UDP when a data packet is lost.
        // The set is given up here, since a gap would shift the records after it.
        if (got != qint64(want)) {
            *why = QStringLiteral("這一段應有 %1 位元組，只收到 %2").arg(want).arg(got);
            *why = cut();
            return std::nullopt;
        }
    }
    QString ignored;
    // The set is complete by now, so a failure here doesn't discard it. command() still marks the
    // session broken, and the next request then fails.
    command(zk::CmdFreeData, {}, QStringLiteral("釋放緩衝"), &ignored);
    // An empty set still has its four-byte size.
    return size == 0 ? QByteArray(4, '\0') : all;
}

// Deletes the records from the terminal's memory, so it must wait until they are stored. The
// result is that of the clearing alone; the refresh after it may fail without changing it.
bool ZkClient::clearRecords(QString *why)
{
    if (!acked(zk::CmdClearAttLog, {}, QStringLiteral("清除考勤機記錄"), QStringLiteral("清除記錄"), why)) return false;
    QString ignored;
    command(zk::CmdRefreshData, {}, QStringLiteral("更新考勤機資料"), &ignored);
    return true;
}

// Does nothing when there is no socket, so open(), the error paths and the destructor can call it
// freely. The goodbye is skipped for a handshake that never finished and for a session that
// failed.
void ZkClient::close()
{
    if (m_fd < 0) return;
    if (m_connected && !m_broken) {
        // A short goodbye: a terminal that does not answer is closed anyway.
        QString ignored;
        // send() and receive() take their deadlines from m_config, so the limit is lowered there
        // for the goodbye and put back for a later open(). A timeout already under a second is
        // kept.
        const int saved = m_config.timeoutMs;
        m_config.timeoutMs = std::min(saved, 1000);
        command(zk::CmdExit, {}, QStringLiteral("結束連線"), &ignored);
        m_config.timeoutMs = saved;
    }
    ::close(m_fd);
    // Resetting the flags lets the same client be opened again after a failure.
    m_fd = -1;
    m_connected = false;
    m_broken = false;
}

// --- the backend ------------------------------------------------------------

NetworkLink::NetworkLink(int addr, NetTerminalConfig config) : m_addr(addr), m_config(std::move(config)) {}

// A collection nobody confirmed as imported ends here with its records kept and the terminal
// enabled again.
NetworkLink::~NetworkLink() { finishCollection(false); }

// There is no serial port to set; host and port come from the configuration.
bool NetworkLink::SetPort(int) { return true; }

namespace {

// A user's card as the record line's six characters: a shorter number
// zero-filled; anything that does not fit is refused, naming the user.
std::optional<QString> recordCard(const QString &user, QString value, const QString &what, QString *why)
{
    // "1234" becomes "001234", while "1234567" is refused: cutting it could make it another
    // person's card.
    if (value.size() > 6) {
        *why = QStringLiteral("考勤機用戶「%1」的%2「%3」超過記錄行的六個字元，沒有截短，這次未儲存任何記錄").arg(user, what, value);
        return std::nullopt;
    }
    // Only plain digits are padded, so "AB12" and an empty value are refused. The range is
    // compared by hand because QChar::isDigit() would also accept digits of other scripts.
    if (value.size() < 6) {
        bool digits = !value.isEmpty();
        for (const QChar c : value) digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (!digits) {
            *why = QStringLiteral("考勤機用戶「%1」的%2「%3」不足記錄行的六個字元，也不是可補零的數字，這次未儲存任何記錄").arg(user, what, value);
            return std::nullopt;
        }
        value = value.rightJustified(6, QLatin1Char('0'));
    }
    for (const QChar c : value)
        if (c.unicode() < 0x21 || c.unicode() > 0x7e) {
            *why = QStringLiteral("考勤機用戶「%1」的%2「%3」含有不能放進記錄行的字元").arg(user, what, oneLine(value));
            return std::nullopt;
        }
    return value;
}

} // namespace

// Turns the records into lines, or gives none at all: one user whose card doesn't fit fails the
// whole set, so no punch is left out unnoticed. A user with card 4567 is filed as 004567; user ID
// 17 without a card, or missing from the user list, as 000017.
std::optional<QStringList> NetworkLink::recordLines(int addr, const QList<zk::DeviceRecord> &records, const QList<zk::DeviceUser> &users,
                                                    QString *why)
{
    if (addr < 0 || addr > 0xff) {
        *why = QStringLiteral("機器地址 %1 放不進記錄行的兩位十六進位").arg(addr);
        return std::nullopt;
    }
    QHash<QString, quint32> cardOf;
    // Card 0 means that the user has none, and the user ID is filed instead. If a user ID occurs
    // twice, the later entry with a card counts.
    for (const zk::DeviceUser &u : users)
        if (u.card != 0) cardOf.insert(u.userId, u.card);
    QHash<QString, QString> fitted; // user ID -> six-character card
    QStringList out;
    out.reserve(records.size());
    for (const zk::DeviceRecord &r : records) {
        auto f = fitted.constFind(r.userId);
        if (f == fitted.constEnd()) {
            const auto card = cardOf.constFind(r.userId);
            const bool byCard = card != cardOf.constEnd();
            const auto value = recordCard(r.userId, byCard ? QString::number(*card) : r.userId,
                                          byCard ? QStringLiteral("卡號") : QStringLiteral("用戶 ID"), why);
            if (!value) return std::nullopt;
            f = fitted.insert(r.userId, *value);
        }
        // The record line has minutes: the terminal's seconds are dropped.
        const QDateTime m(r.time.date(), QTime(r.time.time().hour(), r.time.time().minute()));
        out << recordLine(addr, *f, m);
    }
    return out;
}

// Downloads the terminal's memory into the record file and returns true or false, with the reason
// for a failure in m_error. A terminal without records gives true and no file, the old one having
// been removed.
QVariant NetworkLink::GatherData(int addr, QString &, QString &)
{
    m_error.clear();
    // An earlier collection may still hold its terminal disabled while waiting for its import; it
    // is ended first, without clearing.
    finishCollection(false);
    // An earlier collection's file is never taken for this one's.
    const QString out = sourceRecordSetPath();
    QFile::remove(out);
    auto client = std::make_unique<ZkClient>(m_config, [this] { idle(); });
    QString why;
    // Once disabled, the terminal is enabled again whatever happens next.
    const auto fail = [&](const QString &text) {
        // Needs a string of its own: text often refers to why, and writing the error of enable()
        // there would replace the message being reported.
        QString ignored;
        client->enable(&ignored);
        client->close();
        m_error = text;
        return QVariant(false);
    };
    if (!client->open(&why)) {
        m_error = why;
        return false;
    }
    if (!client->disable(&why)) {
        client->close();
        m_error = why;
        return false;
    }
    // Asked once the terminal is disabled, so no punch falls between the count and the two sets
    // read after it.
    const auto counts = client->counts(&why);
    if (!counts) return fail(why);
    const auto userSet = client->readDataSet(zk::readUsersRequest(), QStringLiteral("用戶資料"), &why);
    if (!userSet) return fail(why);
    const auto users = zk::parseUsers(*userSet, counts->users, &why);
    if (!users) return fail(QStringLiteral("考勤機 %1 的用戶資料無法解讀：%2").arg(m_config.where(), why));
    const auto recordSet = client->readDataSet(zk::readRecordsRequest(), QStringLiteral("打卡記錄"), &why);
    if (!recordSet) return fail(why);
    const auto records = zk::parseRecords(*recordSet, counts->records, &why);
    if (!records) return fail(QStringLiteral("考勤機 %1 的打卡記錄無法解讀：%2").arg(m_config.where(), why));
    // The lines are made before a file is written, so a card that can't be filed leaves no record
    // file behind.
    const auto lines = recordLines(addr, *records, *users, &why);
    if (!lines) return fail(why);

    QDir().mkpath(QFileInfo(out).absolutePath());
    if (!lines->isEmpty()) {
        // Written whole under a name of its own, then put in place.
        const QString part = partFileFor(out);
        QFile f(part);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write((lines->join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toLatin1()) < 0
            || !f.flush()) {
            const QString e = f.errorString();
            f.close();
            QFile::remove(part);
            return fail(QStringLiteral("無法寫入 %1：%2").arg(part, e));
        }
        f.close();
        if (!putInPlace(part, out, &why)) return fail(why);
    }
    // With no lines there is nothing to clear, so the terminal is enabled at once below.
    if (m_config.clearAfterImport && !lines->isEmpty()) {
        // Kept open and disabled: nothing is punched between the download and
        // the clearing, which waits for the records to be stored.
        m_open = std::move(client);
        return true;
    }
    // So lastError() can hold a message after a collection that returned true; the return value
    // decides.
    if (!client->enable(&why)) m_error = why; // the records are read: not a failure
    client->close();
    return true;
}

// Ends the collection that GatherData() left open, if there is one. The records are cleared only
// when imported is true, and the terminal is enabled whether or not that worked. The text returned
// is a warning about a failed clearing, otherwise empty; a second call finds nothing open.
QString NetworkLink::finishCollection(bool imported)
{
    if (!m_open) return {};
    QString why, warning;
    if (imported && !m_open->clearRecords(&why))
        warning = QStringLiteral("記錄已儲存，但考勤機沒有清除：%1。記錄仍在考勤機上，下次采集不會重複儲存。").arg(why);
    QString ignored;
    m_open->enable(&ignored);
    m_open->close();
    m_open.reset();
    return warning;
}

// --- choosing the backend per terminal ---------------------------------------

namespace {

// Passes calls on to the backend of the selected address: a network link when the address has such
// a section, else the fallback. selectTerminal() has to come first. After it, either m_configError
// holds a message or m_current points to a backend, and the other methods rely on that.
class PerTerminalLink : public TerminalLink {
public:
    explicit PerTerminalLink(std::unique_ptr<TerminalLink> fallback) : m_fallback(std::move(fallback)) {}
    void selectTerminal(int addr) override
    {
        // Destroying the previous link also ends a collection it still had open, which enables
        // that terminal again.
        m_network.reset();
        m_current = m_fallback.get();
        m_configError.clear();
        Error e;
        if (auto c = netTerminalConfig(addr, &e)) {
            m_network = std::make_unique<NetworkLink>(addr, *c);
            m_current = m_network.get();
        } else if (e) {
            // m_current may still be the fallback here, but the methods below look at the error
            // first, so an address with a faulty section isn't collected through the wrong
            // backend.
            m_configError = e.text;
        } else if (!m_current) {
            m_configError = QStringLiteral("%1 沒有 [terminal-%2] 一節：請寫上這台考勤機的 host（與 port、transport）").arg(terminalsSettingsPath()).arg(addr);
        }
        if (!m_current) return;
        // The backend that waits is the one whose waits the caller sees.
        m_current->setIdle([this] { idle(); });
        m_current->selectTerminal(addr);
    }
    // True on a settings error, as portFailed() is false: the failure shows in GatherData() with
    // the message of lastError(), and isn't taken for a port that failed.
    bool SetPort(int comX) override { return m_configError.isEmpty() ? m_current->SetPort(comX) : true; }
    QVariant GatherData(int addr, QString &n1, QString &n2) override
    {
        if (!m_configError.isEmpty()) return false;
        return m_current->GatherData(addr, n1, n2);
    }
    QString lastError() const override { return m_configError.isEmpty() ? m_current->lastError() : m_configError; }
    bool portFailed() const override { return m_configError.isEmpty() && m_current->portFailed(); }
    // Checks the pointer and not the error, since it can be called when no backend was chosen.
    QString finishCollection(bool imported) override { return m_current ? m_current->finishCollection(imported) : QString(); }

private:
    std::unique_ptr<TerminalLink> m_fallback; // null: every address needs a section of its own
    std::unique_ptr<NetworkLink> m_network;
    // Owns nothing: it points into m_fallback or m_network and must be set again whenever
    // m_network is replaced.
    TerminalLink *m_current = nullptr;
    QString m_configError;
};

} // namespace

// Takes over the fallback, which may be null; an address without a network section then gets an
// error that asks for one.
std::unique_ptr<TerminalLink> withNetworkTerminals(std::unique_ptr<TerminalLink> fallback)
{
    return std::make_unique<PerTerminalLink>(std::move(fallback));
}

} // namespace att
