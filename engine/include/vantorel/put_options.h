// vantorel::PutOptions: the expiry a write gives its key.

#ifndef VANTOREL_PUT_OPTIONS_H_
#define VANTOREL_PUT_OPTIONS_H_

#include <chrono>
#include <cstdint>

namespace vantorel {

// When the key a write stores stops being readable. The default, neither
// set, is never: a write without an expiry also removes the key's previous
// one. At most one of the two may be set; the operations taking them answer
// InvalidArgument otherwise, or for a negative ttl.
//
// The expiry belongs to the key, not to its value's object: keys sharing one
// object may expire at different times, and the object stays while any key
// names it. It is independent of the store-wide default_ttl_seconds, which
// counts from an object's creation; a key is readable only while neither
// has expired it.
struct PutOptions {
  // The key expires this long after the write, at the store's clock.
  std::chrono::microseconds ttl{0};
  // The key expires at this time, microseconds since the Unix epoch (a time
  // already past stores the key expired).
  uint64_t expire_at_us = 0;

  bool has_expiry() const { return ttl.count() != 0 || expire_at_us != 0; }
};

}  // namespace vantorel

#endif  // VANTOREL_PUT_OPTIONS_H_
