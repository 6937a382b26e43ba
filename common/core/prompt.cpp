/*
 * Holds the one prompt shared by the whole program, a declining fallback until setPrompt()
 * installs another, and shows errors through it after clerkReport() has worded them.
 */
#include "prompt.h"

namespace att {
namespace {

// Without a window system nothing can be asked: answer as a cautious operator.
class NullPrompt : public Prompt {
public:
    Answer show(Icon, const QString &, const QString &, Buttons b) override
    {
        return b == Buttons::YesNo ? Answer::No : b == Buttons::OkCancel || b == Buttons::OkCancelSafe ? Answer::Cancel : Answer::Ok;
    }
    // An empty path counts as the operator cancelling.
    QString chooseOpenFile(const QString &, const QString &, const QString &) override { return {}; }
};

NullPrompt g_null;
Prompt *g_prompt = &g_null;

} // namespace

Prompt &prompt()
{
    return *g_prompt;
}
void setPrompt(Prompt *p)
{
    // Null brings the fallback back, so prompt() can dereference unchecked; an installed object
    // must outlive its stay here.
    g_prompt = p ? p : &g_null;
}

void showError(Icon icon, const QString &title, const Error &e)
{
    const ClerkReport r = clerkReport(e);
    prompt().showDetailed(icon, title, r.text, r.details, Buttons::Ok);
}

void showErrorText(Icon icon, const QString &title, const Error &e)
{
    const ClerkReport r = clerkReport(e);
    prompt().showDetailed(icon, title, r.description, r.details, Buttons::Ok);
}

} // namespace att
