// The CRC32c checksum of an SCTP packet, as its common header carries it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon::rtc {

// The checksum of the packet (with its checksum field zeroed), in the form to
// store in the header's crc32c field. Uses the processor's CRC32 instruction
// where there is one.
uint32_t sctpChecksum(const void* packet, size_t length);

}  // namespace quillon::rtc
