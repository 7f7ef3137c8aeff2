/*
 * Keeps the SHA-256 digest of the password, compares guesses by digest, and sets a growing delay
 * for repeated failures.
 */
#include "auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace vantorel::server {

namespace {

std::string Digest(std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), length);
}

}  // namespace

Auth::Auth(const std::string& password)
    : required_(!password.empty()), digest_(Digest(password)) {}

bool Auth::Check(std::string_view guess) const {
  const std::string digest = Digest(guess);
  // With no password set this is false for every guess, the empty one included.
  return required_ && digest.size() == digest_.size() &&
         CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

std::chrono::milliseconds Auth::FailureDelay(int failures) {
  // The clamp bounds the shift: 1 failure gives 100 ms, 6 give 3200, and 7 or more give 6400, cut
  // to 5000.
  const int shift = std::clamp(failures - 1, 0, 6);
  return std::min(std::chrono::milliseconds(100 << shift),
                  std::chrono::milliseconds(5000));
}

}  // namespace vantorel::server
