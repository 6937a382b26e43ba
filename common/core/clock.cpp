/*
 * Answers with one process-wide moment while it is valid, else with the system clock; separately
 * gives TZ a default value.
 */
#include "clock.h"

namespace att {
namespace {
QDateTime g_fixed;
}

QDate Clock::today()
{
    return now().date();
}
QDateTime Clock::now()
{
    return g_fixed.isValid() ? g_fixed : QDateTime::currentDateTime();
}
void Clock::setFixed(const QDateTime &t)
{
    g_fixed = t;
}

} // namespace att

#include <cstdlib>

namespace att {

void settleLocalTimeZone()
{
    if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 0);
}

} // namespace att
