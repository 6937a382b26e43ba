#pragma once
#include <QString>

class QApplication;

namespace att::ui {

// Opens the database and shows the main window; returns the exit status.
// A start-up failure shows its description and returns non-zero.
int gatewatchMain(QApplication &app, const QString &dbOverride = {}, bool runEventLoop = true);

} // namespace att::ui
