/*
 * Plays the device side of the attendance protocol over TCP and UDP on one port, serving users and
 * records held in memory. Users and records come from a list of punches or are set outright,
 * listen binds both sockets, and then run polls them until told to stop. TCP bytes are cut into
 * frames and UDP datagrams taken whole, but both end in answer, which keeps the state of one
 * session and sends through a callback. The sessions share the record list, so a clear by one
 * client shows to the others. The lists have no lock and must not be replaced while run works on
 * another thread.
 */
#include "netterminal.h"

#include "recoimport.h"

#include <QFile>
#include <QThread>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace att {

namespace {

// The limit of nine digits keeps a later toUInt in range: 999999999 fits in 32 bits, while some
// ten-digit numbers do not.
bool allDigits(const QString &s)
{
    if (s.isEmpty() || s.size() > 9) return false;
    for (const QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

int openBound(const addrinfo *ai, int type, quint16 port, QString *why)
{
    const int fd = ::socket(ai->ai_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage a{};
    // The looked-up address carries port 0, because the lookup is made with service "0"; the
    // wanted port is written into this copy, so one lookup result serves both sockets.
    std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
    if (ai->ai_family == AF_INET6) reinterpret_cast<sockaddr_in6 &>(a).sin6_port = htons(port);
    else reinterpret_cast<sockaddr_in &>(a).sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), ai->ai_addrlen) != 0 || (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Needed after binding to port 0, when the system picks the number and only the socket knows it.
quint16 boundPort(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port) : ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port);
}

} // namespace

// Builds the user list from the punches: each distinct card becomes one user, numbered from 1 in
// order of first appearance. Cards A, B, A give users 1 and 2 and records for 1, 2, 1.
EmulatedTerminal::EmulatedTerminal(QList<Punch> punches, Options options) : m_options(options)
{
    QHash<QString, quint16> snOf;
    for (const Punch &p : punches) {
        auto sn = snOf.constFind(p.card);
        if (sn == snOf.constEnd()) {
            sn = snOf.insert(p.card, quint16(m_users.size() + 1));
            // A card that is not a plain number of up to nine digits still identifies the user by
            // ID, but its card number is stored as 0.
            m_users << zk::DeviceUser{*sn, p.card, allDigits(p.card) ? p.card.toUInt() : 0u, QStringLiteral("User %1").arg(*sn)};
        }
        m_records << zk::DeviceRecord{*sn, p.card, p.moment, 1, 0};
    }
}

EmulatedTerminal::~EmulatedTerminal()
{
    for (const Client &c : std::as_const(m_clients)) ::close(c.fd);
    if (m_tcp >= 0) ::close(m_tcp);
    if (m_udp >= 0) ::close(m_udp);
}

void EmulatedTerminal::setUsers(QList<zk::DeviceUser> users, QList<zk::DeviceRecord> records)
{
    m_users = std::move(users);
    m_records = std::move(records);
}

std::optional<QList<Punch>> EmulatedTerminal::readRecordFile(const QString &path, int addr, Error *err)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (err) *err = Error(ErrFile, QStringLiteral("無法開啟檔案 %1：%2").arg(oneLine(path), f.errorString()));
        return std::nullopt;
    }
    QList<Punch> out;
    qint64 lineNo = 0;
    while (!f.atEnd()) {
        QByteArray raw = f.readLine(1 << 16);
        ++lineNo;
        while (raw.endsWith('\n') || raw.endsWith('\r')) raw.chop(1);
        if (raw.trimmed().isEmpty()) continue;
        RecoRecord r;
        QString why;
        // Parsing comes before the address filter, so a bad line fails the whole file even if it
        // belongs to another terminal. Blank lines are skipped but counted, which keeps the
        // reported number equal to the one in the file.
        if (!ParseRecoLine(QString::fromLatin1(raw), terminalPattern(), &r, &why)) {
            if (err) *err = Error(ErrBadLine, QStringLiteral("檔案 %1 第 %2 行：%3").arg(oneLine(path)).arg(lineNo).arg(why));
            return std::nullopt;
        }
        // A negative addr takes the records of all terminals.
        if (addr >= 0 && recoAddress(r.addr) != addr) continue;
        out << Punch{r.cardid, r.moment};
    }
    return out;
}

bool EmulatedTerminal::listen(const QString &host, quint16 port, QString *why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(host.isEmpty() ? nullptr : host.toUtf8().constData(), "0", &hints, &found);
    if (rc != 0) {
        *why = QStringLiteral("無法解析 %1：%2").arg(host, QString::fromLocal8Bit(::gai_strerror(rc)));
        return false;
    }
    QString e;
    // A free port for TCP that UDP can have too.
    for (int attempt = 0; attempt < 20 && m_udp < 0; ++attempt) {
        m_tcp = openBound(found, SOCK_STREAM, port, &e);
        if (m_tcp < 0) break;
        m_port = boundPort(m_tcp);
        m_udp = openBound(found, SOCK_DGRAM, m_port, &e);
        if (m_udp < 0) {
            ::close(m_tcp);
            m_tcp = -1;
            if (port != 0) break;
        }
    }
    ::freeaddrinfo(found);
    if (m_tcp < 0 || m_udp < 0) {
        *why = QStringLiteral("無法在 %1:%2 等候連線：%3").arg(host).arg(port).arg(e);
        return false;
    }
    return true;
}

void EmulatedTerminal::answer(const QByteArray &payload, Session &s, bool udp, const std::function<bool(const QByteArray &)> &send)
{
    // The checksum is not checked: widely used clients send one computed
    // before their last change to the packet, and terminals take them.
    const auto p = zk::parsePayload(payload);
    // No reply at all, so the client runs into its own timeout instead of getting an error.
    if (!p || m_options.silent) return;
    // The session is captured by reference, so the reply to a connect already carries the newly
    // assigned ID. Each reply repeats the request's reply number.
    const auto reply = [&](quint16 cmd, const QByteArray &data = {}) { return send(zk::payload(cmd, s.id, p->reply, data)); };
    if (p->command == zk::CmdConnect) {
        // Connecting again starts afresh: a prepared data set and an earlier authentication are
        // both dropped.
        s = Session{};
        s.id = m_nextSession++;
        s.authed = !m_options.key;
        reply(s.authed ? zk::AckOk : zk::AckUnauth);
        return;
    }
    if (p->command == zk::CmdAuth) {
        // The client picks the byte at index 2 of its answer; the expected four bytes are computed
        // from the key, the session ID and that byte, then compared. The size test must stay ahead
        // of the index.
        s.authed = m_options.key && p->data.size() >= 4 && p->data.left(4) == zk::commKeyAnswer(*m_options.key, s.id, quint8(p->data[2]));
        reply(s.authed ? zk::AckOk : zk::AckUnauth);
        return;
    }
    if (p->command == zk::CmdExit) {
        reply(zk::AckOk);
        s.over = true;
        return;
    }
    // Connect, authenticate and exit are handled above this gate because they must work before the
    // key has been accepted.
    if (!s.authed) {
        reply(zk::AckUnauth);
        return;
    }
    // The shorter layouts are used only over UDP and only if every user ID is a short number; an
    // empty user list counts as such. One ID with a letter switches both users and records to the
    // long layouts, so the two data sets stay matched.
    const bool oldLayout = udp && std::all_of(m_users.cbegin(), m_users.cend(), [](const zk::DeviceUser &u) { return allDigits(u.userId); });
    switch (p->command) {
    case zk::CmdDisableDevice:
    case zk::CmdEnableDevice:
    case zk::CmdRefreshData:
    case zk::CmdOptionsWrq:
        reply(zk::AckOk);
        return;
    case zk::CmdFreeData:
        s.pending.clear();
        reply(zk::AckOk);
        return;
    case zk::CmdGetFreeSizes:
        reply(zk::AckOk, zk::freeSizes(int(m_users.size()), int(m_records.size())));
        return;
    case zk::CmdClearAttLog:
        m_records.clear();
        reply(zk::AckOk);
        return;
    case zk::CmdDataWrrq: {
        const QByteArray what = p->data.left(2);
        if (what == zk::readRecordsRequest().left(2)) s.pending = zk::recordsDataSet(m_records, oldLayout ? zk::kRecord16 : zk::kRecord40);
        else if (what == zk::readUsersRequest().left(2)) s.pending = zk::usersDataSet(m_users, oldLayout ? zk::kUser28 : zk::kUser72);
        else {
            reply(zk::AckError);
            return;
        }
        // Nothing to tell: the data set in one packet; else its size, and the
        // client asks for it in parts.
        if (s.pending.size() <= 4) {
            reply(zk::CmdData, s.pending);
            s.pending.clear();
            return;
        }
        // The size goes in twice, little-endian, at offsets 1 and 5, with the other bytes zero.
        // For 1004 bytes, each copy reads EC 03 00 00.
        QByteArray stat(13, '\0');
        qToLittleEndian<quint32>(quint32(s.pending.size()), stat.data() + 1);
        qToLittleEndian<quint32>(quint32(s.pending.size()), stat.data() + 5);
        reply(zk::AckOk, stat);
        return;
    }
    case zk::CmdDataRdy: {
        if (p->data.size() < 8) {
            reply(zk::AckError);
            return;
        }
        const quint32 start = qFromLittleEndian<quint32>(p->data.constData());
        const quint32 size = qFromLittleEndian<quint32>(p->data.constData() + 4);
        // Testing start first keeps the subtraction from wrapping, and start + size is never
        // formed, so it cannot overflow. With 1000 bytes pending, start 900 and size 200 fail
        // because only 100 remain.
        if (s.pending.isEmpty() || start > quint32(s.pending.size()) || size > quint32(s.pending.size()) - start) {
            reply(zk::AckError);
            return;
        }
        QByteArray prep(8, '\0');
        qToLittleEndian<quint32>(size, prep.data());
        if (!reply(zk::CmdPrepareData, prep)) return;
        const int packet = std::max(1, udp ? m_options.packetData : m_options.tcpPacketData);
        // A part goes out as its announced size, the data packets, then an acknowledgement. With
        // 1024-byte packets, 2500 bytes leave as 1024, 1024 and 452. The pending set is kept, so
        // the client can ask for further parts.
        for (quint32 at = 0; at < size; at += quint32(packet)) {
            const QByteArray part = s.pending.mid(qsizetype(start + at), std::min<qsizetype>(packet, size - at));
            // The count runs on across parts and sessions, and a packet that would pass the limit
            // is not sent at all. With a limit of 2000 and 1024-byte packets, the first goes out
            // and the second ends the session. A negative limit turns this off.
            if (m_options.cutAfterBytes >= 0 && m_sentData + part.size() > m_options.cutAfterBytes) {
                s.over = true; // the line goes dead half-way
                return;
            }
            m_sentData += part.size();
            if (!reply(zk::CmdData, part)) return;
        }
        reply(zk::AckOk);
        return;
    }
    default:
        reply(zk::AckUnknown);
    }
}

// Returns false when the caller must close the connection. An arrival may hold part of a frame or
// several: complete ones are answered in order and the rest waits in c.in for the next read.
bool EmulatedTerminal::serveTcp(Client &c)
{
    char buf[65536];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    c.in.append(buf, n);
    for (;;) {
        if (c.in.size() < zk::kFrameHeader) return true;
        const auto size = zk::frameSize(c.in.left(zk::kFrameHeader));
        if (!size || *size > (1u << 20)) return false;
        if (c.in.size() < zk::kFrameHeader + qsizetype(*size)) return true;
        const QByteArray payload = c.in.mid(zk::kFrameHeader, qsizetype(*size));
        c.in.remove(0, zk::kFrameHeader + qsizetype(*size));
        bool first = true;
        answer(payload, c.session, false, [&](const QByteArray &reply) {
            // Each packet on its own, as a terminal sends them: clients read
            // one packet per arrival.
            if (!first && m_options.pauseMs > 0) QThread::msleep(m_options.pauseMs);
            first = false;
            const QByteArray frame = zk::tcpFrame(reply);
            qint64 sent = 0;
            while (sent < frame.size()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return;
                // otherwise SIGPIPE could end the process.
                const ssize_t w = ::send(c.fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                sent += w;
            }
            return true;
        });
        if (c.session.over) return false;
    }
}

void EmulatedTerminal::serveUdp()
{
    QByteArray buf(65536, '\0');
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(m_udp, buf.data(), size_t(buf.size()), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) return;
    // The sender's address bytes identify the session, as UDP has no connection to hang it on. A
    // new sender gets a default session, which must connect before other commands are accepted.
    const QByteArray peer(reinterpret_cast<const char *>(&from), int(len));
    Session &s = m_udpSessions[peer];
    answer(buf.left(n), s, true, [&](const QByteArray &reply) {
        if (m_options.pauseMs > 0) QThread::usleep(300);
        return ::sendto(m_udp, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<const sockaddr *>(&from), len) == reply.size();
    });
    if (s.over) m_udpSessions.remove(peer);
}

void EmulatedTerminal::run(const std::atomic<bool> &stop)
{
    while (!stop.load()) {
        QList<pollfd> fds{{m_tcp, POLLIN, 0}, {m_udp, POLLIN, 0}};
        for (const Client &c : std::as_const(m_clients)) fds << pollfd{c.fd, POLLIN, 0};
        // The 100 ms limit bounds how long an idle loop takes to notice stop.
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), 100);
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // All clients share this one thread, so a client that stops reading may hold up a
                // blocked send for five seconds at most.
                timeval tv{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                m_clients << Client{fd, {}, {}};
            }
        }
        if (fds[1].revents & POLLIN) serveUdp();
        // Entry i belongs to client i - 2, after the two listening sockets. Going backwards means
        // a removal shifts only clients already handled, and one accepted above sits past the
        // polled range until the next round.
        for (int i = int(fds.size()) - 1; i >= 2; --i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Client &c = m_clients[i - 2];
            if (!serveTcp(c)) {
                ::close(c.fd);
                m_clients.removeAt(i - 2);
            }
        }
    }
}

} // namespace att
