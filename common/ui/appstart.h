#pragma once
#include <QString>

class QApplication;

namespace att::ui {

// Reads the desktop programs' command line (--db URL, --help) and installs
// the message boxes; returns the --db value, empty when not given.
// Qt's own translations for the user's language (traditional Chinese for a
// C or POSIX locale).
void loadQtTranslations(QApplication &app);

// --help and --version, answered before any window (and without a display);
// -1 when neither was asked for.
int answerWithoutDisplay(int argc, char **argv, const QString &name, const QString &description);
QString startDesktopProgram(QApplication &app, const QString &name, const QString &description);

} // namespace att::ui
