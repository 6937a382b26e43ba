#pragma once
// A relay between a terminal client and a terminal on loopback that does to
// what crosses it what a poor network does: over UDP it loses, repeats,
// reorders and delays datagrams; over either transport it can lose every
// answer to one chosen command, or every answer once that command was seen.
#include <QByteArray>
#include <QList>

#include <atomic>
#include <mutex>
#include <thread>

namespace att::test {

class FaultProxy {
public:
    struct Faults {
        // Chances per datagram (UDP only), in each direction.
        double drop = 0;
        double duplicate = 0;
        double reorder = 0; // held back and sent after the next one
        int delayMs = 0;    // every datagram or frame, in each direction
        int jitterMs = 0;   // up to this much more at random (a stream keeps its order)
        // Every answer to this command, in the first connection that sends it
        // (its repeats included) is lost; 0: none.
        quint16 loseAnswersTo = 0;
        // Once this command was seen, every answer to anyone is lost; 0: never.
        quint16 silentAfter = 0;
        quint32 seed = 1;
    };

    FaultProxy(quint16 terminalPort, bool udp, Faults faults);
    ~FaultProxy();
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    bool start();
    quint16 port() const { return m_port; }
    // The commands clients sent, in the order they crossed.
    QList<quint16> commands() const;

private:
    struct Link; // one client's two sockets
    struct Pending {
        qint64 dueMs;
        int fd;
        QByteArray bytes;
        QByteArray to; // the client's address (UDP toward the client), else empty
    };
    void run();
    // Decides the fate of one datagram or frame: lost, sent once or twice,
    // held for reordering, delayed.
    void pass(int fd, const QByteArray &bytes, const QByteArray &to, bool towardClient, Link &link);
    bool losesAnswer(const QByteArray &payload, Link &link);
    void noteCommand(const QByteArray &payload, Link &link);
    void flush(qint64 nowMs, bool all);
    double chance();

    quint16 m_terminalPort;
    bool m_udp;
    Faults m_faults;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QList<quint16> m_commands;
    QList<Pending> m_pending;
    QList<Pending> m_held[2]; // per direction, for reordering
    bool m_silent = false;
    bool m_doomedTaken = false;
    quint32 m_random;
};

} // namespace att::test
