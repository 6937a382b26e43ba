#pragma once
// Live collection: a connection kept to a networked terminal that sends each
// punch as it is made (a real-time attendance event). The event stream is not
// trusted alone: the watch knows how many records the terminal holds and how
// many it has accounted for, compares them on every keep-alive, after every
// burst and after every reconnection, and catches up (reads the terminal's
// records and stores them by the import's rules) when they differ. So a lost
// event, a terminal restarted under the watch or a database that went away
// costs a delay, never a punch.
//
// Two threads per terminal: one keeps the terminal's session (reads events
// and acknowledges them at once, so a burst never overflows the socket), the
// other stores them on the watch's database session, a batch at a time, and
// runs the catch-ups. Either side that loses its peer reconnects with growing
// pauses (at most kMaxPauseS), told once and told when it is back.
#include "common/core/dburl.h"

#include <QString>
#include <atomic>
#include <functional>

namespace att {

struct WatchHooks {
    // One line per change of state (connected, caught up, lost, back,
    // stopped), for the journal; called from the watch's threads, one at a
    // time.
    std::function<void(const QString &line)> said;
};

class TerminalWatch {
public:
    static constexpr int kMaxPauseS = 60;
    // The seconds between two reconciliations are the terminal's keepalive
    // setting (10 by default): a punch whose event was lost is stored within
    // two of them.
    // A burst is over once no event came for this long; it is then reconciled.
    static constexpr int kBurstQuietMs = 1000;
    TerminalWatch(DbUrl url, int addr, int port, WatchHooks hooks);
    // Watches until stop is set (or a signal came): on its own connection to
    // the database, holding the terminal's watch lock. False when it could
    // not begin (the lock is another watch's, the settings name no network
    // terminal) or had to end (another watch took the lock while the
    // database was away; the SQLite file was replaced or cannot be written),
    // said through hooks.
    bool run(const std::atomic<bool> &stop);

private:
    DbUrl m_url;
    int m_addr, m_port;
    WatchHooks m_hooks;
};

} // namespace att
