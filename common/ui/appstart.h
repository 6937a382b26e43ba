#pragma once
#include <QString>

class QApplication;

namespace att::ui {

// Reads the desktop programs' command line (--db URL, --help) and installs
// the message boxes; returns the --db value, empty when not given.
QString startDesktopProgram(QApplication &app, const QString &name, const QString &description);

} // namespace att::ui
