#pragma once
// The network backend of the terminal link: reads a networked terminal's
// attendance records over TCP or UDP (zkproto.h) and writes them as record
// lines to SourceRecordSet.txt, like the other backends. A terminal is reached
// as attendance/terminals.ini says for its address:
//
//   [terminal-5]
//   backend=network
//   host=192.0.2.15
//   port=4370            (default)
//   transport=tcp        tcp or udp
//   key=                 the communication key set on the terminal, if any
//   timeout=10           seconds each step may wait for the terminal
//   clear=after-import   clears the terminal once its records are stored
//                        (default off)
//
// [link] backend= stays the backend of the addresses without a section.
#include "terminal.h"
#include "zkproto.h"

#include <QDeadlineTimer>

namespace att {

struct NetTerminalConfig {
    QString host;
    quint16 port = zk::kDefaultPort;
    bool udp = false;
    std::optional<quint32> key;
    int timeoutMs = 10000;
    bool clearAfterImport = false;
    int chunk = 0; // bytes asked for at a time; 0: the transport's default
    // "host:port" (with "/udp") as messages name the terminal.
    QString where() const;
};

// The settings of [terminal-ADDR] when its backend is network; nullopt when
// the address has no such section. A faulty section gives an error naming
// the file, the section and the value.
std::optional<NetTerminalConfig> netTerminalConfig(int addr, Error *err);

// One session with a terminal. Every wait ends within the configured timeout.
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
    // The numbers of users and records the terminal says it holds.
    std::optional<zk::Counts> counts(QString *why);
    // A whole data set (what: its name in messages); never a part of one.
    std::optional<QByteArray> readDataSet(const QByteArray &request, const QString &what, QString *why);
    bool clearRecords(QString *why);
    // Says goodbye and closes; harmless when not open.
    void close();

private:
    std::optional<zk::Packet> command(quint16 cmd, const QByteArray &data, const QString &step, QString *why);
    bool send(quint16 cmd, const QByteArray &data, QString *why);
    // The next packet of this session's current request (events and stale
    // datagrams are passed over).
    std::optional<zk::Packet> receive(const QString &step, QString *why);
    bool readExactly(char *to, qint64 n, const QDeadlineTimer &deadline, const QString &step, QString *why);
    QString timedOut(const QString &step) const;
    QString refusedText() const;
    // A command whose only good answer is an acknowledgement.
    bool acked(quint16 cmd, const QByteArray &data, const QString &step, const QString &refused, QString *why);
    // poll() on the socket until the deadline, calling m_idle between slices.
    int waitFor(short events, const QDeadlineTimer &deadline);

    NetTerminalConfig m_config;
    int m_fd = -1;
    quint16 m_session = 0;
    quint16 m_reply = 0;
    bool m_connected = false;
    bool m_broken = false; // a send or a wait failed: the session is over
    std::function<void()> m_idle;
};

// The link createTerminalLink hands out: the network backend for the
// addresses whose section says so, fallback for the others (none: each
// address must have its section).
std::unique_ptr<TerminalLink> withNetworkTerminals(std::unique_ptr<TerminalLink> fallback);

class NetworkLink : public TerminalLink {
public:
    NetworkLink(int addr, NetTerminalConfig config);
    ~NetworkLink() override;
    bool SetPort(int comX) override;
    QVariant GatherData(int addr, QString &, QString &) override;
    QString lastError() const override { return m_error; }
    QString finishCollection(bool imported) override;

    // The record lines of a terminal's records: the card is the user's card
    // number where the terminal has one, the user ID otherwise.
    static std::optional<QStringList> recordLines(int addr, const QList<zk::DeviceRecord> &records,
                                                  const QList<zk::DeviceUser> &users, QString *why);

private:
    int m_addr;
    NetTerminalConfig m_config;
    std::unique_ptr<ZkClient> m_open; // kept disabled until the import is stored
    QString m_error;
};

} // namespace att
