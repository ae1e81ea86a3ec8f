#pragma once

#include <QObject>
#include <QString>

namespace kvel::test {

// How the running timer of intervalMs among owner's descendants keeps time:
// "precise", "coarse" or "very coarse"; "none" when no such timer runs. A time limit
// must be precise: a coarse timer may end it early (by up to 5 %, and to the whole
// second from 20 s on).
QString runningTimerKind(const QObject &owner, int intervalMs);

} // namespace kvel::test
