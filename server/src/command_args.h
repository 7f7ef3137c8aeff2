// Helpers of the command handlers: argument parsing and the replies Redis
// gives for bad arguments and engine failures.

#ifndef VANTOREL_SERVER_COMMAND_ARGS_H_
#define VANTOREL_SERVER_COMMAND_ARGS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "reply.h"
#include "rocksdb/status.h"

namespace vantorel::server {

// Case-insensitive equality with an ASCII word.
bool IsWord(std::string_view arg, std::string_view word);

// Redis's integer argument: an optional '-' and decimal digits, in range.
bool ParseInt64(std::string_view text, int64_t* out);
bool ParseUint64(std::string_view text, uint64_t* out);

// The error replies Redis gives.
void ReplyNotInteger(ReplyWriter& reply);
void ReplySyntaxError(ReplyWriter& reply);

// "-<KIND> <status text>" for an engine failure (server/PROTOCOL.md).
void ReplyStatus(ReplyWriter& reply, const rocksdb::Status& status);

// The first word of the error reply of `status`.
const char* StatusKind(const rocksdb::Status& status);

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_COMMAND_ARGS_H_
