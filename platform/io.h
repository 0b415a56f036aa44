// Small I/O helpers shared by the service's modules.
#pragma once

#include <cstddef>

namespace plat {

// Writes all LEN bytes, retrying short writes and interruptions; false on an error.
bool write_all(int fd, const void* data, size_t len);

}  // namespace plat
