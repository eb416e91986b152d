// The reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final inversion): the checksum that seals the file header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvane {

uint32_t crc32(const void* data, size_t length);

}  // namespace zorvane
