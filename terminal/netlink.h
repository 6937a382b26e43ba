#pragma once
// The network backend of the terminal link: reads a networked terminal's
// attendance records over TCP or UDP (zkproto.h) and writes them as record
// lines to SourceRecordSet.txt, like the other backends, reaching each
// terminal as its section of terminals.ini says (settings.h).
#include "link.h"
#include "settings.h"
#include "zkproto.h"

#include "common/core/errors.h"

#include <QDeadlineTimer>
#include <functional>
#include <QSet>
#include <QTimeZone>

namespace att {

// The sizes the client keeps to: a TCP part, a UDP part (one datagram's
// worth, see udpPart), the sendings of one UDP request, the largest packet
// and the largest data set taken.
constexpr int kTcpChunk = 65472;
constexpr int kUdpPart = 1024;
constexpr int kUdpAttempts = 8;
constexpr int kUdpWindow = 64; // UDP parts asked for at once, at most (a far terminal's)
constexpr qint64 kLargestFrame = 1 << 20;
constexpr qint64 kLargestDataSet = 256 << 20;
// A terminal's answer code as the operator reads it.
QString commandName(quint16 c);

// One session with a terminal. Every wait ends within the configured timeout:
// each step (a command and its answer, a part of a data set) has one deadline
// that whatever the terminal sends meanwhile counts against.
class ZkClient {
public:
    explicit ZkClient(NetTerminalConfig config, std::function<void()> idle = {});
    ~ZkClient();
    ZkClient(const ZkClient &) = delete;
    ZkClient &operator=(const ZkClient &) = delete;

    // Connects and, when the terminal asks for it, answers with the key.
    bool open(QString *why);
    bool disable(QString *why);
    bool enable(QString *why);
    // The numbers of users and records the terminal says it holds (zero
    // counts: a terminal that does not tell).
    std::optional<zk::Counts> counts(QString *why);
    // The terminal's clock; nullopt when it does not tell (why says why).
    std::optional<QDateTime> time(QString *why);
    bool setTime(const QDateTime &t, QString *why);
    // Reads a whole data set (what: its name in messages), handing each piece
    // to sink as it arrives; the data-read command first, the older read
    // command when the terminal does not know it. Returns the set's size,
    // its four-byte header included; nullopt when it did not come whole.
    enum class DataSet { Users, Records };
    std::optional<qint64> readDataSet(DataSet which, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why);
    bool clearRecords(QString *why);
    // The terminal's users (their user IDs and card numbers).
    std::optional<QList<zk::DeviceUser>> users(QString *why);
    // Asks the terminal to send each punch as it happens; false with
    // refused set when it answered no (it sends none).
    bool registerEvents(QString *why, bool *refused);
    // The punches the terminal sent since the last call, waiting up to ms
    // for one when none came yet (an empty list: none came); nullopt when
    // the connection failed (why says how).
    std::optional<QList<zk::LiveEvent>> waitForEvents(int ms, QString *why);
    // Says goodbye and closes; harmless when not open.
    void close();
    // After a failure with the terminal disabled: one short, bounded attempt
    // to enable it and say goodbye, on a fresh connection when this one is
    // no longer usable. False when the terminal could not be reached.
    bool restore(QString *why);
    bool broken() const { return m_broken; }

private:
    std::optional<zk::Packet> command(quint16 cmd, const QByteArray &data, const QString &step, QString *why);
    // An answer that says the session is over; then true, with why.
    bool sessionEnded(quint16 cmd, const zk::Packet &p, const QString &step, QString *why);
    bool send(quint16 cmd, const QByteArray &data, QString *why);
    bool sendPayload(const QByteArray &payload, QString *why);
    // The next packet of this session's current request (events and stale
    // datagrams are passed over, their time counted).
    // expired: the wait ended at the deadline (rather than on an error).
    std::optional<zk::Packet> receive(const QString &step, const QDeadlineTimer &deadline, QString *why, bool *expired = nullptr);
    // As receive, for any of the requests ours accepts by reply number.
    std::optional<zk::Packet> receiveFor(const std::function<bool(quint16)> &ours, const QString &step, const QDeadlineTimer &deadline, QString *why,
                                         bool *expired);
    // One packet, whatever it is.
    std::optional<zk::Packet> readPacket(const QString &step, const QDeadlineTimer &deadline, QString *why, bool *expired = nullptr);
    // An event packet: kept when it is an attendance event asked for; false
    // when its acknowledgement cannot be sent.
    bool keepEvent(const zk::Packet &p, QString *why);
    // How long to wait for an answer over UDP before asking again.
    qint64 retryInterval(int attempt) const;
    void noteRoundTrip(qint64 ms);
    // One part of a data set asked for with CmdDataRdy (ask: offset and size).
    std::optional<QByteArray> tcpPart(const QByteArray &ask, quint32 want, const QString &what, QString *why);
    // chunk: the part size asked for, made smaller when the terminal's packets are.
    std::optional<QByteArray> udpPart(const QByteArray &ask, quint32 want, const QString &what, int *chunk, QString *why);
    bool readExactly(char *to, qint64 n, const QDeadlineTimer &deadline, const QString &step, QString *why);
    QString timedOut(const QString &step) const;
    QString refusedText() const;
    // A command whose only good answer is an acknowledgement.
    bool acked(quint16 cmd, const QByteArray &data, const QString &step, const QString &refused, QString *why);
    // poll() on the socket until the deadline, calling m_idle between slices.
    int waitFor(short events, const QDeadlineTimer &deadline);
    // The two ways share their checks: a size no terminal should announce,
    // a transfer cut short (the session is then spent), and the end of a set
    // (the terminal's buffer freed; an empty set still has its four-byte size).
    bool sizeAcceptable(quint32 size, const QString &what, QString *why) const;
    std::nullopt_t cutShort(const QString &what, qint64 have, quint32 size, QString *why);
    qint64 finishDataSet(quint32 size, qint64 have, const std::function<bool(const QByteArray &)> &sink);
    std::optional<qint64> readChunked(const zk::Packet &first, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why);
    // The parts from have on, one after another (chunk: the part size).
    std::optional<qint64> readPartsInTurn(qint64 have, quint32 size, int chunk, const QString &what, const std::function<bool(const QByteArray &)> &sink,
                                          QString *why);
    // Over UDP, several parts asked for at once (the window sized to the
    // round trip); the parts in turn once the terminal's packets are smaller.
    std::optional<qint64> readPartsWindowed(quint32 size, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why);
    std::optional<qint64> readOlderOverUdp(quint16 cmd, const QByteArray &data, const QString &what, const std::function<bool(const QByteArray &)> &sink,
                                           QString *why);
    std::optional<qint64> readStreamed(const zk::Packet &first, const QString &what, const std::function<bool(const QByteArray &)> &sink, QString *why);

    NetTerminalConfig m_config;
    int m_fd = -1;
    quint16 m_session = 0;
    quint16 m_reply = 0;
    qint64 m_roundTripMs = 75; // a running estimate, for UDP's repeats
    bool m_connected = false;
    bool m_broken = false;       // a send or a wait failed: the session is over
    bool m_interrupted = false;  // a stop request ended a wait
    bool m_restoring = false;    // in restore(): its waits go on after a stop request
    bool m_eventsWanted = false; // registered for attendance events: they are kept
    QList<zk::LiveEvent> m_events;
    std::function<void()> m_idle;
};

// Turns device records into record lines by the terminal's card rule, and
// holds back what cannot be filed exactly: a card or ID that does not fit the
// line's six characters, a user the rule cannot name, an impossible time.
class RecordFiler {
public:
    RecordFiler(int addr, const QList<zk::DeviceUser> &users, NetTerminalConfig::CardRule rule, const QDateTime &now);
    // The record line, or nullopt with the reason it is held back.
    std::optional<QString> line(const zk::DeviceRecord &r, QString *reason, HeldBackRecord::Kind *kind = nullptr);
    // The record line's card of a user by the card rule; nullopt when it names none.
    std::optional<QString> cardOf(const QString &userId);
    NetTerminalConfig::CardRule rule() const { return m_rule; }

private:
    int m_addr;
    NetTerminalConfig::CardRule m_rule;
    QHash<QString, const zk::DeviceUser *> m_userOf;
    QHash<QString, std::optional<QString>> m_cardOf; // user ID -> card, or why none
    QHash<QString, QString> m_whyNot;
    QSet<QString> m_snOnly; // IDs that are only the serial number of an 8-byte entry
    QDateTime m_latest;     // later times are the terminal's clock gone wrong
    QList<zk::DeviceUser> m_users;
};

// Whether a clock offset looks like a time-zone difference rather than a
// clock gone wrong.
bool looksLikeZoneDifference(qint64 offsetS);

// The link createTerminalLink hands out: the network backend for the
// addresses whose section says so, fallback for the others (none: each
// address must have its section).
std::unique_ptr<TerminalLink> withNetworkTerminals(std::unique_ptr<TerminalLink> fallback);

class NetworkLink : public TerminalLink {
public:
    NetworkLink(int addr, NetTerminalConfig config);
    ~NetworkLink() override;
    Download download(int addr, int port) override;
    Afterwards finish(bool imported) override;

private:
    // The download's steps; false with m_error on a failure.
    bool downloadInto(int addr);
    bool gather(int addr, ZkClient &client);
    // Files the downloaded record set (raw) into out's part file and the
    // held-back file; false with m_error on a failure.
    bool fileRecords(int addr, const QString &raw, qint64 total, int count, const QList<zk::DeviceUser> &users, const QString &out);
    // The operator's words for a terminal that could not be enabled again.
    QString leftDisabledText(const QString &why) const;
    // A moment as the terminal's wall clock shows it, in its zone.
    QDateTime terminalWallClock(const QDateTime &pc) const;
    // What became of a clear that failed: why it failed, or, when its answer
    // was lost, what the terminal's count says (empty: it was cleared).
    QString clearOutcome(const QString &why);

    int m_addr;
    NetTerminalConfig m_config;
    std::unique_ptr<ZkClient> m_open; // kept disabled until the import is stored
    qint64 m_downloaded = 0;          // records the terminal held when read
    bool m_leftDisabled = false;      // the last collection could not enable it again
    QString m_error;
    CollectNotes m_notes;
};

} // namespace att
