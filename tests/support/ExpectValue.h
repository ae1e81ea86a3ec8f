#pragma once

#include "base/Result.h"

#include <QtGlobal>

namespace kvel::test {

// The value of a result the test expects to succeed; an error ends the test run
// with its code and message.
template <typename T>
T expectValue(Result<T> &&result)
{
    if (isError(result))
        qFatal("unexpected error %s: %s", qPrintable(errorOf(result).code),
               qPrintable(errorOf(result).message));
    return std::get<0>(std::move(result));
}

} // namespace kvel::test
