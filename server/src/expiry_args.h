// The expiry arguments of SET, GETEX, SETEX and the EXPIRE family, turned
// into the engine's PutOptions.

#ifndef VANTOREL_SERVER_EXPIRY_ARGS_H_
#define VANTOREL_SERVER_EXPIRY_ARGS_H_

#include <string_view>

#include "reply.h"
#include "vantorel/put_options.h"

namespace vantorel::server {

// Whether `option` is one of EX, PX, EXAT, PXAT, or the store's own
// microsecond forms PXUS (a time to live) and PXATUS (a moment), which
// keep the engine's precision.
bool IsExpiryOption(std::string_view option);

// Sets `*out` from `option` (one of those) and its `value`. False,
// with Redis's error replied, for a value that is not a positive integer
// or overflows: "ERR invalid expire time in '<command>' command".
bool ParseExpiry(std::string_view option, std::string_view value,
                 const char* command, ReplyWriter& reply, PutOptions* out);

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_EXPIRY_ARGS_H_
