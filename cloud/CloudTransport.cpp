#include "cloud/CloudTransport.h"

namespace kvel {

// Out of line so the interface's vtable is emitted once, here.
CloudTransport::~CloudTransport() = default;

} // namespace kvel
