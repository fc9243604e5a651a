// The text of an SCTP ABORT chunk (RFC 4960 3.3.7, 3.3.10), so that callers
// can tell, for example, a peer's "User Initiated Abort" from a lost link.
#pragma once

#include <string>

#include "rtc/transport.h"

namespace quillon::rtc {

// "Cause name: detail; ..." for every error cause in the chunk, starting at
// the chunk header; "no cause" when it holds none.
std::string describeAbortChunk(Bytes chunk);

}  // namespace quillon::rtc
