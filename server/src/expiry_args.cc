/*
 * Recognizes the expiry options and converts their value to microseconds, as a time to live or as
 * a moment, leaving `*out` untouched on failure.
 */
#include "expiry_args.h"

#include <cstdint>
#include <limits>
#include <string>

#include "command_args.h"

namespace vantorel::server {

bool IsExpiryOption(std::string_view option) {
  return IsWord(option, "ex") || IsWord(option, "px") ||
         IsWord(option, "exat") || IsWord(option, "pxat") ||
         IsWord(option, "pxus") || IsWord(option, "pxatus");
}

bool ParseExpiry(std::string_view option, std::string_view value,
                 const char* command, ReplyWriter& reply, PutOptions* out) {
  int64_t amount = 0;
  if (!ParseInt64(value, &amount)) {
    ReplyNotInteger(reply);
    return false;
  }
  const bool micros = IsWord(option, "pxus") || IsWord(option, "pxatus");
  const bool seconds = IsWord(option, "ex") || IsWord(option, "exat");
  const int64_t scale = micros ? 1 : seconds ? 1000000 : 1000;
  // Dividing the limit avoids overflow in the products below: EX accepts up to 9223372036854
  // seconds, and one more is refused.
  if (amount <= 0 || amount > std::numeric_limits<int64_t>::max() / scale) {
    reply.Error(std::string("ERR invalid expire time in '") + command +
                "' command");
    return false;
  }
  *out = PutOptions();
  // Durations fill ttl and moments fill expire_at_us: EX 10 gives a ttl of 10000000, EXAT 10 the
  // moment 10000000.
  if (IsWord(option, "ex") || IsWord(option, "px") || IsWord(option, "pxus")) {
    out->ttl = std::chrono::microseconds(amount * scale);
  } else {
    out->expire_at_us = static_cast<uint64_t>(amount * scale);
  }
  return true;
}

}  // namespace vantorel::server
