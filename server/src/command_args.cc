/*
 * Parses command arguments and turns engine statuses into error replies. Words compare without
 * regard to ASCII case, numbers must fill the whole argument, and StatusKind supplies the first
 * word that ReplyStatus puts before the status text.
 */
#include "command_args.h"

#include <charconv>

#include "vantorel/failure.h"

namespace vantorel::server {

bool IsWord(std::string_view arg, std::string_view word) {
  if (arg.size() != word.size()) return false;
  for (size_t i = 0; i < arg.size(); ++i) {
    char c = arg[i];
    // Both sides are folded by hand, so the locale has no say and non-letters must match exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char w = word[i];
    if (w >= 'A' && w <= 'Z') w = static_cast<char>(w - 'A' + 'a');
    if (c != w) return false;
  }
  return true;
}

bool ParseInt64(std::string_view text, int64_t* out) {
  // Twenty characters hold the longest value, -9223372036854775808; longer text fails even if it
  // is only leading zeros.
  if (text.empty() || text.size() > 20 || text[0] == '+') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars stops at the first non-digit, so for "12x" end falls short and the result is false,
  // though *out already holds 12.
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseUint64(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 20 || text[0] == '+' || text[0] == '-') {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

void ReplyNotInteger(ReplyWriter& reply) {
  reply.Error("ERR value is not an integer or out of range");
}

void ReplySyntaxError(ReplyWriter& reply) { reply.Error("ERR syntax error"); }

const char* StatusKind(const rocksdb::Status& status) {
  // KindOf goes first: a read-only or in-use failure gets its own word whatever its status code
  // is.
  switch (KindOf(status)) {
    case FailureKind::kReadOnly:
      return "READONLY";
    case FailureKind::kStoreInUse:
      return "INUSE";
    case FailureKind::kOther:
      break;
  }
  switch (status.code()) {
    case rocksdb::Status::kNotFound:
      return "NOTFOUND";
    case rocksdb::Status::kCorruption:
      return "CORRUPTION";
    case rocksdb::Status::kInvalidArgument:
      return "INVALID";
    case rocksdb::Status::kIOError:
      return "IOERR";
    case rocksdb::Status::kTimedOut:
      return "TIMEDOUT";
    case rocksdb::Status::kBusy:
    case rocksdb::Status::kTryAgain:
      return "BUSY";
    default:
      return "STOREERR";
  }
}

void ReplyStatus(ReplyWriter& reply, const rocksdb::Status& status) {
  reply.Error(std::string(StatusKind(status)) + " " + status.ToString());
}

}  // namespace vantorel::server
