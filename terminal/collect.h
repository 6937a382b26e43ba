#pragma once
// The terminal link: opens a serial port and downloads one terminal's records
// into SourceRecordSet.txt. Three backends, chosen in attendance/terminals.ini:
// a [terminal-ADDR] section with backend=network for a networked terminal
// (netlink.h), and for the others:
//
//   [link]
//   backend=simulator          (default) terminals/COM<port>/<address>.txt in the data folder
//   backend=external           a site's download tool:
//   command=/opt/vendor/download   run without a shell as: command PORT ADDRESS OUTPUT
//                              in a process group of its own; exit status 0: the
//                              records are in OUTPUT (none written: no records),
//                              3: the port could not be opened, other: failure
//   timeout=120                seconds before the tool and its children are stopped
//   lock_wait=30               seconds a collection waits for another one on the
//                              same Source folder before it gives up
#include "link.h"

#include "common/core/sitelock.h"

#include "common/core/db.h"
#include "common/core/site.h"

#include <functional>
#include <memory>

namespace att {

// The link the terminals' settings describe; nullptr with the reason when
// they cannot be read or name no backend.
std::unique_ptr<TerminalLink> createTerminalLink(Error *err);

// A terminal's memory as the simulator keeps it.
QString simulatorDir();

// Terminals on serial ports whose memories are files: terminals/COM<port>/<address>.txt.
class SimulatorLink : public TerminalLink {
public:
    explicit SimulatorLink(QString dir = simulatorDir());
    Download download(int addr, int port) override;

private:
    QString m_dir;
};

// A site's own download tool for its serial terminals.
class ExternalLink : public TerminalLink {
public:
    ExternalLink(QString command, int timeoutSeconds);
    Download download(int addr, int port) override;
    // The tool's exit status that means "the port could not be opened".
    static constexpr int kPortFailedStatus = 3;

private:
    QString m_command;
    int m_timeout;
};

// The texts and boxes of one collection, shown by whoever drives it.
// What a collection tells in a box of its own, beside its status line.
enum class CollectNotice {
    PortFailed, // the port could not be opened (OK, no icon, the program's title)
    NoData,     // the terminal holds no records (OK, information, "系統提示")
    Busy,       // another collection holds the terminal (OK, information, "系統提示")
    Watched,    // the watch stores its punches as they come: nothing to read (the clerk's words)
};

struct CollectHooks {
    std::function<void(const QString &)> status;
    std::function<void(CollectNotice, const QString &text)> notice;
    // Called now and then while waiting for another collection to end.
    std::function<void()> idle;
    // Called once when such a wait begins, with a sentence that says so.
    std::function<void(const QString &)> waiting;
    // Called while the collected records are stored, every thousand lines
    // and at least every 50 ms, with the number of lines read so far.
    std::function<void(qint64 linesRead)> importProgress;
    // The collection is a watch's own (it holds the terminal's watch lock);
    // any other collection of a watched terminal is refused at once.
    bool byWatch = false;
    // Records stored already by other means (a watch's events), by user and
    // moment: not stored again.
    HeldBackIndex filedAlready;
};

struct CollectOutcome {
    // Watched: a watch stores the terminal's punches as they are made.
    enum Stage { PortFailed, GatherFailed, NoData, Collected, ImportFailed, Busy, Watched };
    Stage stage = PortFailed;
    bool collected = false; // records were imported
    QString finalStatus;
    Error error;                     // the link's or the import's failure, naming its cause
    bool errorNeedsBox = false;      // the download's failure is told in a box of its own
    qint64 linesRead = 0, added = 0; // of the collected file, and records stored
    qint64 unknownCards = 0;         // records added whose card belongs to no employee (-1: not counted)
    QString afterwards;              // what failed after the records were stored (clearing the terminal)
    CollectNotes notes;              // records held back, the terminal's clock
    // A failure for a scheduled job: the collection failed, or its records
    // are stored but something needs the operator (still on the terminal,
    // new records held back, the terminal left disabled, its clock in
    // another time zone).
    bool jobFailed() const;
};
// The code the collection history keeps beside the outcome text.
QString resultCode(const CollectOutcome &out);

// Collects one terminal: download, import of SourceRecordSet.txt, clearing.
// One collection at a time uses a Source folder: a second one waits up to
// collectLockWaitMs() for the first, then gives up with stage Busy.
int collectLockWaitMs();
CollectOutcome collectTerminal(Connection &cn, TerminalLink &link, int addr, int port, const CollectHooks &hooks);

// One collection of a terminal at a time across every workstation that
// shares the database, whatever Source folder each one uses: held from the
// connection to the terminal to its clearing, and by a filing of its
// held-back records.
class TerminalLock : public SiteLock {
public:
    explicit TerminalLock(Connection &cn) : SiteLock(cn, Kind::Collect) {}
    // False with why when it cannot be taken; held: another holds it still
    // after waitMs.
    bool acquire(int addr, int waitMs, const std::function<void()> &idle, QString *why, bool *held);
};

// Held by a watch (attendctl watch) for as long as it watches a terminal,
// across every workstation that shares the database.
class WatchLock : public SiteLock {
public:
    explicit WatchLock(Connection &cn) : SiteLock(cn, Kind::Watch) {}
    // False, with why, when another watch holds it or it cannot be taken.
    bool acquire(int addr, QString *why);
};
// Whether a watch (of another process) holds the terminal's watch lock.
Result<bool> terminalWatched(Connection &cn, int addr);
// Where the terminal's watch stands: empty when none holds its lock, else
// its session's state ("live", "catching-up", "terminal-lost",
// "database-lost"; "live" for a watch from before the states).
Result<QString> watchStateOf(Connection &cn, int addr, int port);

struct TerminalRow {
    int addr;
    int comX;
};
// The in/out terminals of MachineInfo, by address then port.
std::optional<QList<TerminalRow>> inOutTerminals(Connection &cn, Error *err);

// Each in/out terminal with its newest collection and its newest successful
// one (either missing when there is none), for status and monitoring.
struct TerminalState {
    TerminalRow terminal;
    std::optional<CollectRecord> last, lastSuccess;
    // A watch holds it now; its newest session (started: when it connected,
    // ended: its last punch or the end of the session).
    bool watched = false;
    std::optional<CollectRecord> liveSession;
    // One sentence for a window: watched since when, last punch when.
    QString liveText() const;
    // The watch's state as status shows it: its session's while it holds the
    // lock; "database-lost" when its session says it is still watching but
    // the lock is gone (the server dropped the watch's session); empty when
    // no watch is there.
    QString watchState() const;
    // The moment up to which every punch the terminal held is known to be
    // stored: a live watch's last matched reconciliation, else the start of
    // the last successful collection; invalid when neither is known.
    QDateTime completeTo() const;
};
// The earliest completeTo of the site's in/out terminals that were ever
// collected or watched, and the terminal that holds it ("機器[3]"); invalid
// when none was (a site of file imports only).
struct SiteComplete {
    QDateTime to;
    QString heldBy;
    // What the days up to lastDay may still miss, for the clerk ("資料完整至
    // 2024/3/15 12:00；機器[3] 尚未采集之後的打卡"); empty when nothing.
    QString missingText(const QDate &lastDay) const;
};
std::optional<SiteComplete> siteCompleteTo(Connection &cn, Error *err);
std::optional<QList<TerminalState>> inOutTerminalStates(Connection &cn, Error *err);
// TerminalState::liveText() of one terminal: empty when no watch holds it.
std::optional<QString> liveStateText(Connection &cn, int addr, int port, Error *err);

} // namespace att
