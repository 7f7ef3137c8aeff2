#include "storage/postgres/postgres_url.h"

#include <optional>

namespace vantorel::internal {

namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kMask = "***";

// A URL's parts, as views into it.
struct UrlParts {
  std::string_view scheme;     // "postgresql://"
  std::string_view userinfo;   // before '@', without it; empty if none
  bool has_userinfo = false;
  std::string_view hosts;      // after '@' up to the path or query
  std::string_view path;       // "/dbname" or empty
  std::vector<std::string_view> params;  // "key=value" each
};

std::optional<UrlParts> Split(std::string_view url) {
  UrlParts parts;
  for (std::string_view scheme : kSchemes) {
    if (url.substr(0, scheme.size()) == scheme) parts.scheme = scheme;
  }
  if (parts.scheme.empty()) return std::nullopt;
  std::string_view rest = url.substr(parts.scheme.size());
  const size_t query = rest.find('?');
  std::string_view before_query = rest.substr(0, query);
  // The last '@' before the query ends the userinfo, so that all of a
  // password holding '@' or '/' counts as the password.
  const size_t at = before_query.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_userinfo = true;
    parts.userinfo = before_query.substr(0, at);
    before_query = before_query.substr(at + 1);
  }
  const size_t path = before_query.find('/');
  parts.hosts = before_query.substr(0, path);
  if (path != std::string_view::npos) parts.path = before_query.substr(path);
  if (query != std::string_view::npos) {
    std::string_view params = rest.substr(query + 1);
    while (!params.empty()) {
      const size_t amp = params.find('&');
      if (amp != 0) parts.params.push_back(params.substr(0, amp));
      if (amp == std::string_view::npos) break;
      params = params.substr(amp + 1);
    }
  }
  return parts;
}

std::string_view ParamName(std::string_view param) {
  return param.substr(0, param.find('='));
}

std::string_view ParamValue(std::string_view param) {
  const size_t eq = param.find('=');
  return eq == std::string_view::npos ? std::string_view()
                                      : param.substr(eq + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` percent-decoded; nullopt for a malformed escape.
std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// A parameter's name as libpq reads it, which decodes it first: so
// "pass%77ord" is "password". A malformed escape stays as written (libpq
// refuses the URL).
std::string ParamKey(std::string_view param) {
  const std::string_view name = ParamName(param);
  std::optional<std::string> decoded = Decode(name);
  return decoded.has_value() ? std::move(*decoded) : std::string(name);
}

// The password part of a userinfo ("user:password"), or nullopt.
std::optional<std::string_view> UserinfoPassword(std::string_view userinfo) {
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return userinfo.substr(colon + 1);
}

// Reassembles `parts` with the userinfo password and "password" parameters
// masked when `redact`, leaving out the "store" parameter when `drop_store`.
std::string Join(const UrlParts& parts, bool redact, bool drop_store) {
  std::string out(parts.scheme);
  if (parts.has_userinfo) {
    std::string_view userinfo = parts.userinfo;
    const std::optional<std::string_view> password = UserinfoPassword(userinfo);
    if (redact && password.has_value()) {
      out.append(userinfo.substr(0, userinfo.size() - password->size()));
      out.append(kMask);
    } else {
      out.append(userinfo);
    }
    out.push_back('@');
  }
  out.append(parts.hosts).append(parts.path);
  char separator = '?';
  for (std::string_view param : parts.params) {
    const std::string key = ParamKey(param);
    if (drop_store && key == "store") continue;
    out.push_back(separator);
    separator = '&';
    if (redact && key == "password") {
      out.append(ParamName(param)).append("=").append(kMask);
    } else {
      out.append(param);
    }
  }
  return out;
}

void AddSecret(std::string_view text, std::vector<std::string>* secrets) {
  if (text.empty()) return;
  secrets->emplace_back(text);
  std::optional<std::string> decoded = Decode(text);
  if (decoded.has_value() && !decoded->empty() && *decoded != text) {
    secrets->push_back(std::move(*decoded));
  }
}

rocksdb::Status Invalid(const std::string& redacted, const std::string& why) {
  return rocksdb::Status::InvalidArgument("PostgreSQL location " + redacted +
                                          ": " + why);
}

}  // namespace

rocksdb::Status ParsePostgresUrl(std::string_view url, PostgresUrl* out) {
  const std::optional<UrlParts> parts = Split(url);
  if (!parts.has_value()) {
    return rocksdb::Status::InvalidArgument("not a PostgreSQL URL");
  }
  PostgresUrl parsed;
  parsed.redacted = Join(*parts, /*redact=*/true, /*drop_store=*/false);
  std::optional<std::string_view> store;
  for (std::string_view param : parts->params) {
    const std::string key = ParamKey(param);
    if (key == "password") AddSecret(ParamValue(param), &parsed.secrets);
    if (key != "store") continue;
    if (store.has_value()) {
      return Invalid(parsed.redacted, "names more than one store");
    }
    store = ParamValue(param);
  }
  if (parts->has_userinfo) {
    const std::optional<std::string_view> password =
        UserinfoPassword(parts->userinfo);
    if (password.has_value()) AddSecret(*password, &parsed.secrets);
  }
  if (!store.has_value() || store->empty()) {
    return Invalid(parsed.redacted, "no store named (add ?store=NAME)");
  }
  std::optional<std::string> name = Decode(*store);
  if (!name.has_value()) {
    return Invalid(parsed.redacted, "malformed percent escape in the store name");
  }
  if (name->empty()) {
    return Invalid(parsed.redacted, "no store named (add ?store=NAME)");
  }
  if (name->find('\0') != std::string::npos) {
    return Invalid(parsed.redacted, "the store name holds a NUL byte");
  }
  if (name->size() > kMaxStoreNameBytes) {
    return Invalid(parsed.redacted,
                   "the store name is " + std::to_string(name->size()) +
                       " bytes; PostgreSQL names are at most " +
                       std::to_string(kMaxStoreNameBytes) + " bytes");
  }
  parsed.store = std::move(*name);
  parsed.conninfo = Join(*parts, /*redact=*/false, /*drop_store=*/true);
  *out = std::move(parsed);
  return rocksdb::Status::OK();
}

std::string RedactPostgresUrl(std::string_view url) {
  const std::optional<UrlParts> parts = Split(url);
  return parts.has_value() ? Join(*parts, /*redact=*/true, /*drop_store=*/false)
                           : std::string(url);
}

std::string Sanitize(std::string text,
                     const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMask.size())) {
      text.replace(at, secret.size(), kMask);
    }
  }
  return text;
}

}  // namespace vantorel::internal
