#pragma once
// A network terminal's section of terminals.ini:
//
//   [terminal-5]
//   backend=network
//   host=192.0.2.15
//   port=4370            (default)
//   transport=tcp        tcp or udp
//   key=                 the communication key set on the terminal, if any
//   timeout=10           seconds each step may wait for the terminal
//   clear=after-import   clears the terminal once its records are stored
//                        (default off), and only when it still holds exactly
//                        what was downloaded
//   card=number          the record line's card is the user's card number
//                        (the default when the terminal's users have card
//                        numbers); card=user-id: the device user ID
//   clock=keep           or sync: sets the terminal's clock from the PC after
//                        a successful download, unless the offset looks like a
//                        time-zone difference (a whole number of quarter hours,
//                        an hour or more); sync-across-zones sets it even then
//   timezone=            the IANA zone whose wall-clock time the terminal keeps
//                        (default: the PC's); records keep the terminal's time
//   clock_tolerance=60   seconds the terminal's clock may be off before the
//                        operator is told
//   keepalive=10         seconds between two reconciliations of a watched
//                        terminal (attendctl watch), 1 to 30
//
// [link] backend= stays the backend of the addresses without a section.
//
// terminals.ini, read once: the file is looked at first (a FIFO, a device, a
// folder or an unreadable file is refused with its name, never taken for a
// missing file), then every value is read into memory, and each part of the
// suite asks the one snapshot: the link's backend, the collection lock's
// wait, each terminal's section.
#include "common/core/errors.h"
#include "common/core/result.h"
#include "zkproto.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QTimeZone>
#include <QVariant>
#include <optional>

namespace att {

struct NetTerminalConfig {
    QString host;
    quint16 port = zk::kDefaultPort;
    bool udp = false;
    std::optional<quint32> key;
    int timeoutMs = 10000;
    bool clearAfterImport = false;
    int chunk = 0; // bytes asked for at a time; 0: the transport's default
    enum class CardRule { Auto, Number, UserId };
    CardRule card = CardRule::Auto;
    bool syncClock = false;
    // clock=sync-across-zones: also an offset that looks like a zone difference.
    bool syncAcrossZones = false;
    int clockToleranceS = 60;
    int keepAliveS = 10;                          // a watch reconciles the terminal this often
    int fullCatchUpS = 300;                       // and reads all its records this often while the count matches
    QTimeZone zone = QTimeZone::systemTimeZone(); // whose wall-clock time the terminal keeps
    // "host:port" (with "/udp") as messages name the terminal.
    QString where() const;
};

// The settings of [terminal-ADDR] when its backend is network; nullopt when
// the address has no such section. A faulty section gives an error naming
// the file, the section and the value.
std::optional<NetTerminalConfig> netTerminalConfig(int addr, Error *err);

class TerminalsSettings {
public:
    // The file as it stands now; an absent file gives every default.
    static Result<TerminalsSettings> read();

    const QString &path() const { return m_path; }
    // [link]: the backend (lower case, simulator by default) and its values.
    QString backend() const;
    QString simulatorDir(const QString &byDefault) const;
    QString command() const;
    int commandTimeoutS() const;
    // How long a collection waits for another's lock (link/lock_wait, 30 s).
    int lockWaitMs() const;
    // [terminal-ADDR] checked, when its backend is network; nullopt when the
    // address has no such section or names another backend. A faulty
    // section sets err, naming the file, the section and the value.
    std::optional<NetTerminalConfig> terminal(int addr, Error *err) const;

private:
    QVariant value(const QString &key, const QVariant &byDefault = {}) const;
    QString m_path;
    QHash<QString, QVariant> m_values; // "group/key" as QSettings names it
    QSet<QString> m_groups;
};

} // namespace att
