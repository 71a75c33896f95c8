// The token check with its key set. Inputs give the header and payload claims, a key set in
// which "$N1", "$E1", "$N2" and "$E2" stand for the parameters of two keys of the target's
// own, and how the token is signed. A token the library accepts must pass a check written
// here: three canonical base64url parts, the algorithm named by the selected key, a valid
// RSA SHA-256 signature by that key, the time claims, and a scope entry the callback took.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/error.h"
#include "api/json.h"
#include "client/tav_client.h"
#include "fuzz_support.h"
#include "test_keys.h"

using namespace tav;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct TestKey {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::string n, e;  // base64url
};

std::string Parameter(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  EVP_PKEY_get_bn_param(key, name, &number);
  std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(&bytes[0]));
  BN_free(number);
  return tav_fuzz::EncodeBase64(bytes, true);
}

TestKey LoadTestKey(const char* pem) {
  TestKey loaded;
  BIO* source = BIO_new_mem_buf(pem, -1);
  loaded.key.reset(PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr));
  BIO_free(source);
  loaded.n = Parameter(loaded.key.get(), OSSL_PKEY_PARAM_RSA_N);
  loaded.e = Parameter(loaded.key.get(), OSSL_PKEY_PARAM_RSA_E);
  return loaded;
}

const std::vector<TestKey>& TestKeys() {
  static const std::vector<TestKey> keys = [] {
    std::vector<TestKey> loaded;
    loaded.push_back(LoadTestKey(tav_fuzz::kFirstKeyPem));
    loaded.push_back(LoadTestKey(tav_fuzz::kSecondKeyPem));
    return loaded;
  }();
  return keys;
}

std::string Sign(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(context);
  signature.resize(length);
  return signature;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool ParseObject(const std::string& text, picojson::value& out) {
  std::string error;
  try {
    picojson::parse(out, text.begin(), text.end(), &error);
  } catch (const std::exception&) {
    return false;
  }
  return error.empty() && out.is<picojson::object>();
}

EVP_PKEY* KeyFromParameters(const std::string& n_bytes, const std::string& e_bytes) {
  BIGNUM* n =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n_bytes.data()), static_cast<int>(n_bytes.size()), nullptr);
  BIGNUM* e =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e_bytes.data()), static_cast<int>(e_bytes.size()), nullptr);
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (params == nullptr || context == nullptr || EVP_PKEY_fromdata_init(context) != 1 ||
      EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(n);
  BN_free(e);
  return key;
}

bool Verifies(EVP_PKEY* key, const std::string& data, const std::string& signature) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool good =
      EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(context);
  return good;
}

struct ScopeCalls {
  bool accept_all = false;
  size_t calls = 0;
  bool accepted = false;
};

unsigned char OnScope(const char* tid, const char* rn, const char* rp, const char* role, void* user_data) {
  FUZZ_CHECK(tid != nullptr && rn != nullptr && rp != nullptr && role != nullptr, "a scope text is NULL");
  auto* calls = static_cast<ScopeCalls*>(user_data);
  ++calls->calls;
  const bool accept = calls->accept_all || std::string(role) == "admin";
  calls->accepted = calls->accepted || accept;
  return accept ? 1 : 0;
}

bool IsNumber(const picojson::value& value) { return value.is<int64_t>() || value.is<double>(); }

double Seconds(const picojson::value& value) {
  return value.is<int64_t>() ? static_cast<double>(value.get<int64_t>()) : value.get<double>();
}

double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The check of an accepted token, written without the library's decoder and verifier.
void CheckAccepted(const std::string& token, const std::string& keys_body, const ScopeCalls* calls, double before,
                   double after) {
  const size_t first = token.find('.');
  FUZZ_CHECK(first != std::string::npos, "accepted a token without parts");
  const size_t second = token.find('.', first + 1);
  FUZZ_CHECK(second != std::string::npos && token.find('.', second + 1) == std::string::npos,
             "accepted a token without exactly three parts");
  std::string header_json, payload_json, signature;
  FUZZ_CHECK(tav_fuzz::DecodeCanonicalBase64Url(token.substr(0, first), header_json) &&
                 tav_fuzz::DecodeCanonicalBase64Url(token.substr(first + 1, second - first - 1), payload_json) &&
                 tav_fuzz::DecodeCanonicalBase64Url(token.substr(second + 1), signature),
             "accepted a token that is not canonical base64url");
  picojson::value header, payload, keys;
  FUZZ_CHECK(ParseObject(header_json, header) && ParseObject(payload_json, payload),
             "accepted a token whose claims are no JSON objects");
  const picojson::value& alg = header.get("alg");
  FUZZ_CHECK(alg.is<std::string>(), "accepted a token without an algorithm");
  const picojson::value& kid = header.get("kid");
  FUZZ_CHECK(!header.contains("kid") || kid.is<std::string>(), "accepted a token whose kid is no string");

  FUZZ_CHECK(ParseObject(keys_body, keys) && keys.get("keys").is<picojson::array>(), "accepted without a key set");
  const picojson::array& set = keys.get("keys").get<picojson::array>();
  FUZZ_CHECK(!set.empty(), "accepted with an empty key set");
  const picojson::value* key = nullptr;
  if (!kid.is<std::string>() || kid.get<std::string>().empty()) {
    key = &set.front();
  } else {
    for (const picojson::value& candidate : set) {
      const picojson::value& candidate_kid = candidate.get("kid");
      if (candidate_kid.is<std::string>() && candidate_kid.get<std::string>() == kid.get<std::string>()) {
        key = &candidate;
        break;
      }
    }
  }
  FUZZ_CHECK(key != nullptr, "accepted with no key of the token's kid");
  const picojson::value& key_alg = key->get("alg");
  const std::string expected_alg = key_alg.is<std::string>() ? key_alg.get<std::string>() : "RS256";
  FUZZ_CHECK(alg.get<std::string>() == expected_alg, "accepted a token of another algorithm than its key's");
  std::string n, e;
  FUZZ_CHECK(key->get("n").is<std::string>() && key->get("e").is<std::string>() && key->get("kty").is<std::string>(),
             "accepted with a key that lacks its members");
  FUZZ_CHECK(tav_fuzz::DecodeCanonicalBase64Url(key->get("n").get<std::string>(), n) &&
                 tav_fuzz::DecodeCanonicalBase64Url(key->get("e").get<std::string>(), e),
             "accepted with key parameters that are not canonical base64url");
  EVP_PKEY* public_key = KeyFromParameters(n, e);
  FUZZ_CHECK(public_key != nullptr, "accepted with a key OpenSSL does not build");
  const bool signed_by_key = Verifies(public_key, token.substr(0, second), signature);
  EVP_PKEY_free(public_key);
  FUZZ_CHECK(signed_by_key, "accepted a token its key did not sign");

  for (const char* name : {"exp", "iat", "nbf"}) {
    if (!payload.contains(name)) continue;
    const picojson::value& claim = payload.get(name);
    FUZZ_CHECK(IsNumber(claim), "accepted a token whose time claim is no number");
    if (std::string(name) == "exp") {
      FUZZ_CHECK(Seconds(claim) >= before, "accepted an expired token");
    } else {
      FUZZ_CHECK(Seconds(claim) <= after, "accepted a token that is not valid yet");
    }
  }

  if (calls == nullptr) return;
  const picojson::value& scope = payload.get("scope");
  FUZZ_CHECK(scope.is<picojson::array>() && !scope.get<picojson::array>().empty(),
             "accepted a token without scope entries");
  for (const picojson::value& entry : scope.get<picojson::array>()) {
    FUZZ_CHECK(
        entry.is<picojson::object>() && entry.get("tid").is<std::string>() && entry.get("role").is<std::string>(),
        "accepted a token with a malformed scope entry");
  }
  FUZZ_CHECK(calls->calls == scope.get<picojson::array>().size(), "the callback did not see every scope entry");
  FUZZ_CHECK(calls->accepted, "accepted a token whose scope the callback refused");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TestKeys();
  tav_fuzz::CaptureLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned flags = data[0];
  const std::vector<std::string> fields = tav_fuzz::SplitFields(data + 1, size - 1, 4);
  std::string keys_body = fields[2];
  ReplaceAll(keys_body, "$N1", TestKeys()[0].n);
  ReplaceAll(keys_body, "$E1", TestKeys()[0].e);
  ReplaceAll(keys_body, "$N2", TestKeys()[1].n);
  ReplaceAll(keys_body, "$E2", TestKeys()[1].e);

  std::string token;
  if (flags & 1) {
    token = fields[0];  // the whole token as it is
  } else {
    const std::string signed_part =
        tav_fuzz::EncodeBase64(fields[0], true) + "." + tav_fuzz::EncodeBase64(fields[1], true);
    const std::string signature =
        flags & 4 ? fields[3] : tav_fuzz::EncodeBase64(Sign(TestKeys()[(flags >> 1) & 1].key.get(), signed_part), true);
    token = signed_part + "." + signature;
  }

  auto connection = std::make_shared<tav_fuzz::ReplyConnection>();
  connection->reply.status = 200;
  connection->reply.body = keys_body;
  TavClient client(connection);
  client.SetAccessToken("fuzz-access-token");
  ScopeCalls calls;
  calls.accept_all = flags & 8;
  ScopeCalls* user = flags & 16 ? nullptr : &calls;
  tav_fuzz::LogLines().clear();
  const double before = Now();
  bool accepted = false;
  std::string message;
  try {
    client.VerifyAuthToken(token.data(), static_cast<unsigned>(token.size()), user ? &OnScope : nullptr, user);
    accepted = true;
  } catch (const std::exception& e) {
    message = e.what();
  }
  const double after = Now();
  // A key set that holds the token text may be quoted with it, and a short text or one that
  // is no token in form may be a piece of the library's own messages.
  const bool token_shaped = token.size() >= 16 && std::count(token.begin(), token.end(), '.') == 2;
  const bool quotable = !token_shaped || keys_body.find(token) != std::string::npos;
  FUZZ_CHECK(quotable || message.find(token) == std::string::npos, "an error text holds the token");
  FUZZ_CHECK(connection->requests == 1, "the key set was not fetched exactly once");
  for (const std::string& line : tav_fuzz::LogLines()) {
    FUZZ_CHECK(quotable || line.find(token) == std::string::npos, "a log line holds the token");
  }
  if (accepted) CheckAccepted(token, keys_body, user, before, after);
  return 0;
}
