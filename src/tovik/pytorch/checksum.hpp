// CRC-32 of the zip and zlib polynomial (reflected 0xEDB88320), the value that
// zlib.crc32 gives, at the speed of carry-less multiplication where the CPU has
// it (folding 128 bytes per step), else eight bytes per table step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace checksum {

// The CRC-32 of `crc`'s bytes followed by the `n` bytes at `data`; 0 starts.
uint32_t crc32(uint32_t crc, const void* data, size_t n);

// The CRC-32 of A followed by B, from the CRC-32 of each and B's length.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

}  // namespace checksum
