// The open database file as the engine holds it: the descriptor and the
// shared mapping of its first `length` bytes. base == nullptr means no
// mapping, fd == -1 no descriptor.
#pragma once

#include <cstdint>

namespace zorvane {

struct MappedFile {
  uint8_t* base = nullptr;
  uint64_t length = 0;
  int fd = -1;
};

}  // namespace zorvane
