#pragma once
// An emulated networked terminal: holds the punches of a record-line file and
// answers the terminal protocol (zkproto.h) over TCP and UDP on one port, for
// trying collection without hardware and for the tests. Each card is a device
// user whose user ID is the card and whose card number is the card when it is
// all digits. Over TCP it speaks the layouts of newer firmware (40-byte
// records, 72-byte users), over UDP those of older firmware (16 and 28 bytes)
// when every card is a number, the newer ones otherwise.
#include "zkproto.h"

#include "common/core/errors.h"

#include <QHash>
#include <atomic>

namespace att {

struct Punch {
    QString card;
    QDateTime moment;
};

class EmulatedTerminal {
public:
    struct Options {
        std::optional<quint32> key;   // the communication key it asks for
        int packetData = 1024;        // bytes of data in one data packet over UDP
        int tcpPacketData = 65472;    // and over TCP: a part asked for in one packet
        // Between the packets of one answer over TCP: a widely used client
        // takes one packet per arrival and stalls when three arrive as one.
        int pauseMs = 25;
        qint64 cutAfterBytes = -1;    // test fault: the connection ends after this much data
        bool silent = false;          // test fault: takes every request, answers none
    };

    explicit EmulatedTerminal(QList<Punch> punches, Options options);
    EmulatedTerminal(QList<Punch> punches) : EmulatedTerminal(std::move(punches), Options()) {}
    ~EmulatedTerminal();

    // The punches of a record-line file; addr >= 0 keeps that address's lines only.
    static std::optional<QList<Punch>> readRecordFile(const QString &path, int addr, Error *err);

    // Binds TCP and UDP on host:port (port 0: a free one, the same for both).
    bool listen(const QString &host, quint16 port, QString *why);
    quint16 port() const { return m_port; }
    // Answers until stop is set; checks it ten times a second.
    void run(const std::atomic<bool> &stop);
    int recordCount() const { return int(m_records.size()); }
    // The device users as it hands them out.
    const QList<zk::DeviceUser> &users() const { return m_users; }
    void setUsers(QList<zk::DeviceUser> users, QList<zk::DeviceRecord> records);

private:
    struct Session {
        quint16 id = 0;
        bool authed = false;
        QByteArray pending; // the data set being read
        bool over = false;  // the client said goodbye, or the connection is to end
    };
    struct Client {
        int fd = -1;
        QByteArray in;
        Session session;
    };
    // Answers one request; send writes one reply payload and returns false
    // once the conversation must stop.
    void answer(const QByteArray &payload, Session &s, bool udp, const std::function<bool(const QByteArray &)> &send);
    bool serveTcp(Client &c);
    void serveUdp();

    QList<zk::DeviceUser> m_users;
    QList<zk::DeviceRecord> m_records;
    Options m_options;
    int m_tcp = -1, m_udp = -1;
    quint16 m_port = 0;
    quint16 m_nextSession = 0x3a41;
    qint64 m_sentData = 0; // record and user data sent, for the cut fault
    QList<Client> m_clients;
    QHash<QByteArray, Session> m_udpSessions;
};

} // namespace att
