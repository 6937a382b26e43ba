#pragma once
// A realistic installation: a company with departments and teams, staff,
// terminals, a month of punches and the catalogue of the ID and card change.
// Deterministic for a given day, so every database gets the same rows.
#include "db.h"

#include <QDate>
#include <functional>

namespace att {

struct DemoOptions {
    QDate today;
    int staff = 120;
    int days = 30;       // days of punches, ending with today
    QString terminalDir; // where terminal memories go; empty: none written
    std::function<void(int done, int total)> progress;
};

bool populateDemo(Connection &cn, const DemoOptions &opt, Error *err);

// Row counts per schema table, in schemaTables() order.
QList<QPair<QString, qint64>> tableRowCounts(Connection &cn, Error *err);

} // namespace att
