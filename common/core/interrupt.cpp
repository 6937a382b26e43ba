#include "interrupt.h"
#include "db.h"

#include <QSqlError>

#include <atomic>
#include <csignal>
#include <unistd.h>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace att {

namespace {
// The sessions a signal handler may cancel: plain slots, read without locks.
constexpr int kCancelSlots = 16;
std::atomic<PGcancel *> g_cancels[kCancelSlots];
std::atomic<sqlite3 *> g_sqlites[kCancelSlots];
std::atomic<int> g_interrupt{0};
// Statements that must run although a signal came: the audit entry that
// tells of the interruption.
thread_local int t_exempt = 0;
QString g_cancelText; // the database's own words on the statement it stopped

template <typename T> void registerSlot(std::atomic<T *> (&table)[kCancelSlots], T *c)
{
    for (auto &slot : table) {
        T *empty = nullptr;
        if (slot.compare_exchange_strong(empty, c)) return;
    }
}

template <typename T> void unregisterSlot(std::atomic<T *> (&table)[kCancelSlots], T *c)
{
    for (auto &slot : table) {
        T *mine = c;
        if (slot.compare_exchange_strong(mine, nullptr)) return;
    }
}

// SQLite waits for another writer in short sleeps, and gives up at once
// when a signal came (the library's own wait would sleep on to its end).
extern "C" int busyWait(void *, int count)
{
    // The entry that tells of the interruption still waits its turn.
    if (g_interrupt.load() != 0 && t_exempt == 0) return 0;
    if (qint64(count) * 10 >= busyTimeoutMs()) return 0;
    sqlite3_sleep(10);
    return 1;
}
std::atomic<bool> g_handlersInstalled{false};

extern "C" void onInterrupt(int sig)
{
    if (g_interrupt.exchange(sig) != 0) _exit(128 + sig); // the second time: at once
    bool open = false;
    for (auto &slot : g_cancels) {
        if (PGcancel *c = slot.load()) {
            char buf[256];
            PQcancel(c, buf, sizeof buf); // safe in a signal handler
            open = true;
        }
    }
    for (auto &slot : g_sqlites) {
        if (sqlite3 *db = slot.load()) {
            sqlite3_interrupt(db); // sets a flag the running statement checks
            open = true;
        }
    }
    // With no database open there is nothing to undo or to log.
    if (!open) _exit(128 + sig);
}

bool refusedNow(Error *err)
{
    if (g_interrupt.load() == 0 || t_exempt > 0) return false;
    if (err)
        *err = Error(ErrDatabase, QStringLiteral("已中斷（信號 %1），本次交易未完成的修改已撤銷%2")
                                      .arg(g_interrupt.load())
                                      .arg(g_cancelText.isEmpty() ? QString() : QStringLiteral("（資料庫：%1）").arg(g_cancelText)));
    return true;
}

} // namespace

void installInterruptHandlers()
{
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    g_handlersInstalled = true;
}

int interruptSignal()
{
    return g_interrupt.load();
}

InterruptExempt::InterruptExempt()
{
    ++t_exempt;
}
InterruptExempt::~InterruptExempt()
{
    --t_exempt;
}
namespace interrupts {

void watch(pg_cancel *cancel)
{
    registerSlot(g_cancels, cancel);
}
void unwatch(pg_cancel *cancel)
{
    unregisterSlot(g_cancels, cancel);
}

void watch(sqlite3 *db)
{
    sqlite3_busy_handler(db, busyWait, nullptr);
    registerSlot(g_sqlites, db);
}

void unwatch(sqlite3 *db)
{
    unregisterSlot(g_sqlites, db);
}

bool refused(Error *err)
{
    return refusedNow(err);
}

void noteStopped(const QSqlError &qe, bool sqlite)
{
    // 57014: PostgreSQL's "canceling statement"; 9: SQLite's SQLITE_INTERRUPT.
    if (g_interrupt.load() != 0 && g_cancelText.isEmpty() &&
        (qe.nativeErrorCode() == QLatin1String("57014") || (sqlite && (qe.nativeErrorCode().toInt() & 0xff) == 9)))
        g_cancelText = oneLine(qe.databaseText());
}

} // namespace interrupts

} // namespace att
