#pragma once
// A change to the site in one transaction, written to the audit log with it.
#include "audit.h"

#include <algorithm>

namespace att {

// Runs a change in one transaction and writes it to the audit log: with the
// change when it succeeds, after the rollback when it fails.
template <typename Fn>
bool auditedChange(Connection &cn, const QString &action, const QString &given, bool dryRun, const QStringList &lockTables, Fn change, QString *outcome,
                   Error *err)
{
    Transaction tx(cn);
    // Every attempt is logged, also one that could not even start (the
    // write lock not had within the timeout, a signal, a lost session).
    const auto failed = [&] {
        tx.rollback();
        if (!dryRun) tellUnaudited(audit(cn, action, given, QStringLiteral("failed: ") + (err ? err->text : QString())));
        return false;
    };
    if (!tx.begin(err)) return failed();
    // The tables a change checks stay as it saw them until it is written:
    // runs side by side wait for each other and each sees the one before
    // (where the write transaction holds the whole database, there is
    // nothing to lock). Always in the same order, so two changes never wait
    // for each other at once.
    if (cn.engine().traits.tableLocks) {
        QStringList tables = lockTables;
        std::sort(tables.begin(), tables.end(), [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        for (const QString &t : std::as_const(tables)) {
            const auto real = cn.tableNamed(t);
            if (!real.report(err)) return failed();
            if (*real && !cn.engine().lockTable(cn, **real, QStringLiteral("SHARE ROW EXCLUSIVE"), err)) return failed();
        }
    }
    if (!change(err)) return failed();
    if (dryRun) {
        tx.rollback();
        return true;
    }
    // The change and its entry are one: a change that cannot be logged is not made.
    if (!audit(cn, action, given, QStringLiteral("ok ") + *outcome).report(err)) return failed();
    return tx.commit(err);
}

} // namespace att
