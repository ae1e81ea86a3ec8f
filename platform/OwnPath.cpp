#include "platform/OwnPath.h"

#include <unistd.h>

namespace kvel {

std::string ownProgramPath()
{
    // readlink does not say how long the target is: grow until it fits with room to spare.
    for (std::size_t size = 256; size <= 65536; size *= 2) {
        std::string path(size, '\0');
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), size);
        if (length < 0)
            return {};
        if (std::size_t(length) < size) {
            path.resize(std::size_t(length));
            return path;
        }
    }
    return {};
}

} // namespace kvel
