// Auth: the server's password, kept as its digest, and the comparison that
// takes the same time whatever the guess.

#ifndef VANTOREL_SERVER_AUTH_H_
#define VANTOREL_SERVER_AUTH_H_

#include <chrono>
#include <string>
#include <string_view>

namespace vantorel::server {

class Auth {
 public:
  // An empty password means none is needed.
  explicit Auth(const std::string& password);

  bool required() const { return required_; }
  // Compares digests with CRYPTO_memcmp, so neither the password's length
  // nor its bytes show in the time taken.
  bool Check(std::string_view guess) const;
  // How long the reply to the `failures`-th wrong password of a
  // connection is held back: doubling from 100 ms, at most 5 s.
  static std::chrono::milliseconds FailureDelay(int failures);

 private:
  bool required_;
  std::string digest_;
};

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_AUTH_H_
