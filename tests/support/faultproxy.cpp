/*
 * Relays traffic between clients and a terminal on loopback, and loses, repeats, delays or
 * reorders it on the way. start() opens the listening socket and one thread; there run() polls the
 * sockets, cuts the bytes into payloads, asks noteCommand() or losesAnswer() about them and gives
 * what goes on to pass(). pass() only queues in m_pending or m_held, and flush() does the sending.
 * Queues, links and fault flags belong to that thread alone, while m_commands is shared with
 * callers under m_mutex.
 */
#include "faultproxy.h"

#include <QElapsedTimer>
#include <QSet>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <vector>

namespace att::test {

namespace {

// The clock starts at the first call and is the same for every caller, so due times can be
// compared with one another.
QElapsedTimer &sinceStart()
{
    static QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return t;
}

qint64 nowMs()
{
    return sinceStart().elapsed();
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A payload under 8 bytes gives 0, the value that turns a fault off in Faults, so it cannot set
// one off.
quint16 commandOf(const QByteArray &payload)
{
    return payload.size() >= 8 ? qFromLittleEndian<quint16>(payload.constData()) : 0;
}
// This number ties an answer to its command: noteCommand() stores it and losesAnswer() looks it
// up.
quint16 replyOf(const QByteArray &payload)
{
    return payload.size() >= 8 ? qFromLittleEndian<quint16>(payload.constData() + 6) : 0;
}

// The payloads of whole TCP frames at the front of buffer, taken out of it.
QList<QByteArray> takeFrames(QByteArray &buffer)
{
    QList<QByteArray> out;
    while (buffer.size() >= 8) {
        // The length lies in bytes 4 to 7, low half first, without the 8 bytes of header: 10 00 00
        // 00 in hex is 16, so the frame takes 24 bytes.
        const qsizetype size = qFromLittleEndian<quint16>(buffer.constData() + 4) | (qsizetype(qFromLittleEndian<quint16>(buffer.constData() + 6)) << 16);
        // An incomplete frame stays in the buffer until a later read brings the rest.
        if (buffer.size() < 8 + size) break;
        out << buffer.left(8 + size);
        buffer.remove(0, 8 + size);
    }
    return out;
}

} // namespace

// A TCP link uses both sockets and both buffers. A UDP link has only clientAddr and terminalFd,
// because UDP clients share the listener. A socket of -1 is not polled.
struct FaultProxy::Link {
    QByteArray clientAddr; // UDP
    int clientFd = -1;     // TCP
    int terminalFd = -1;
    QByteArray fromClient, fromTerminal;
    QSet<quint16> doomedReplies;
    bool doomed = false;
};

// Seed 0 becomes 1, because chance() only shifts and xors, and a state of 0 would stay 0.
FaultProxy::FaultProxy(quint16 terminalPort, bool udp, Faults faults)
    : m_terminalPort(terminalPort), m_udp(udp), m_faults(faults), m_random(faults.seed ? faults.seed : 1)
{}

FaultProxy::~FaultProxy()
{
    // The thread uses the listener until it is joined, so the listener is closed last. run() waits
    // at most 20 ms in poll before it looks at m_stop again.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
}

// Binding to port 0 lets the system choose a free port, which is read back into m_port before the
// thread starts.
bool FaultProxy::start()
{
    m_listener = ::socket(AF_INET, (m_udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    if (!m_udp && ::listen(m_listener, 8) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
    return true;
}

QList<quint16> FaultProxy::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

// An xorshift step, repeatable for a given seed: state 1 becomes 270369, which gives about
// 0.00006. The result lies above 0 and below 1, so a chance of 0 never strikes and a chance of 1
// always does.
double FaultProxy::chance()
{
    m_random ^= m_random << 13;
    m_random ^= m_random >> 17;
    m_random ^= m_random << 5;
    return double(m_random) / 4294967296.0;
}

void FaultProxy::noteCommand(const QByteArray &payload, Link &link)
{
    const quint16 cmd = commandOf(payload);
    {
        std::lock_guard lock(m_mutex);
        m_commands << cmd;
    }
    // The first link to send the command claims the fault through m_doomedTaken; other links still
    // get their answers. Repeats on the claiming link add their reply numbers too.
    if (m_faults.loseAnswersTo && cmd == m_faults.loseAnswersTo && (link.doomed || !m_doomedTaken)) {
        link.doomed = m_doomedTaken = true;
        link.doomedReplies.insert(replyOf(payload));
    }
    // Set before the command is passed on, so its own answer is lost as well.
    if (m_faults.silentAfter && cmd == m_faults.silentAfter) m_silent = true;
}

bool FaultProxy::losesAnswer(const QByteArray &payload, Link &link)
{
    return m_silent || link.doomedReplies.contains(replyOf(payload));
}

void FaultProxy::pass(int fd, const QByteArray &bytes, const QByteArray &to, bool towardClient, Link &)
{
    // With delayMs 50, jitterMs 20 and a draw of 0.5, the bytes are due in 60 ms.
    qint64 due = nowMs() + m_faults.delayMs + (m_faults.jitterMs > 0 ? qint64(chance() * m_faults.jitterMs) : 0);
    if (!m_udp) {
        // A stream's bytes arrive in the order sent, however late.
        if (!m_pending.isEmpty()) due = std::max(due, m_pending.constLast().dueMs);
        m_pending << Pending{due, fd, bytes, to};
        return;
    }
    if (m_faults.jitterMs > 0) {
        // Each datagram on its own time: later ones may overtake it.
        if (chance() < m_faults.drop) return;
        // Inserting by due time keeps the queue sorted, and flush() stops at the first entry that
        // is not yet due.
        const auto at = std::upper_bound(m_pending.begin(), m_pending.end(), due, [](qint64 d, const Pending &p) { return d < p.dueMs; });
        m_pending.insert(at, Pending{due, fd, bytes, to});
        return;
    }
    if (chance() < m_faults.drop) return;
    QList<Pending> &held = m_held[towardClient ? 1 : 0];
    const Pending p{due, fd, bytes, to};
    if (held.isEmpty() && chance() < m_faults.reorder) {
        held << p; // goes after the next datagram of this direction
        return;
    }
    m_pending << p;
    if (chance() < m_faults.duplicate) m_pending << p;
    // The held datagram goes behind the newer one with the same due time, which swaps the two.
    for (Pending &h : held) {
        h.dueMs = due;
        m_pending << h;
    }
    held.clear();
}

void FaultProxy::flush(qint64 now, bool all)
{
    // A datagram held for reordering waits for a later one at most 30 ms.
    for (QList<Pending> &held : m_held) {
        // Due time less delay is the arrival: with a delay of 100, a datagram held at 1000 is due
        // at 1100, and at 1030 the sum reaches 30, so it joins the queue.
        if (!held.isEmpty() && (all || now - held.first().dueMs + m_faults.delayMs >= 30)) {
            m_pending << held;
            held.clear();
        }
    }
    while (!m_pending.isEmpty() && (all || m_pending.first().dueMs <= now)) {
        const Pending p = m_pending.takeFirst();
        if (p.to.isEmpty()) {
            qint64 sent = 0;
            while (sent < p.bytes.size()) {
                // A stream may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a
                // closed peer an error instead of a signal that would end the test program.
                const ssize_t n = ::send(p.fd, p.bytes.constData() + sent, size_t(p.bytes.size() - sent), MSG_NOSIGNAL);
                if (n <= 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sent += n;
            }
        } else {
            ::sendto(p.fd, p.bytes.constData(), size_t(p.bytes.size()), 0, reinterpret_cast<const sockaddr *>(p.to.constData()), socklen_t(p.to.size()));
        }
    }
}

void FaultProxy::run()
{
    std::list<std::unique_ptr<Link>> links;
    QByteArray buf(1 << 16, '\0');
    // Connecting a UDP socket fixes its peer, so flush() can send without an address.
    const auto upstream = [&](int type) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(m_terminalPort);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    while (!m_stop.load()) {
        // Both vectors are filled in step, so owners[i] is the link of fds[i]; the listener has
        // none.
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
        std::vector<Link *> owners{nullptr};
        for (auto &l : links) {
            if (l->terminalFd >= 0) {
                fds.push_back({l->terminalFd, POLLIN, 0});
                owners.push_back(l.get());
            }
            if (l->clientFd >= 0) {
                fds.push_back({l->clientFd, POLLIN, 0});
                owners.push_back(l.get());
            }
        }
        int wait = 20;
        // Sleeps until the first entry is due, 5 ms if it is due in 5, but never over 20.
        if (!m_pending.isEmpty()) wait = int(std::clamp<qint64>(m_pending.first().dueMs - nowMs(), 0, 20));
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), wait);
        flush(nowMs(), false);
        if (ready <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int fd = fds[i].fd;
            if (fd == m_listener && m_udp) {
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(fd, buf.data(), size_t(buf.size()), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n <= 0) continue;
                const QByteArray addr(reinterpret_cast<const char *>(&from), int(len));
                Link *link = nullptr;
                for (auto &l : links)
                    if (l->clientAddr == addr) link = l.get();
                if (!link) {
                    links.push_back(std::make_unique<Link>());
                    link = links.back().get();
                    link->clientAddr = addr;
                    // Each client gets its own socket to the terminal, so the socket an answer
                    // arrives on tells whose it is.
                    link->terminalFd = upstream(SOCK_DGRAM);
                }
                const QByteArray payload = buf.left(n);
                noteCommand(payload, *link);
                pass(link->terminalFd, payload, {}, false, *link);
            } else if (fd == m_listener) {
                const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                links.push_back(std::make_unique<Link>());
                links.back()->clientFd = client;
                links.back()->terminalFd = upstream(SOCK_STREAM);
            } else {
                Link *link = owners[i];
                const ssize_t n = ::recv(fd, buf.data(), size_t(buf.size()), 0);
                const bool fromTerminal = fd == link->terminalFd;
                if (n <= 0) {
                    if (m_udp) continue;
                    // One side of a TCP link closed: so does the other, once
                    // what is on its way has gone.
                    flush(nowMs(), true);
                    ::close(link->clientFd);
                    ::close(link->terminalFd);
                    // Keeps the closed sockets out of the next poll and out of the final closing.
                    link->clientFd = link->terminalFd = -1;
                    continue;
                }
                if (m_udp) {
                    const QByteArray payload = buf.left(n);
                    // Sent from the listener, so the client sees the answer come from the port it
                    // wrote to.
                    if (!losesAnswer(payload, *link)) pass(m_listener, payload, link->clientAddr, true, *link);
                    continue;
                }
                QByteArray &in = fromTerminal ? link->fromTerminal : link->fromClient;
                in.append(buf.constData(), n);
                for (const QByteArray &frame : takeFrames(in)) {
                    if (fromTerminal) {
                        if (!losesAnswer(frame.mid(8), *link)) pass(link->clientFd, frame, {}, true, *link);
                    } else {
                        noteCommand(frame.mid(8), *link);
                        pass(link->terminalFd, frame, {}, false, *link);
                    }
                }
            }
        }
    }
    flush(nowMs(), true);
    for (auto &l : links) {
        if (l->clientFd >= 0) ::close(l->clientFd);
        if (l->terminalFd >= 0) ::close(l->terminalFd);
    }
}

} // namespace att::test
