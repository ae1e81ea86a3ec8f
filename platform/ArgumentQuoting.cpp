#include "platform/ArgumentQuoting.h"

namespace kvel {

std::wstring quoteWindowsArgument(const std::wstring &argument)
{
    std::wstring quoted(1, L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes only escape when a quote follows them.
        quoted.append(c == L'"' ? backslashes * 2 : backslashes, L'\\');
        backslashes = 0;
        if (c == L'"')
            quoted += L"\\\"";
        else
            quoted += c;
    }
    // The closing quote follows, so held backslashes must be doubled.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

} // namespace kvel
