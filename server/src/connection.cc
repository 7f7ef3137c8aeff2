/*
 * Runs one client from handshake to close as a chain of asynchronous steps. OnRead parses bytes
 * into requests_, Process runs them and collects replies in pending_, Flush hands those to the
 * transport, and OnWrite calls Process again for what is left. A new read starts only when
 * requests_ is empty, so a client that sends faster than it is served waits. Each handler captures
 * a shared_ptr that keeps the connection alive while an operation is outstanding; ConnectionSet
 * holds only weak ones. Drain and Abort post to the connection's executor, so its own fields need
 * no lock.
 */
#include "connection.h"

#include <cstdio>

#include "command_table.h"

namespace vantorel::server {

namespace {

// Above this many unsent reply bytes the connection stops running requests
// until the client reads, so that one that never reads holds little.
constexpr size_t kHighWater = 1u << 20;

ParserLimits LimitsOf(const ServerLimits& limits) {
  ParserLimits parser;
  parser.max_bulk_bytes = limits.max_bulk_bytes;
  parser.max_array_len = limits.max_array_len;
  parser.max_inline_bytes = limits.max_inline_bytes;
  parser.max_request_bytes = limits.max_request_bytes;
  return parser;
}

std::chrono::steady_clock::duration Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

}  // namespace

void LogClient(const ClientInfo& info, const char* what) {
  std::fprintf(stderr, "vantorel-server: client id=%llu addr=%s: %s\n",
               static_cast<unsigned long long>(info.id), info.addr.c_str(), what);
}

// Replies start in protocol 2 and are appended to pending_, which reply_ points at. The timers
// take the executor from transport_ because the parameter has been moved from; transport_ is
// declared before them and so is initialized first.
Connection::Connection(ServerState& server, ConnectionSet& set,
                       std::unique_ptr<Transport> transport,
                       std::shared_ptr<ClientInfo> info)
    : server_(server),
      set_(set),
      transport_(std::move(transport)),
      parser_(LimitsOf(server.config.limits)),
      reply_(&pending_, 2),
      deadline_timer_(transport_->executor()),
      hold_timer_(transport_->executor()) {
  session_.info = std::move(info);
  session_.authenticated = !server.auth.required();
}

void Connection::Start() {
  auto self = shared_from_this();
  asio::post(transport_->executor(), [this, self] {
    UpdateDeadline();
    transport_->Handshake([this, self](const asio::error_code& ec) {
      handshaking_ = false;
      if (ec) return Fail("handshake failed");
      Read();
    });
  });
}

void Connection::Drain() {
  auto self = shared_from_this();
  asio::post(transport_->executor(), [this, self] {
    if (closed_) return;
    input_done_ = true;
    requests_.clear();
    next_request_ = 0;
    // With no write under way and no replies held, nothing is owed to the client. Otherwise the
    // close comes from Flush, once it finds pending_ empty and input_done_ set.
    if (handshaking_ || (!writing_in_flight_ && !holding_)) return Close();
    Flush();
  });
}

void Connection::Abort() {
  auto self = shared_from_this();
  asio::post(transport_->executor(), [this, self] { Close(); });
}

void Connection::Read() {
  // Process calls this after reads, writes and holds, so a read may already be under way; a second
  // one would share read_buffer_ with it.
  if (reading_ || closed_ || input_done_) return;
  reading_ = true;
  auto self = shared_from_this();
  transport_->ReadSome(asio::buffer(read_buffer_),
                       [this, self](const asio::error_code& ec, size_t n) {
                         OnRead(ec, n);
                       });
}

void Connection::OnRead(const asio::error_code& ec, size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) return Close();
  Parse(n);
  Process();
  UpdateDeadline();
}

void Connection::Parse(size_t n) {
  std::string_view data(read_buffer_.data(), n);
  const bool was_in_request = parser_.in_request();
  while (!data.empty() && !input_done_) {
    size_t consumed = 0;
    const RequestParser::Result result = parser_.Feed(data, &consumed);
    data.remove_prefix(consumed);
    if (result == RequestParser::Result::kRequest) {
      requests_.push_back(std::move(parser_.args()));
    } else if (result == RequestParser::Result::kError) {
      // The requests before the bad bytes still run; then the error, and
      // the connection closes.
      server_.stats.protocol_errors.fetch_add(1, std::memory_order_relaxed);
      LogClient(*session_.info, parser_.error().c_str());
      protocol_error_ = parser_.error();
      input_done_ = true;
    }
  }
  // A request still incomplete keeps the start it had, so sending it byte by byte does not buy
  // time: with a limit of 10 s, one begun at 0 and fed at 9 still expires at 10. The clock
  // restarts only for a request that began in this read, either from nothing or after another was
  // completed.
  if (parser_.in_request() && (!was_in_request || !requests_.empty())) {
    request_started_ = Clock::now();
  }
}


void Connection::Process() {
  CommandContext ctx{server_, session_, reply_};
  while (next_request_ < requests_.size() && !holding_ && !closed_) {
    // The write in flight ends in OnWrite, which calls Process again and resumes at next_request_.
    if (pending_.size() >= kHighWater && writing_in_flight_) break;
    next_request_ += Dispatch(ctx, requests_, next_request_);
    last_request_ = Clock::now();
    session_.info->last_active_ms = SteadyMillis();
    if (session_.close_now) return Close();
    if (pending_.size() + writing_.size() > server_.config.limits.max_output_bytes) {
      LogClient(*session_.info, "output buffer limit reached, closing");
      return Close();
    }
    // The replies stay in pending_ while holding_ is set, since the return below skips Flush and
    // Read; the hold timer calls Process again.
    if (session_.reply_delay.count() > 0) {
      HoldReplies(session_.reply_delay);
      session_.reply_delay = std::chrono::milliseconds(0);
      break;
    }
    if (session_.close_after_reply) {
      input_done_ = true;
      requests_.clear();
      next_request_ = 0;
    }
  }
  if (next_request_ == requests_.size()) {
    requests_.clear();
    next_request_ = 0;
    // The requests before malformed bytes have run; then its error.
    if (!protocol_error_.empty() && !holding_) {
      reply_.Error("ERR " + protocol_error_);
      protocol_error_.clear();
    }
  }
  if (holding_) return;
  Flush();
  if (requests_.empty()) Read();
}

void Connection::HoldReplies(std::chrono::milliseconds delay) {
  holding_ = true;
  auto self = shared_from_this();
  hold_timer_.expires_after(delay);
  hold_timer_.async_wait([this, self](const asio::error_code&) {
    holding_ = false;
    if (closed_) return;
    Process();
    UpdateDeadline();
  });
}

void Connection::Flush() {
  if (writing_in_flight_ || closed_) return;
  if (pending_.empty()) {
    if (input_done_) Close();
    return;
  }
  // The transport uses writing_ until OnWrite, so new replies must gather elsewhere. Swapping the
  // contents leaves reply_ pointing at pending_, which is now free to fill.
  writing_.swap(pending_);
  pending_.clear();
  writing_in_flight_ = true;
  write_started_ = Clock::now();
  auto self = shared_from_this();
  transport_->Write(asio::buffer(writing_),
                    [this, self](const asio::error_code& ec, size_t) { OnWrite(ec); });
}

void Connection::OnWrite(const asio::error_code& ec) {
  writing_in_flight_ = false;
  writing_.clear();
  if (closed_) return;
  if (ec) return Close();
  Process();
  UpdateDeadline();
}

// The one deadline that applies now: a handshake, an incomplete request or
// a reply the client does not take must finish within request_timeout; a
// connection with nothing under way closes after the idle timeout.
void Connection::UpdateDeadline() {
  if (closed_) return;
  const ServerLimits& limits = server_.config.limits;
  Clock::time_point deadline = Clock::time_point::max();
  if (limits.request_timeout_s > 0) {
    const auto timeout = Seconds(limits.request_timeout_s);
    if (handshaking_) deadline = std::min(deadline, Clock::now() + timeout);
    if (parser_.in_request()) deadline = std::min(deadline, request_started_ + timeout);
    if (writing_in_flight_) deadline = std::min(deadline, write_started_ + timeout);
  }
  // The idle limit counts from the last request run, not from the last byte received.
  if (limits.idle_timeout_s > 0 && deadline == Clock::time_point::max()) {
    deadline = last_request_ + Seconds(limits.idle_timeout_s);
  }
  if (deadline == armed_deadline_) return;
  armed_deadline_ = deadline;
  if (deadline == Clock::time_point::max()) {
    deadline_timer_.cancel();
    return;
  }
  auto self = shared_from_this();
  // Setting a new time cancels the previous wait, whose handler then gets an error and returns.
  deadline_timer_.expires_at(deadline);
  deadline_timer_.async_wait([this, self](const asio::error_code& ec) { OnDeadline(ec); });
}

void Connection::OnDeadline(const asio::error_code& ec) {
  if (ec || closed_) return;
  // A wait that had already expired when the timer was moved still arrives without an error;
  // comparing with the current deadline drops it.
  if (Clock::now() < armed_deadline_) return;
  Fail(handshaking_ ? "handshake timed out"
       : parser_.in_request() ? "request timed out"
       : writing_in_flight_ ? "replies not read in time"
                            : "idle timeout");
}

void Connection::Fail(const char* reason) {
  LogClient(*session_.info, reason);
  Close();
}

// Several handlers can lead here, so only the first call acts. closed_ is set before anything is
// cancelled, and handlers that finish later, such as OnRead and OnWrite, return when they see it.
void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  deadline_timer_.cancel();
  hold_timer_.cancel();
  transport_->Close();
  server_.clients.Remove(session_.info->id);
  set_.Remove(session_.info->id);
}

void ConnectionSet::Add(uint64_t id, const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> lock(mu_);
  connections_[id] = connection;
}

void ConnectionSet::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  connections_.erase(id);
}

size_t ConnectionSet::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

// Takes strong references under the lock, so that DrainAll and AbortAll call into the connections
// with mu_ free. An entry whose connection is already destroyed fails to lock and is skipped.
std::vector<std::shared_ptr<Connection>> ConnectionSet::Live() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Connection>> live;
  for (const auto& [id, weak] : connections_) {
    if (auto connection = weak.lock()) live.push_back(std::move(connection));
  }
  return live;
}

void ConnectionSet::DrainAll() {
  for (const auto& connection : Live()) connection->Drain();
}

void ConnectionSet::AbortAll() {
  for (const auto& connection : Live()) connection->Abort();
}

}  // namespace vantorel::server
