// Session: the state of one client connection that commands read and change.

#ifndef VANTOREL_SERVER_SESSION_H_
#define VANTOREL_SERVER_SESSION_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client_registry.h"

namespace vantorel::server {

using Args = std::vector<std::string>;

struct Session {
  std::shared_ptr<ClientInfo> info;
  int protocol = 2;
  bool authenticated = false;
  int failed_auths = 0;
  // Set by a command: hold its reply back this long (a wrong password).
  std::chrono::milliseconds reply_delay{0};
  // Set by a command: close the connection once its reply is sent (QUIT),
  // or at once without a reply (SHUTDOWN).
  bool close_after_reply = false;
  bool close_now = false;
  // MULTI: the commands queued, and whether one was refused.
  bool in_multi = false;
  bool multi_refused = false;
  std::vector<Args> queued;
};

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_SESSION_H_
