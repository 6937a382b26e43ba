#pragma once
// Live collection: a connection kept to a networked terminal that sends each
// punch as it is made (a real-time attendance event). On every connection the
// terminal's memory is collected first, as a collection does, so nothing made
// while the watch or the network was down is lost; the import's rules store
// each punch once, whichever way it came. A terminal that goes away is tried
// again with growing pauses (at most kMaxPauseS).
#include "common/core/dburl.h"

#include <QString>
#include <atomic>
#include <functional>

namespace att {

struct WatchHooks {
    // One line per change of state (connected, caught up, lost, back,
    // stopped), for the journal; called from the watch's own thread.
    std::function<void(const QString &line)> said;
};

class TerminalWatch {
public:
    static constexpr int kMaxPauseS = 60;
    // Seconds between two signs of life asked of a quiet terminal.
    static constexpr int kKeepAliveS = 20;
    TerminalWatch(DbUrl url, int addr, int port, WatchHooks hooks);
    // Watches until stop is set (or a signal came): on its own connection to
    // the database, holding the terminal's watch lock. False when it could
    // not begin (the lock is another watch's, the settings name no network
    // terminal), said through hooks.
    bool run(const std::atomic<bool> &stop);

private:
    DbUrl m_url;
    int m_addr, m_port;
    WatchHooks m_hooks;
};

} // namespace att
