#include "sitelock.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace att {

namespace {

// Locks of one site's terminals: a server may hold several sites' databases
// or schemas, each with its own terminal addresses.
QString pgLockClass(SiteLock::Kind kind)
{
    return QStringLiteral("hashtext('attendance-%1:' || current_database() || '/' || current_schema())")
        .arg(kind == SiteLock::Kind::Collect ? QStringLiteral("collect") : QStringLiteral("watch"));
}

bool sqliteWithoutFile(const Connection &cn)
{
    return cn.url().path.isEmpty() || cn.url().path == QLatin1String(":memory:");
}

QString lockPath(const Connection &cn, SiteLock::Kind kind, int addr)
{
    const QString real = QFileInfo(cn.url().path).canonicalFilePath();
    return QStringLiteral("%1.%2-%3.lock")
        .arg(real.isEmpty() ? cn.url().path : real, kind == SiteLock::Kind::Collect ? QStringLiteral("collect") : QStringLiteral("watch"))
        .arg(addr);
}

// A lock on a file (fcntl) belongs to the process: a second taker in the same
// process would get it too. The files this process holds are listed here.
std::mutex g_heldFilesMutex;
QSet<QString> g_heldFiles;

bool heldInProcess(const QString &path)
{
    std::lock_guard lock(g_heldFilesMutex);
    return g_heldFiles.contains(path);
}

// Takes the write lock of the file at fd; false when another holds it (or
// this process does, through another lock object).
bool lockFile(int fd, const QString &path)
{
    {
        std::lock_guard lock(g_heldFilesMutex);
        if (g_heldFiles.contains(path)) {
            errno = EAGAIN;
            return false;
        }
        g_heldFiles.insert(path);
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &fl) == 0) return true;
    const int saved = errno;
    std::lock_guard lock(g_heldFilesMutex);
    g_heldFiles.remove(path);
    errno = saved;
    return false;
}

} // namespace

SiteLock::~SiteLock()
{
    if (m_fd >= 0) {
        ::close(m_fd); // releases the lock
        std::lock_guard lock(g_heldFilesMutex);
        g_heldFiles.remove(m_path);
    }
    if (m_pgAddr >= 0) {
        Error ignored; // the session's end releases it in any case
        (void)m_cn.exec(QStringLiteral("SELECT pg_advisory_unlock(%1, ?)").arg(pgLockClass(m_kind)), {m_pgAddr}, &ignored);
    }
}

bool SiteLock::tryOnce(int addr, QString *why, bool *held)
{
    if (m_cn.dialect() != Dialect::SQLite) {
        const auto rs = m_cn.query(QStringLiteral("SELECT pg_try_advisory_lock(%1, ?)").arg(pgLockClass(m_kind)), {addr});
        if (!rs) {
            *why = rs.error().text;
            return false;
        }
        if (!rs->field(0).toBool()) {
            *held = true;
            return false;
        }
        m_pgAddr = addr;
        return true;
    }
    if (sqliteWithoutFile(m_cn)) return true; // nobody else sees it
    const QString path = lockPath(m_cn, m_kind, addr);
    if (m_fd < 0) m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        *why = QStringLiteral("無法開啟鎖定檔 %1（資料庫所在的資料夾須可寫入）：%2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (lockFile(m_fd, path)) {
        m_path = path;
        return true;
    }
    if (errno == EACCES || errno == EAGAIN || errno == EINTR) {
        *held = true;
        return false;
    }
    *why = QStringLiteral("無法鎖定 %1：%2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

bool SiteLock::acquire(int addr, int waitMs, const std::function<void()> &idle, QString *why, bool *held)
{
    const QDeadlineTimer deadline(waitMs);
    for (;;) {
        *held = false;
        if (tryOnce(addr, why, held)) return true;
        if (!*held || deadline.hasExpired()) break;
        if (idle) idle();
        QThread::msleep(50);
    }
    if (m_fd >= 0 && m_path.isEmpty()) {
        ::close(m_fd);
        m_fd = -1;
    }
    return false;
}

Result<bool> SiteLock::heldElsewhere(Connection &cn, Kind kind, int addr)
{
    if (cn.dialect() != Dialect::SQLite) {
        // Looked up among the server's locks, never taken to see: a look
        // that took it, even for an instant, would turn away the watch or
        // collection it is looking for. A lock of two keys is shown with
        // the first as classid, the second as objid.
        const auto rs = cn.query(QStringLiteral("SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 "
                                                "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                                                "AND classid = (%1)::oid AND objid = ?::oid AND pid <> pg_backend_pid())")
                                     .arg(pgLockClass(kind)),
                                 {addr});
        if (!rs) return Failure{rs.error()};
        return rs->field(0).toBool();
    }
    if (sqliteWithoutFile(cn)) return false;
    const QString path = lockPath(cn, kind, addr);
    if (heldInProcess(path)) return true; // this process's own lock does not show to itself
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false; // never taken from here
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool asked = ::fcntl(fd, F_GETLK, &fl) == 0;
    ::close(fd);
    return asked && fl.l_type != F_UNLCK;
}

} // namespace att
