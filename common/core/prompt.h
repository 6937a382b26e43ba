#pragma once
// Every message box and file choice goes through this interface. The desktop
// programs install a QMessageBox implementation; tests install a scripted one
// that records each box and answers from a queue.
#include "errors.h"

#include <QString>

namespace att {

enum class Icon { None, Information, Question, Warning, Critical };
// OkCancelSafe: the same buttons with Cancel the default, for a question
// whose Enter must not go on with something risky.
enum class Buttons { Ok, OkCancel, OkCancelSafe, YesNo };
enum class Answer { Ok, Cancel, Yes, No };

class Prompt {
public:
    virtual ~Prompt() = default;
    virtual Answer show(Icon icon, const QString &title, const QString &text, Buttons buttons) = 0;
    // A box with a details part the reader may open (the driver's own words);
    // with no details, the plain box of show().
    virtual Answer showDetailed(Icon icon, const QString &title, const QString &text, const QString &details, Buttons buttons)
    {
        (void)details;
        return show(icon, title, text, buttons);
    }
    // An existing file to open; empty when the operator cancels.
    virtual QString chooseOpenFile(const QString &title, const QString &filter, const QString &startPath) = 0;

    void info(const QString &title, const QString &text, Icon icon = Icon::Information) { show(icon, title, text, Buttons::Ok); }
};

Prompt &prompt();
void setPrompt(Prompt *p); // not owned

// A report as the tree, the staff list and the windows show it: an information
// box titled "出錯提示" with "number,description".
struct Notice {
    QString title;
    QString text;
    QString details; // the driver's own words, shown on request
    Error cause;     // the failure it tells, when one
};
inline QString errorReportTitle()
{
    return QStringLiteral("出錯提示");
}
// Shows an error as a clerk reads it: "number,description" with the
// driver's own words in the details part.
void showError(Icon icon, const QString &title, const Error &e);
// The same with the description alone, where a box never showed the number.
void showErrorText(Icon icon, const QString &title, const Error &e);

} // namespace att
