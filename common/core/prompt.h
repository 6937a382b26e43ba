#pragma once
// Every message box and file choice goes through this interface. The desktop
// programs install a QMessageBox implementation; tests install a scripted one
// that records each box and answers from a queue.
#include <QString>

namespace att {

enum class Icon { None, Information, Question, Warning, Critical };
enum class Buttons { Ok, OkCancel, YesNo };
enum class Answer { Ok, Cancel, Yes, No };

class Prompt {
public:
    virtual ~Prompt() = default;
    virtual Answer show(Icon icon, const QString &title, const QString &text, Buttons buttons) = 0;
    // An existing file to open; empty when the operator cancels.
    virtual QString chooseOpenFile(const QString &title, const QString &filter, const QString &startPath) = 0;

    void info(const QString &title, const QString &text, Icon icon = Icon::Information)
    {
        show(icon, title, text, Buttons::Ok);
    }
};

Prompt &prompt();
void setPrompt(Prompt *p); // not owned

// A report as the tree, the staff list and the windows show it: an information
// box titled "出錯提示" with "number,description".
struct Notice {
    QString title;
    QString text;
};
inline QString errorReportTitle() { return QStringLiteral("出錯提示"); }

} // namespace att
