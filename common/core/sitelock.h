#pragma once
// A lock of one of a site's terminals, held across every workstation that
// shares the database: on PostgreSQL a session advisory lock of the site
// (database and schema) and the address, on SQLite a lock on a file beside
// the database (where every workstation's SQLite locks live), named after the
// file's real path so that every path to one database shares it. A second
// taker in the same process is refused as another process would be.
#include "db.h"

#include <functional>

namespace att {

class SiteLock {
public:
    enum class Kind { Collect, Watch };
    SiteLock(Connection &cn, Kind kind) : m_cn(cn), m_kind(kind) {}
    SiteLock(const SiteLock &) = delete;
    SiteLock &operator=(const SiteLock &) = delete;
    ~SiteLock();
    // Takes the lock of addr, waiting up to waitMs (0: one try) and calling
    // idle meanwhile. False with held set when another holds it still; false
    // with why when it cannot be taken at all.
    bool acquire(int addr, int waitMs, const std::function<void()> &idle, QString *why, bool *held);
    // Whether someone (another session, or this process through another
    // lock) holds the lock of addr; the database says when it cannot tell.
    static Result<bool> heldElsewhere(Connection &cn, Kind kind, int addr);

private:
    bool tryOnce(int addr, QString *why, bool *held);
    Connection &m_cn;
    Kind m_kind;
    int m_fd = -1;
    int m_pgAddr = -1;
    QString m_path; // the SQLite lock file, also held in this process's list
};

} // namespace att
