#include "keys/jwt.h"

#include <openssl/err.h>

#include <chrono>
#include <optional>
#include <utility>

#include "codecs/base64.h"
#include "codecs/jwt_parts.h"
#include "keys/keypair.h"
#include "keys/openssl_context.h"
#include "keys/openssl_handles.h"

namespace tav {

namespace {

picojson::object ParseClaims(const std::string& part) {
  const std::string json = Base64UrlDecode(part);
  picojson::value root;
  std::string error;
  bool parsed = false;
  try {
    parsed = ParseJsonObject(json, root, error);
  } catch (const std::overflow_error&) {
    // picojson throws, with no text, for a number beyond the range of a double.
  }
  if (!parsed) throw std::runtime_error("invalid json");
  return std::move(root.get<picojson::object>());
}

void VerifySignature(const DecodedJwt& token, EVP_PKEY* key) {
  const std::string signed_part = token.header_part + "." + token.payload_part;
  ERR_clear_error();
  DigestContext context(EVP_MD_CTX_new());
  RequireAllocated(context);
  if (EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", LibraryContext(), nullptr, key, nullptr) != 1)
    ThrowOpenSslFailure();
  if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(token.signature.data()),
                       token.signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) != 1) {
    ThrowIfOutOfMemory();
    // The failure is reported here; it must not stay behind on the thread's error queue.
    ERR_clear_error();
    throw JwtSignatureError("failed to verify signature");
  }
}

// Seconds since the epoch; integers and reals are both valid dates.
std::optional<double> TimeClaim(const picojson::object& payload, const char* name) {
  auto claim = payload.find(name);
  if (claim == payload.end()) return std::nullopt;
  // Integers first: picojson's get<double>() rewrites an integer value in place.
  if (claim->second.is<int64_t>()) return static_cast<double>(claim->second.get<int64_t>());
  if (claim->second.is<double>()) return claim->second.get<double>();
  throw std::runtime_error("invalid type");
}

}  // namespace

DecodedJwt DecodeJwt(const std::string& text) {
  JwtParts parts;
  if (!SplitJwt(text, &parts)) throw std::invalid_argument("invalid token supplied");
  DecodedJwt token;
  token.header = ParseClaims(parts.header);
  token.payload = ParseClaims(parts.payload);
  token.signature = Base64UrlDecode(parts.signature);
  token.header_part = std::move(parts.header);
  token.payload_part = std::move(parts.payload);
  return token;
}

std::optional<int64_t> ReadExpiryMs(const std::string& text) noexcept {
  // Latest "exp" taken: year 33658 in seconds, far inside int64 milliseconds.
  constexpr double kLatestExpS = 1e12;
  try {
    const size_t first = text.find('.');
    const size_t second = first == std::string::npos ? std::string::npos : text.find('.', first + 1);
    if (second == std::string::npos || text.find('.', second + 1) != std::string::npos) return std::nullopt;
    const std::optional<double> exp = TimeClaim(ParseClaims(text.substr(first + 1, second - first - 1)), "exp");
    if (!exp || !(*exp >= 0 && *exp <= kLatestExpS)) return std::nullopt;
    return static_cast<int64_t>(*exp * 1000);
  } catch (const std::exception&) {
    // Not readable (bad base64url or JSON, a claim of another type, no memory): not kept.
    return std::nullopt;
  }
}

void VerifyRs256(const DecodedJwt& token, EVP_PKEY* key, const std::string& alg_name) {
  auto alg = token.header.find("alg");
  if (alg == token.header.end()) throw std::runtime_error("claim not found");
  if (!alg->second.is<std::string>()) throw std::runtime_error("invalid type");
  if (alg->second.get<std::string>() != alg_name) throw std::runtime_error("wrong algorithm");
  VerifySignature(token, key);
  // No leeway: a token is good from its iat and nbf up to its exp, to the second.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::optional<double> exp = TimeClaim(token.payload, "exp");
  if (exp && now > *exp) throw std::runtime_error("token expired");
  const std::optional<double> iat = TimeClaim(token.payload, "iat");
  if (iat && now < *iat) throw std::runtime_error("token expired");
  const std::optional<double> nbf = TimeClaim(token.payload, "nbf");
  if (nbf && now < *nbf) throw std::runtime_error("token expired");
}

}  // namespace tav
