#pragma once
// What the live watch's two sides share (livewatch.h tells the design): the
// events and requests the terminal's side hands the storing side, and the
// terminal's side itself, which keeps the session with the terminal.
#include "link.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace att::watch {

// A stop was asked for (or a signal came).
bool stopping(const std::atomic<bool> &stop);
// Sleeps up to seconds, waking for a stop or when until says so.
void pause(int seconds, const std::atomic<bool> &stop, const std::function<bool()> &until = {});
// A driver's text as words on one line: its line breaks and tabs become
// spaces, an empty pair of brackets goes.
QString plainWords(const QString &text);
// Why a terminal without a network section cannot be watched.
QString noNetworkSection(int addr);

// What the terminal's side hands the storing side, and what each tells the
// other; guarded by mutex.
struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    QByteArray lines;    // record lines of events not stored yet
    qint64 received = 0; // distinct events received, not yet counted by the storing side
    bool catchUpWanted = false;
    bool catchUpRunning = false;
    quint64 catchUpsDone = 0; // catch-ups ended, well or not
    bool lastCleared = false; // the last one cleared the terminal
    bool lastFailed = false;  // the last one did not reach the end
    bool terminalUp = false;  // the terminal's session is open
    bool mismatch = true;     // the last reconciliation differed (or none came yet)
    bool fatal = false;       // the watch must end: fatalWhy says why
    QString fatalWhy;
    bool closing = false; // the storing side has ended: the terminal's side ends too
    // The terminal's records held back or filed: an event of one is not
    // stored as it stands.
    HeldBackIndex heldBack;
    // The records this watch filed from their events, by user and moment: a
    // catch-up does not file them again, under a card the user was given
    // since.
    HeldBackIndex filedByEvents;
    // Records filed under a card their user no longer holds: kept in the
    // database as filed, so that no collection stores them again under the
    // new one.
    QList<HeldBackRecord> filedUnderOldCard;

    void requestCatchUp()
    {
        catchUpWanted = true;
        wake.notify_all();
    }
    // The watch must end, for the first reason given.
    void end(const QString &why)
    {
        std::lock_guard lock(mutex);
        if (!fatal) fatalWhy = why;
        fatal = true;
        wake.notify_all();
    }
};

// The terminal's side, until a stop or a fatal end: connects, follows the
// terminal's events and reconciles its count, and after a failure connects
// again with growing pauses.
void followTerminal(int addr, Shared &shared, const std::atomic<bool> &stop, std::function<void(const QString &)> say);

} // namespace att::watch
