/*
 * Keeps an in-memory set of users and records and moves packets between clients and the protocol
 * code. Contents come from the constructor, setContents or setUsers, with m_userAt as an index
 * into m_users that has to be rebuilt whenever that list is replaced. Call listen first, as it
 * opens the two sockets that run polls. From there run gives each TCP connection a thread in
 * serveTcp and handles UDP datagrams one by one in serveUdp; both pass complete payloads to
 * answer, together with a function that sends replies. Threads share users, records and state
 * under m_mutex, while an outlet's own mutex guards its sending.
 */
#include "emulatedterminal.h"

#include "common/core/recordline.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QStringList>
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

#include <list>
#include <memory>
#include <thread>
#include <utility>

namespace att {

namespace {

// ASCII digits only, and at most nine of them: 999999999 still fits a 32-bit card number, so
// callers can use toUInt without checking for overflow. Empty text is not a number.
bool allDigits(const QString &s)
{
    if (s.isEmpty() || s.size() > 9) return false;
    for (const QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

// A user ID as the terminal compares them: numbers by their value.
QString idKey(const QString &id)
{
    // "007" and "7" both give "7". An ID of ten digits or more fails allDigits and is compared as
    // text, leading zeros included.
    return allDigits(id) ? QString::number(id.toULongLong()) : id;
}

// Returns a bound socket the caller must close, already listening when it is a stream socket, or
// -1 with the reason in why. The port comes from the argument, not from ai, so one resolved
// address serves both TCP and UDP.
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
    std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
    if (ai->ai_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(a).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in &>(a).sin_port = htons(port);
    // listen is tried only after a successful bind and only for TCP. The error text is taken
    // before close, which may overwrite errno.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), ai->ai_addrlen) != 0 || (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel which port the socket got, which is the only way to learn it after binding to
// port 0.
quint16 boundPort(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port) : ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port);
}

} // namespace

qint64 EmulatedTerminal::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Serial numbers follow the first appearance of each card: punches of cards A, B, A give users 1
// and 2 and records with serials 1, 2, 1. No lock is taken, since no other thread can know the
// object yet.
EmulatedTerminal::EmulatedTerminal(QList<Punch> punches, Options options) : m_options(options)
{
    QHash<QString, quint16> snOf;
    for (const Punch &p : punches) {
        auto sn = snOf.constFind(p.card);
        if (sn == snOf.constEnd()) {
            sn = snOf.insert(p.card, quint16(m_users.size() + 1));
            m_users << zk::DeviceUser{*sn, p.card, allDigits(p.card) ? p.card.toUInt() : 0u, QStringLiteral("User %1").arg(*sn)};
        }
        m_records << zk::DeviceRecord{*sn, p.card, p.moment, 1, 0, {}};
    }
    indexUsers();
}

// Stores positions, so it must run again after m_users is replaced or reordered. When two IDs have
// the same key, the later user wins, because insert overwrites.
void EmulatedTerminal::indexUsers()
{
    m_userAt.clear();
    m_userAt.reserve(m_users.size());
    for (int i = 0; i < m_users.size(); ++i)
        m_userAt.insert(idKey(m_users[i].userId), i);
}

int EmulatedTerminal::userIndex(const QString &id) const
{
    return m_userAt.value(idKey(id), -1);
}

// Returns an index rather than a reference because adding a user can reallocate m_users. The new
// user goes at the end, which leaves the positions already in m_userAt valid, so one insert keeps
// the index complete.
int EmulatedTerminal::userOf(const QString &id)
{
    const int at = userIndex(id);
    if (at >= 0) return at;
    m_users << zk::DeviceUser{quint16(m_users.size() + 1), id, allDigits(id) ? id.toUInt() : 0u, {}};
    m_userAt.insert(idKey(id), int(m_users.size() - 1));
    return int(m_users.size() - 1);
}

// True for an empty user list as well. One ID with a letter, or with more than nine digits,
// switches every user and record to the newer layouts.
bool EmulatedTerminal::olderOverUdp() const
{
    return std::all_of(m_users.cbegin(), m_users.cend(), [](const zk::DeviceUser &u) { return allDigits(u.userId); });
}

// Both sockets are -1 until listen succeeds. run must have returned before this, since it and its
// client threads use the object.
EmulatedTerminal::~EmulatedTerminal()
{
    if (m_tcp >= 0) ::close(m_tcp);
    if (m_udp >= 0) ::close(m_udp);
}

void EmulatedTerminal::setContents(QList<zk::DeviceUser> users, QList<zk::DeviceRecord> records)
{
    std::lock_guard lock(m_mutex);
    m_users = std::move(users);
    m_records = std::move(records);
    indexUsers();
}

// Replaces the users, then ties each record to them again. With a user "7" in the new list, a
// record of "007" takes over the ID "7" and that user's serial number. Former users that no record
// mentions disappear.
void EmulatedTerminal::setUsers(const QList<zk::DeviceUser> &users)
{
    std::lock_guard lock(m_mutex);
    m_users = users;
    indexUsers();
    QList<zk::DeviceRecord> records;
    records.reserve(m_records.size());
    for (zk::DeviceRecord r : std::as_const(m_records)) {
        // This may append to m_users, which is harmless here because the loop walks m_records.
        const int at = userOf(r.userId);
        r.userId = m_users[at].userId;
        r.sn = m_users[at].sn;
        records << r;
    }
    m_records = records;
}

// All or nothing: the first bad line discards what was read and returns nullopt. Blank lines and #
// lines are skipped but still counted, so the line number in the error matches the file.
std::optional<QList<zk::DeviceUser>> EmulatedTerminal::readUsersFile(const QString &path, Error *err)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (err) *err = Error(ErrFile, QStringLiteral("無法開啟檔案 %1：%2").arg(oneLine(path), f.errorString()));
        return std::nullopt;
    }
    QList<zk::DeviceUser> out;
    qint64 lineNo = 0;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine(1 << 16)).trimmed();
        ++lineNo;
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const QStringList cols = line.split(QLatin1Char(','));
        bool ok = true;
        const QString card = cols.value(1).trimmed();
        // A missing column reads as empty, so "12" and "12,,Chan" both give card 0 and leave ok
        // true. A card that is not a number clears ok and fails the check below.
        const qulonglong number = card.isEmpty() ? 0 : card.toULongLong(&ok);
        const QString id = cols.value(0).trimmed();
        if (id.isEmpty() || id.size() > 9 || !ok || number > 0xffffffffULL || cols.size() > 3) {
            if (err)
                *err = Error(ErrBadLine, QStringLiteral("檔案 %1 第 %2 行：應為「用戶ID,卡號,姓名」，用戶 ID 至多 9 個字元，卡號為 0 到 4294967295 的數字")
                                             .arg(oneLine(path))
                                             .arg(lineNo));
            return std::nullopt;
        }
        out << zk::DeviceUser{quint16(out.size() + 1), id, quint32(number), cols.value(2).trimmed()};
    }
    return out;
}

int EmulatedTerminal::recordCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_records.size());
}

bool EmulatedTerminal::enabled() const
{
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

qint64 EmulatedTerminal::clockOffset() const
{
    std::lock_guard lock(m_mutex);
    return m_options.clockOffsetS;
}

QList<zk::DeviceUser> EmulatedTerminal::users() const
{
    std::lock_guard lock(m_mutex);
    return m_users;
}

QList<zk::DeviceRecord> EmulatedTerminal::records() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

QDateTime EmulatedTerminal::clock() const
{
    // Wall-clock time of its zone, as a terminal keeps it.
    const QDateTime there = QDateTime::currentDateTime().toTimeZone(m_options.zone).addSecs(m_options.clockOffsetS);
    // Keeps the digits and drops the zone. If it is 14:00:00 in the terminal's zone and the offset
    // is 30, this gives 14:00:30 as plain local time, whatever the PC's own clock shows.
    return QDateTime(there.date(), there.time());
}

// The first call adds user 900000 at 06:00, the second 900001 at 06:01. The ID must be built
// before the time, since the time's expression advances the counter.
void EmulatedTerminal::addWaitingPunch()
{
    const QString id = QStringLiteral("%1").arg(900000 + m_nextPunch, 6, 10, QLatin1Char('0'));
    const QDateTime t = QDateTime(QDate(2026, 11, 2), QTime(6, 0)).addSecs(60 * m_nextPunch++);
    m_records << zk::DeviceRecord{m_users[userOf(id)].sn, id, t, 1, 0, {}};
}

quint16 EmulatedTerminal::nextSession()
{
    std::lock_guard lock(m_mutex);
    return m_nextSession++;
}

// Builds a whole snapshot under the lock, so punches that arrive during a long transfer do not
// change the data being read. A recordSize set in the options decides the record layout on both
// transports; 0 leaves it to the transport and the user IDs.
QByteArray EmulatedTerminal::dataSet(bool records, bool udp) const
{
    std::lock_guard lock(m_mutex);
    const bool older = udp && olderOverUdp();
    if (!records)
        return zk::usersDataSet(m_users, older || m_options.recordSize == zk::kRecord8 || m_options.recordSize == zk::kRecord16 ? zk::kUser28 : zk::kUser72);
    const int size = m_options.recordSize ? m_options.recordSize : (older ? zk::kRecord16 : zk::kRecord40);
    return zk::recordsDataSet(m_records, size);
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
        // Only line ends are cut. Other spaces stay, because the pattern is matched against the
        // line as it stands.
        while (raw.endsWith('\n') || raw.endsWith('\r'))
            raw.chop(1);
        if (raw.trimmed().isEmpty()) continue;
        RecoRecord r;
        QString why;
        // Checked before the address filter, so a malformed line fails the whole file even when
        // only one address is wanted. Latin-1 turns each byte into one character, which keeps
        // character positions equal to byte positions.
        if (!ParseRecoLine(QString::fromLatin1(raw), terminalPattern(), &r, &why)) {
            if (err) *err = Error(ErrBadLine, QStringLiteral("檔案 %1 第 %2 行：%3").arg(oneLine(path)).arg(lineNo).arg(why));
            return std::nullopt;
        }
        if (addr >= 0 && recoAddress(r.addr) != addr) continue;
        out << Punch{r.cardid, r.moment};
    }
    return out;
}

// Uses the first address the resolver returns. With port 0 the kernel picks a TCP port and UDP
// then asks for the same number; if that is taken, the TCP socket is closed and another port
// tried, up to 20 times.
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
            // A fixed port would fail the same way again, so it gets one attempt.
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

// Runs on the client's own thread and owns fd, which it closes at the end. Bytes collect in the
// buffer until a whole frame is there: two frames in one read are answered in turn, and half a
// frame waits for the rest.
void EmulatedTerminal::serveTcp(int fd, const std::atomic<bool> &stop)
{
    Session session;
    QByteArray in;
    char buf[65536];
    bool first = true;
    session.outlet = std::make_shared<Outlet>();
    // Sends one frame completely, going on after partial writes. MSG_NOSIGNAL makes a vanished
    // client an error return instead of a SIGPIPE that would end the process. stop is held by
    // reference and must outlive the outlet's use.
    session.outlet->send = [fd, &stop](const QByteArray &payload) {
        if (stop.load()) return false;
        const QByteArray frame = zk::tcpFrame(payload);
        qint64 sent = 0;
        while (sent < frame.size()) {
            const ssize_t w = ::send(fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            sent += w;
        }
        return true;
    };
    const auto send = [&](const QByteArray &reply) {
        // Each packet on its own, as a terminal sends them: clients read
        // one packet per arrival.
        if (!first && m_options.pauseMs > 0) QThread::msleep(m_options.pauseMs);
        first = false;
        std::lock_guard lock(session.outlet->mutex);
        return session.outlet->send(reply);
    };
    while (!stop.load() && !session.over) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, n);
        while (in.size() >= zk::kFrameHeader && !session.over) {
            const auto size = zk::frameSize(in.left(zk::kFrameHeader));
            // Without a believable length there is no way to find where the next frame starts in
            // the stream, so the connection ends. The limit is 1 MiB.
            if (!size || *size > (1u << 20)) {
                session.over = true;
                break;
            }
            if (in.size() < zk::kFrameHeader + qsizetype(*size)) break;
            const QByteArray payload = in.mid(zk::kFrameHeader, qsizetype(*size));
            in.remove(0, zk::kFrameHeader + qsizetype(*size));
            // Each request starts a new answer, whose first packet goes out without the pause.
            first = true;
            answer(payload, session, false, send);
        }
    }
    {
        // Must come before close: the descriptor number can be given to the next client at once,
        // and an event sent late would reach that client. Calling an empty std::function throws,
        // so senders have to test it under this lock.
        std::lock_guard lock(session.outlet->mutex);
        session.outlet->send = {}; // no event goes to a closed socket
    }
    ::close(fd);
}

// Handles one datagram per call, on the thread of run. The sender's raw address, port included, is
// the session key, so two sockets on one machine have separate sessions.
void EmulatedTerminal::serveUdp()
{
    QByteArray buf(65536, '\0');
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(m_udp, buf.data(), size_t(buf.size()), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) return;
    const QByteArray peer(reinterpret_cast<const char *>(&from), int(len));
    Session &s = m_udpSessions[peer];
    if (!s.outlet) {
        s.outlet = std::make_shared<Outlet>();
        const int udp = m_udp;
        s.outlet->udp = true;
        s.outlet->send = [udp, peer](const QByteArray &payload) {
            return ::sendto(udp, payload.constData(), size_t(payload.size()), 0, reinterpret_cast<const sockaddr *>(peer.constData()),
                            socklen_t(peer.size())) == payload.size();
        };
    }
    const auto sendTo = [&](const QByteArray &reply) {
        // Over UDP pauseMs only switches the gap on or off; its length is 0.3 ms, not pauseMs.
        if (m_options.pauseMs > 0) QThread::usleep(300);
        return ::sendto(m_udp, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<const sockaddr *>(&from), len) == reply.size();
    };
    const QByteArray payload = buf.left(n);
    const auto p = zk::parsePayload(payload);
    // Acknowledgements of events all look alike: none is a repeat.
    if (p && p->command != zk::AckOk && s.lastRequest == std::pair(p->command, p->reply) && !m_options.silent && !s.mute) {
        // The stored replies are sent without calling answer. A request with reply number 7 that
        // arrives twice is carried out once; the same command under number 8 is carried out again.
        for (const QByteArray &reply : std::as_const(s.lastAnswer))
            if (!sendTo(reply)) break;
        return;
    }
    QList<QByteArray> answered;
    answer(payload, s, true, [&](const QByteArray &reply) {
        // Stored before sending, so a reply that failed to go out is still there for the repeat.
        answered << reply;
        return sendTo(reply);
    });
    // An acknowledgement leaves the stored answer alone, so one arriving between a request and its
    // repeat does not hide the repeat.
    if (p && p->command != zk::AckOk) {
        s.lastRequest = std::pair(p->command, p->reply);
        s.lastAnswer = answered;
    }
    // Has to stay last, as s refers into the hash and is gone after the removal.
    if (s.over) m_udpSessions.remove(peer);
}

// Each round joins finished clients, resends overdue events and then waits at most 100 ms, which
// also bounds how long an idle loop takes to see stop.
void EmulatedTerminal::run(const std::atomic<bool> &stop)
{
    struct Client {
        std::thread thread;
        // Shared by the list entry and the thread, which sets it as its last step, so joining
        // after it reads true does not hold up the loop.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Client> clients;
    while (!stop.load()) {
        // Threads of clients that are gone are joined as the loop goes round.
        for (auto c = clients.begin(); c != clients.end();) {
            if (c->done->load()) {
                c->thread.join();
                c = clients.erase(c);
            } else {
                ++c;
            }
        }
        resendEvents();
        pollfd fds[2] = {{m_tcp, POLLIN, 0}, {m_udp, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 100);
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // With Nagle's algorithm on, small packets could be held back and merged, which
                // defeats sending them one by one.
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // A send blocked by a client that does not read fails after five seconds, so its
                // thread ends and can be joined.
                timeval tv{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                auto done = std::make_shared<std::atomic<bool>>(false);
                clients.push_back(Client{std::thread([this, fd, &stop, done] {
                                             serveTcp(fd, stop);
                                             done->store(true);
                                         }),
                                         done});
            }
        }
        if (fds[1].revents & POLLIN) serveUdp();
    }
    // The threads use this object and stop by reference, so run may not return before they end. An
    // idle one notices stop within about 100 ms.
    for (Client &c : clients)
        c.thread.join();
}

} // namespace att
