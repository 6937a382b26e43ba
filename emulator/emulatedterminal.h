#pragma once
// An emulated networked terminal: holds the punches of a record-line file and
// answers the terminal protocol (zkproto.h) over TCP and UDP on one port, for
// trying collection without hardware and for the tests. Each card is a device
// user whose user ID is the card and whose card number is the card when it is
// all digits (a users file says otherwise). Over TCP it speaks the layouts of
// newer firmware (40-byte records, 72-byte users), over UDP those of older
// firmware (16 and 28 bytes) when every user ID is a number, the newer ones
// otherwise. It keeps a clock of its own (the PC's plus an offset), is
// disabled and enabled for all its clients at once, and serves each TCP
// client on a thread of its own, so a client that stops reading stalls
// nobody else.
#include "terminal/zkproto.h"

#include "common/core/errors.h"

#include <QHash>
#include <QTimeZone>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace att {

struct Punch {
    QString card;
    QDateTime moment;
};

class EmulatedTerminal {
public:
    struct Options {
        std::optional<quint32> key; // the communication key it asks for
        int packetData = 1024;      // bytes of data in one data packet over UDP
        int tcpPacketData = 65472;  // and over TCP: a part asked for in one packet
        // Between the packets of one answer over TCP: a widely used client
        // takes one packet per arrival and stalls when three arrive as one.
        int pauseMs = 25;
        qint64 cutAfterBytes = -1; // test fault: the connection ends after this much data
        bool silent = false;       // test fault: takes every request, answers none
        // Test fault: a session falls silent after this much data (a lost
        // datagram, a hung task); new sessions are answered.
        qint64 silentAfterBytes = -1;
        bool endlessPrepare = false;    // test fault: answers a part with "prepare" packets forever
        bool endlessEmptyData = false;  // test fault: answers a part with empty data packets forever
        int recordSize = 0;             // 40, 16 or 8; 0: by transport as above
        bool olderCommandsOnly = false; // knows only the older read commands
        bool inlineDataSets = false;    // sends each data set in its answer, whole
        bool reportCounts = true;       // false: does not know CmdGetFreeSizes
        bool punchOnEnable = false;     // a punch arrives each time it is enabled
        bool punchAfterRecords = false; // test fault: a punch arrives once the records were read (disabled or not)
        qint64 clockOffsetS = 0;        // its clock minus the PC's, seconds
        // Sends of one real-time event before it is given up when no
        // acknowledgement comes (1: sent once, never again), a second apart.
        int eventTries = 5;
        // False: every event is sent at once, none waits for the one before
        // to be acknowledged, none is sent again (a burst can overflow the
        // client's socket).
        bool eventsWaitForAck = true;
        int loseEveryNthEvent = 0;                    // test fault: every nth real-time event is never sent
        bool noEvents = false;                        // older firmware: answers the event registration "unknown command"
        QTimeZone zone = QTimeZone::systemTimeZone(); // whose wall-clock time it keeps
    };

    EmulatedTerminal(QList<Punch> punches, Options options);
    EmulatedTerminal(QList<Punch> punches) : EmulatedTerminal(std::move(punches), Options()) {}
    ~EmulatedTerminal();

    // The punches of a record-line file; addr >= 0 keeps that address's lines only.
    static std::optional<QList<Punch>> readRecordFile(const QString &path, int addr, Error *err);
    // Device users of a file of lines "user-id,card,name" (card 0 or empty:
    // none); a record line's card names its user by user ID.
    static std::optional<QList<zk::DeviceUser>> readUsersFile(const QString &path, Error *err);
    // Holds these users and the punches as their records: a punch's card is
    // the user ID of its user (compared as a number when both are digits);
    // one that names no user becomes a user of its own.
    void setUsers(const QList<zk::DeviceUser> &users);
    // The users and records as the terminal holds them, for hostile cases.
    void setContents(QList<zk::DeviceUser> users, QList<zk::DeviceRecord> records);
    // A punch at the terminal: kept in its memory (while it is disabled, once
    // it is enabled again, as a user waits to punch) and sent as a real-time
    // event to every client that registered for attendance events.
    void punch(const Punch &p);
    // Follows a record-line file as it grows: each whole line appended (of
    // address addr, when addr >= 0) is a punch. Returns when stop is set.
    void follow(const QString &path, int addr, const std::atomic<bool> &stop);
    // Follows a users file (as readUsersFile reads it): each change puts its
    // users in place, as an operator changing users at the terminal would.
    void followUsers(const QString &path, const std::atomic<bool> &stop);

    // Binds TCP and UDP on host:port (port 0: a free one, the same for both).
    bool listen(const QString &host, quint16 port, QString *why);
    quint16 port() const { return m_port; }
    // Answers until stop is set; checks it ten times a second.
    void run(const std::atomic<bool> &stop);
    int recordCount() const;
    bool enabled() const;
    // Commands that change it (disable, enable, clear, set the clock)
    // carried out twice within one session, as a real terminal does with a
    // repeat sent under a new reply number: a client must never cause one.
    int changesCarriedOutTwice() const { return m_carriedOutTwice.load(); }
    qint64 clockOffset() const;
    // The device users as it hands them out, and the records it holds.
    QList<zk::DeviceUser> users() const;
    QList<zk::DeviceRecord> records() const;

private:
    static qint64 nowMs();
    // Where a client's packets go: a real-time event may be sent from another
    // thread than the one answering the client, so a packet is sent whole
    // under the lock.
    // A terminal sends one real-time event at a time and the next once the
    // client acknowledged it; one not acknowledged goes again a second later.
    struct Outlet {
        std::mutex mutex;
        std::function<bool(const QByteArray &payload)> send;
        quint16 session = 0;
        bool udp = false;
        QList<QByteArray> events; // waiting; the first is sent and not yet acknowledged
        qint64 sentAtMs = -1;     // when the first was last sent; -1: not sent
        int tries = 0;
    };
    // Sends the outlet's next event when none is waiting for its
    // acknowledgement, again when one waited too long; o->mutex held.
    void pump(Outlet &o, qint64 nowMs);
    void acknowledged(const std::shared_ptr<Outlet> &o);
    // Sends again what waited too long, to every registered client.
    void resendEvents();
    struct Session {
        std::shared_ptr<Outlet> outlet;
        quint16 id = 0;
        bool authed = false;
        QByteArray pending;          // the data set being read
        bool pendingRecords = false; // it is the attendance records
        bool over = false;           // the client said goodbye, or the connection is to end
        bool mute = false;           // fell silent (test fault)
        qint64 sentData = 0;
        // Over UDP, the last request and its answer: a request that comes
        // again with the same reply number is a repeat (its answer was lost)
        // and gets the same answer, without being carried out again.
        std::optional<std::pair<quint16, quint16>> lastRequest; // command, reply number
        QList<QByteArray> lastAnswer;
        QHash<quint16, int> changesDone; // commands that change the terminal, carried out in this session
    };
    // Answers one request; send writes one reply payload and returns false
    // once the conversation must stop.
    void answer(const QByteArray &payload, Session &s, bool udp, const std::function<bool(const QByteArray &)> &send);
    // One request being answered.
    struct Exchange {
        const zk::Packet &request;
        Session &s;
        bool udp;
        const std::function<bool(const QByteArray &)> &send;
        bool reply(quint16 cmd, const QByteArray &data = {}) const;
    };
    // The commands of an authenticated session, each with its handler.
    using Handler = void (EmulatedTerminal::*)(Exchange &);
    static const QHash<quint16, Handler> &handlers();
    void offer(Exchange &x, const QByteArray &set, bool streamed);
    void onAcknowledge(Exchange &x);
    void onEnable(Exchange &x);
    void onFreeData(Exchange &x);
    void onFreeSizes(Exchange &x);
    void onClock(Exchange &x);
    void onIdentity(Exchange &x);
    void onClearRecords(Exchange &x);
    void onReadSet(Exchange &x);
    void onReadPart(Exchange &x);
    void onRegisterEvents(Exchange &x);
    // Adds a punch to the memory and returns its event; m_mutex held.
    zk::DeviceRecord addPunch(const Punch &p);
    void sendEvent(const zk::DeviceRecord &r);
    void serveTcp(int fd, const std::atomic<bool> &stop);
    void serveUdp();
    QDateTime clock() const;
    QByteArray dataSet(bool records, bool udp) const;
    quint16 nextSession();
    // A punch of the next waiting user (900000, 900001, ...); m_mutex held.
    void addWaitingPunch();

    mutable std::mutex m_mutex; // guards what clients share: users, records, state
    QList<zk::DeviceUser> m_users;
    QList<zk::DeviceRecord> m_records;
    bool m_enabled = true;
    int m_nextPunch = 0;
    Options m_options;
    int m_tcp = -1, m_udp = -1;
    quint16 m_port = 0;
    quint16 m_nextSession = 0x3a41;
    qint64 m_sentData = 0; // record and user data sent, for the cut fault
    QHash<QByteArray, Session> m_udpSessions;
    QList<Punch> m_waiting;                         // punched while disabled
    std::vector<std::weak_ptr<Outlet>> m_listeners; // registered for attendance events
    QHash<QString, int> m_userAt;                   // user ID (a number without leading zeros) -> index in m_users
    std::atomic<qint64> m_eventsMade{0};
    // The index of a user ID, made when the users change; m_mutex held.
    void indexUsers();
    int userIndex(const QString &id) const;
    // The index of the user of that ID, a user of its own added when there
    // is none (its card the ID when that is a number); m_mutex held.
    int userOf(const QString &id);
    // Whether it speaks older firmware's layouts over UDP: every user ID a
    // number; m_mutex held.
    bool olderOverUdp() const;
    std::atomic<int> m_carriedOutTwice{0};
};

} // namespace att
