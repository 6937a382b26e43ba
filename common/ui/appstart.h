#pragma once
#include <QString>

class QApplication;
class QWidget;

namespace att::ui {

// Reads the desktop programs' command line (--db URL, --help) and installs
// the message boxes; returns the --db value, empty when not given.
// Qt's own translations for the user's language (traditional Chinese for a
// C or POSIX locale).
void loadQtTranslations(QApplication &app);

// --help and --version, answered before any window (and without a display);
// an argument neither the program nor the toolkit knows is a usage error, and
// no display at all one line on stderr (exit 2); -1 when the program goes on.
int answerWithoutDisplay(int argc, char **argv, const QString &name, const QString &description);
// SIGINT, SIGTERM and SIGHUP end the event loop with 128 + the signal's
// number, so the program closes as from its menu.
void endOnSignals(QApplication &app);
// 128 + the signal that asked the program to end (before its main event
// loop ran, during a start-up box); -1 when none did.
int endedBySignal();
QString startDesktopProgram(QApplication &app, const QString &name, const QString &description);
// The program's name and version, and the suite's organisation name, so that
// settings go to ~/.config/attendance/NAME.conf.
void nameProgram(const QString &name);
// The main window's size, place and maximised state, as the clerk left them.
void restoreWindowState(QWidget *w);
void saveWindowState(const QWidget *w);

} // namespace att::ui
