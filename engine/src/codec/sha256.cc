/*
 * Computes a SHA-256 digest in one pass through an OpenSSL EVP context, which the unique_ptr frees
 * on every return path.
 */
#include "codec/sha256.h"

#include <openssl/evp.h>

#include <memory>

#include "codec/format.h"

namespace vantorel::internal {

rocksdb::Status Sha256(std::string_view text, std::string* digest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char bytes[kDigestBytes];
  unsigned int length = 0;
  // Short-circuiting stops at the first failed step, so a null context is never used and digest is
  // assigned only after a full 32-byte result.
  if (context == nullptr ||
      EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), bytes, &length) != 1 ||
      length != kDigestBytes) {
    return rocksdb::Status::IOError("SHA-256 digest failed");
  }
  digest->assign(reinterpret_cast<const char*>(bytes), length);
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
