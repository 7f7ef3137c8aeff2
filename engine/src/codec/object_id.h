#ifndef VANTOREL_SRC_CODEC_OBJECT_ID_H_
#define VANTOREL_SRC_CODEC_OBJECT_ID_H_

#include <string>

namespace vantorel::internal {

// A fresh 16-byte object id from the calling thread's own MT19937-64, seeded
// on the thread's first call from the random device and the thread id, and
// seeded again that way on its first call in a child made by fork(), so that
// a child never repeats its parent's ids. Thread-safe.
std::string RandomObjectId128();

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CODEC_OBJECT_ID_H_
