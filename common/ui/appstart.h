#pragma once
#include <QString>

class QApplication;

namespace att::ui {

// Reads the desktop programs' command line (--db URL, --help) and installs
// the message boxes; returns the --db value, empty when not given.
// --help and --version, answered before any window (and without a display);
// -1 when neither was asked for.
int answerWithoutDisplay(int argc, char **argv, const QString &name, const QString &description);
QString startDesktopProgram(QApplication &app, const QString &name, const QString &description);

} // namespace att::ui
