/*
 * Checks an object's keys against an allowed list by scanning the list once for each key. An empty
 * object always passes.
 */
#include "core/JsonKeys.h"

#include <algorithm>

namespace kvel {

bool hasOnlyKeys(const QJsonObject &object, std::initializer_list<QStringView> allowed)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        if (std::none_of(allowed.begin(), allowed.end(),
                         [&key](QStringView name) { return key == name; }))
            return false;
    }
    return true;
}

} // namespace kvel
