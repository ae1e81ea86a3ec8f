#pragma once

#include "base/Error.h"

#include <exception>
#include <utility>
#include <variant>

namespace kvel {

// Value first, Error second: the return type of every fallible operation.
template <typename T>
using Result = std::variant<T, Error>;

template <typename T>
bool isError(const Result<T> &result)
{
    return result.index() == 1;
}

template <typename T>
const Error &errorOf(const Result<T> &result)
{
    return std::get<1>(result);
}

// Moves the value out, or throws a copy of the held Error. An empty (valueless)
// variant raises std::bad_variant_access from std::get.
template <typename T>
T unwrap(Result<T> &&result)
{
    if (result.index() == 1)
        throw Error(std::get<1>(result));
    return std::move(std::get<0>(result));
}

// Runs work at a component boundary: an Error thrown inside comes back as it is,
// anything else becomes the boundary's own fallback error.
template <typename F>
auto resultOf(const Error &fallback, F &&work) -> Result<decltype(work())>
{
    try {
        return work();
    } catch (const Error &error) {
        return error;
    } catch (...) {
        return fallback;
    }
}

} // namespace kvel
