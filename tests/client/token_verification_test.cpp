/*
 * Signs tokens with fixed RSA keys, offers the public halves as a JWK set under /idp/keys and
 * checks how the client verifies the tokens. A token passes through the C function, which obtains
 * the key set, picks a key, checks the signature and the time claims and hands scope entries to a
 * callback. Besides error codes and messages, the tests count the key fetches, because these show
 * whether a kept set was used. The fixture with a kept set turns on the key cache and moves its
 * clock by hand. The last group repeats the main cases against a simulated service.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "client/fake_service.h"
#include "client/jwks.h"
#include "client/sim_service.h"
#include "support/failure_of.h"
#include "support/test_keys.h"

using namespace tav;

namespace {

using tav_test::Error;
using tav_test::FakeServiceTest;
using tav_test::MakeReply;

std::string Base64Url(const std::string& bytes) {
  // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock adds
  // a NUL, hence the extra one. A single byte needs 4 * ((1 + 2) / 3) + 1 = 5; the returned length
  // of 4 cuts off the NUL, and dropping the padding leaves two characters.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A fixed RSA key of the test's own, signing as the identity provider would.
class SigningKey {
 public:
  explicit SigningKey(const std::string& name) {
    const std::string pem = tav_test::FixedPrivatePem(name);
    // The buffer reads from pem without copying it, so pem has to outlive it. It is released
    // before the check for a null key, so the exception does not leak it.
    BIO* text = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    key_ = PEM_read_bio_PrivateKey(text, nullptr, nullptr, nullptr);
    BIO_free(text);
    if (key_ == nullptr) throw std::runtime_error("unreadable fixed key " + name);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }

  // Modulus or exponent in base64url, as a JWK carries it.
  std::string Param(const char* name) const {
    // Starts as null so that OpenSSL allocates the number, which is then ours to free.
    // BN_num_bytes gives the shortest big-endian form without leading zeros: an exponent of 65537
    // takes three bytes and becomes AQAB.
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &number);
    std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(&bytes[0]));
    BN_free(number);
    return Base64Url(bytes);
  }
  // The extra members are pasted in directly after the exponent, so a non-empty string has to
  // begin with a comma.
  std::string Jwk(const std::string& members) const {
    return R"({"kty":"RSA","n":")" + Param(OSSL_PKEY_PARAM_RSA_N) + R"(","e":")" + Param(OSSL_PKEY_PARAM_RSA_E) + "\"" +
           members + "}";
  }

  // header.payload.signature with RSA PKCS #1 v1.5 and SHA-256.
  std::string Sign(const std::string& header, const std::string& payload) const {
    // The signature covers the encoded header and payload with the dot between them. The header is
    // used as given and is not compared with the algorithm, so a test can announce RS384 and still
    // get a SHA-256 signature.
    std::string input = Base64Url(header) + "." + Base64Url(payload);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_);
    // The first call has no buffer and only asks for the largest possible size. The second one
    // writes the signature and sets the length to what was really used, to which the result is
    // cut.
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string signature(length, '\0');
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(context);
    return input + "." + Base64Url(signature.substr(0, length));
  }

 private:
  // Owned by this object and freed in its destructor. A copy would free the same key twice, so the
  // tests share keys by pointer.
  EVP_PKEY* key_;
};

// Claims in the future or the past lie an hour away, so that no run is slow enough to move
// one across the present.
std::string Now(long offset) { return std::to_string(static_cast<long>(std::time(nullptr)) + offset); }

// Holds its own copies of the callback's strings, so that a test can look at them after the
// verification has returned.
struct ScopeCall {
  std::string tid, rn, rp, role;
};

// Records every entry; accepts the entries whose tid is the user data's accepted tid.
struct ScopeRecorder {
  std::string accepted_tid;
  std::vector<ScopeCall> calls;

  // Static, so that it fits a plain C function pointer; the recorder comes back through the user
  // data. The entry is stored before it is judged, so rejected entries count as calls too. The
  // strings must not be null, since std::string is built from them; tests below expect absent
  // members as empty strings.
  static unsigned char Callback(const char* tid, const char* rn, const char* rp, const char* role, void* self) {
    auto* recorder = static_cast<ScopeRecorder*>(self);
    recorder->calls.push_back({tid, rn, rp, role});
    return recorder->accepted_tid == tid ? 1 : 0;
  }
};

class TokenVerification : public FakeServiceTest {
 protected:
  // Reads the keys once for a whole suite instead of once for each test. The pointers are static
  // because this runs without a fixture object. The derived fixture inherits both functions, so
  // its suite creates and deletes a set of its own.
  static void SetUpTestSuite() {
    first_ = new SigningKey("signer");
    second_ = new SigningKey("second");
    foreign_ = new SigningKey("stranger");
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
    delete foreign_;
  }

  // The first key names no kid, the second names none for its algorithm.
  TokenVerification() {
    // This single scripted reply serves every fetch until a test scripts another; the first test
    // alone fetches five times.
    On("/idp/keys", {MakeReply(200, R"({"keys":[)" + first_->Jwk(R"(,"alg":"RS256")") + "," +
                                        second_->Jwk(R"(,"kid":"two")") + "]}")});
  }

  // Passes the length separately, as the C function does not rely on a terminating NUL. Without a
  // recorder the callback is null, and the scope claim is then not examined.
  Error Verify(const std::string& token, ScopeRecorder* scope = nullptr) {
    return Error(tav_client_verify_auth_token(&handle, token.data(), static_cast<unsigned>(token.size()),
                                              scope ? ScopeRecorder::Callback : nullptr, scope));
  }

  static SigningKey* first_;
  static SigningKey* second_;
  static SigningKey* foreign_;
};

SigningKey* TokenVerification::first_ = nullptr;
SigningKey* TokenVerification::second_ = nullptr;
SigningKey* TokenVerification::foreign_ = nullptr;

const char kRs256[] = R"({"alg":"RS256","typ":"JWT"})";
const char kKidTwo[] = R"({"alg":"RS256","kid":"two"})";

// A token without a kid is checked against the first key in the set, so one signed by the second
// key fails on its signature. An unknown kid is a different error, because no key is found to
// check with. Five tokens cost five fetches, as no set is kept here.
TEST_F(TokenVerification, KeyIsChosenByKid) {
  EXPECT_TRUE(Verify(first_->Sign(kRs256, R"({"sub":"a"})")).ok());
  EXPECT_TRUE(Verify(second_->Sign(kKidTwo, R"({"sub":"a"})")).ok());
  EXPECT_EQ(Verify(second_->Sign(kRs256, "{}")).code(), TAV_ERROR_TOKEN_SIGNATURE);
  EXPECT_EQ(Verify(first_->Sign(kKidTwo, "{}")).code(), TAV_ERROR_TOKEN_SIGNATURE);

  tav_test::LogCapture log;
  Error unknown = Verify(first_->Sign(R"({"alg":"RS256","kid":"zz"})", "{}"));
  EXPECT_EQ(unknown.code(), TAV_ERROR_TOKEN_VERIFICATION);
  EXPECT_EQ(unknown.message(), "Token's verification failed");
  EXPECT_EQ(log.Count("Key for token with kid zz not found in keys"), 1u);

  for (const TavRequest& request : Sent("/idp/keys")) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers, (std::vector<std::string>{"Authorization: Bearer agent-token"}));
  }
  EXPECT_EQ(Sent("/idp/keys").size(), 5u);
}

// The second key names no algorithm and then counts as RS256. The token's header has to say the
// same: RS384 and a missing alg both fail, and so does a kid that is a number.
TEST_F(TokenVerification, KeyWithoutAlgorithmIsRs256Only) {
  Error other = Verify(second_->Sign(R"({"alg":"RS384","kid":"two"})", "{}"));
  EXPECT_EQ(other.code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(other.message(), "wrong algorithm");
  EXPECT_EQ(Verify(second_->Sign(R"({"kid":"two"})", "{}")).code(), TAV_ERROR_INTERNAL);
  Error kid_type = Verify(second_->Sign(R"({"alg":"RS256","kid":2})", "{}"));
  EXPECT_EQ(kid_type.code(), TAV_ERROR_INTERNAL);
}

TEST_F(TokenVerification, ForeignSignatureLogsOneErrorWithoutTheToken) {
  std::string token = foreign_->Sign(kRs256, R"({"sub":"a"})");
  tav_test::LogCapture log;
  const TavErrorException e = tav_test::FailureOf(
      [&] { client().VerifyAuthToken(token.data(), static_cast<unsigned>(token.size()), nullptr, nullptr); });
  EXPECT_EQ(e.code, TAV_ERROR_TOKEN_SIGNATURE);
  EXPECT_EQ(e.description, "Token signature is invalid");
  EXPECT_EQ(log.Count("level=err"), 1u);
  EXPECT_EQ(Verify(token).code(), TAV_ERROR_TOKEN_SIGNATURE);
  // The part after the last dot is the signature. Finding it in a log line would mean that a
  // complete token had been written to the log.
  std::string signature = token.substr(token.rfind('.') + 1);
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(signature), std::string::npos) << line;
}

TEST_F(TokenVerification, TimeClaims) {
  // Each claim is optional, so an empty payload passes. An exp just one second in the past already
  // fails, which shows that no leeway is granted. A nbf or iat in the future gives the same "token
  // expired" message as a passed exp.
  struct {
    std::string payload;
    int code;
    std::string message;
  } cases[] = {
      {"{}", TAV_OK, ""},
      {R"({"exp":)" + Now(3600) + R"(,"iat":)" + Now(-3600) + R"(,"nbf":)" + Now(-3600) + "}", TAV_OK, ""},
      {R"({"exp":)" + Now(-1) + "}", TAV_ERROR_INTERNAL, "token expired"},
      {R"({"nbf":)" + Now(3600) + "}", TAV_ERROR_INTERNAL, "token expired"},
      {R"({"iat":)" + Now(3600) + "}", TAV_ERROR_INTERNAL, "token expired"},
  };
  for (const auto& c : cases) {
    Error error = Verify(first_->Sign(kRs256, c.payload));
    EXPECT_EQ(error.code(), c.code) << c.payload;
    if (c.code != TAV_OK) {
      EXPECT_EQ(error.message(), c.message) << c.payload;
    }
  }
}

TEST_F(TokenVerification, ScopeClaim) {
  // The rows go from the claim as a whole to its entries: missing, null, wrong type, empty, then
  // entries that lack a member or have one of the wrong type. None of these may reach the
  // callback. In the rows with two entries both are reported even when the first is accepted, and
  // one accepted entry is enough.
  struct {
    std::string scope;  // the claim's JSON, or "" for none
    std::string accepted_tid;
    int code;
    std::string message;
    size_t calls;
  } cases[] = {
      {"", "t", TAV_ERROR_INVALID_ARGUMENT, "Token doesn't contain scope claim", 0},
      {"null", "t", TAV_ERROR_INTERNAL, "invalid type", 0},
      {R"("t")", "t", TAV_ERROR_INVALID_ARGUMENT, "Token's scope claim is malformed", 0},
      {R"({"tid":"t","role":"r"})", "t", TAV_ERROR_INVALID_ARGUMENT, "Token's scope claim is malformed", 0},
      {"true", "t", TAV_ERROR_INVALID_ARGUMENT, "Token's scope claim is malformed", 0},
      {"[]", "t", TAV_ERROR_INVALID_ARGUMENT, "Token's scope is empty", 0},
      {R"([{"tid":"t"}])", "t", TAV_ERROR_INVALID_ARGUMENT, "Can't parse jwt's scope", 0},
      {R"([{"tid":5,"role":"r"}])", "t", TAV_ERROR_INVALID_ARGUMENT, "Can't parse jwt's scope", 0},
      {R"(["t"])", "t", TAV_ERROR_INTERNAL, "", 0},
      {R"([{"tid":"t","role":"r"}])", "t", TAV_OK, "", 1},
      {R"([{"tid":"t1","role":"r1"},{"tid":"t2","role":"r2"}])", "t1", TAV_OK, "", 2},
      {R"([{"tid":"t1","role":"r1"},{"tid":"t2","role":"r2"}])", "t3", TAV_ERROR_TOKEN_VERIFICATION,
       "Token's scope verification failed", 2},
  };
  for (const auto& c : cases) {
    std::string payload = c.scope.empty() ? "{}" : R"({"scope":)" + c.scope + "}";
    ScopeRecorder recorder{c.accepted_tid, {}};
    Error error = Verify(first_->Sign(kRs256, payload), &recorder);
    EXPECT_EQ(error.code(), c.code) << payload;
    // An empty message means the text is not checked. The row with a bare string as its entry
    // needs this: it expects an error code but leaves the wording open.
    if (!c.message.empty()) {
      EXPECT_EQ(error.message(), c.message) << payload;
    }
    EXPECT_EQ(recorder.calls.size(), c.calls) << payload;
  }
  // Without a callback the scope is not looked at.
  EXPECT_TRUE(Verify(first_->Sign(kRs256, "{}")).ok());
}

TEST_F(TokenVerification, ScopeEntriesReachTheCallbackWhole) {
  ScopeRecorder recorder{"t2", {}};
  // The second entry has a number as rn and no rp, and the callback receives an empty string for
  // both. A tid of the wrong type is treated more strictly: the scope test above expects it to
  // fail the token.
  std::string payload = R"({"scope":[{"tid":"t1","role":"r1","rn":"n","rp":"p"},{"tid":"t2","role":"r2","rn":3}]})";
  EXPECT_TRUE(Verify(first_->Sign(kRs256, payload), &recorder).ok());
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[0].tid, "t1");
  EXPECT_EQ(recorder.calls[0].rn, "n");
  EXPECT_EQ(recorder.calls[0].rp, "p");
  EXPECT_EQ(recorder.calls[0].role, "r1");
  EXPECT_EQ(recorder.calls[1].rn, "");
  EXPECT_EQ(recorder.calls[1].rp, "");
  EXPECT_EQ(recorder.calls[1].role, "r2");
}

TEST_F(TokenVerification, OnlyTheGivenLengthIsTheToken) {
  std::string token = first_->Sign(kRs256, R"({"sub":"a"})");
  std::string longer = token + ".more";
  EXPECT_TAV_OK(
      tav_client_verify_auth_token(&handle, longer.c_str(), static_cast<unsigned>(token.size()), nullptr, nullptr));
  // Not NUL-terminated: the bytes after the length are never read.
  std::unique_ptr<char[]> exact(new char[token.size()]);
  token.copy(exact.get(), token.size());
  EXPECT_TAV_OK(
      tav_client_verify_auth_token(&handle, exact.get(), static_cast<unsigned>(token.size()), nullptr, nullptr));
  // Two characters short, the signature no longer matches, so the call has to fail although the
  // full token lies in the same memory.
  EXPECT_FALSE(Error(tav_client_verify_auth_token(&handle, token.c_str(), static_cast<unsigned>(token.size() - 2),
                                                  nullptr, nullptr))
                   .ok());
}

TEST_F(TokenVerification, KeysAreFetchedBeforeTheTokenIsRead) {
  // Without a kept set the fetch comes first, so even an empty token costs one request.
  for (const char* token : {"a.b", "", "nothing"}) {
    size_t before = Sent("/idp/keys").size();
    Error error = Verify(token);
    EXPECT_EQ(error.code(), TAV_ERROR_INVALID_ARGUMENT) << token;
    EXPECT_EQ(error.message(), "invalid token supplied") << token;
    EXPECT_EQ(Sent("/idp/keys").size(), before + 1) << token;
  }
  // Three parts pass the check of the token's shape, so this one fails later and with another
  // code. In the case after it the fetch is refused, and that error hides the malformed token.
  EXPECT_EQ(Verify("a.b.c").code(), TAV_ERROR_INTERNAL);
  On("/idp/keys", {tav_test::ServiceError(400, "AGENT_CORE")});
  EXPECT_EQ(Verify("a.b").code(), TAV_ERROR_CLIENT_REQUEST);
}

// The kept key set on a clock the test moves.
class KeptKeySet : public TokenVerification {
 protected:
  KeptKeySet() {
    // The client keeps this function and reads now_ms through it, so the time stands still until a
    // test adds to it. The value is atomic because one test verifies from several threads.
    client().KeyCache().SetClock(
        [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); });
    EXPECT_TAV_OK(tav_client_set_key_cache(&handle, 60000));
  }
  std::atomic<long> now_ms{1000000};
};

TEST_F(KeptKeySet, KeysAreFetchedOnceWithinTheAge) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Verify(first_->Sign(kRs256, R"({"sub":"a"})")).ok());
  EXPECT_TRUE(Verify(second_->Sign(kKidTwo, "{}")).ok());
  EXPECT_EQ(Verify(foreign_->Sign(kRs256, "{}")).code(), TAV_ERROR_TOKEN_SIGNATURE);
  // The token is read first now: a malformed one costs no request.
  EXPECT_EQ(Verify("a.b").code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(Sent("/idp/keys").size(), 1u);
  // The set was fetched at 1000000. At 1059999 its age is 59999 and it is still used; one
  // millisecond later it reaches 60000 and is fetched again. A set is therefore valid for less
  // than the configured age, not up to and including it.
  now_ms += 59999;
  EXPECT_TRUE(Verify(first_->Sign(kRs256, "{}")).ok());
  EXPECT_EQ(Sent("/idp/keys").size(), 1u);
  now_ms += 1;
  EXPECT_TRUE(Verify(first_->Sign(kRs256, "{}")).ok());
  ASSERT_EQ(Sent("/idp/keys").size(), 2u);
  EXPECT_EQ(Sent("/idp/keys")[1].headers, (std::vector<std::string>{"Authorization: Bearer agent-token"}));

  // Turned off, every token fetches the keys again.
  EXPECT_TAV_OK(tav_client_set_key_cache(&handle, 0));
  EXPECT_TRUE(Verify(first_->Sign(kRs256, "{}")).ok());
  EXPECT_EQ(Verify("a.b").code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(Sent("/idp/keys").size(), 4u);
}

TEST_F(KeptKeySet, RotatedKeyIsPickedUpByItsKid) {
  EXPECT_TRUE(Verify(first_->Sign(kRs256, "{}")).ok());
  // The service starts signing with a new key and drops the old ones.
  On("/idp/keys", {MakeReply(200, R"({"keys":[)" + foreign_->Jwk(R"(,"kid":"three")") + "]}")});
  // The kept set is one second old here, and an unknown kid may then cause a new fetch. The next
  // fetch is due a full second after this one: 999 ms later the missing kid fails from the kept
  // set, and at 1000 ms the service is asked for the third time.
  now_ms += 1000;
  EXPECT_TRUE(Verify(foreign_->Sign(R"({"alg":"RS256","kid":"three"})", "{}")).ok());
  EXPECT_EQ(Sent("/idp/keys").size(), 2u);

  // Within the second after that fetch an unknown kid fails without asking again.
  tav_test::LogCapture log;
  now_ms += 999;
  Error gone = Verify(second_->Sign(kKidTwo, "{}"));
  EXPECT_EQ(gone.code(), TAV_ERROR_TOKEN_VERIFICATION);
  EXPECT_EQ(log.Count("Key for token with kid two not found in keys"), 1u);
  EXPECT_EQ(Sent("/idp/keys").size(), 2u);
  now_ms += 1;
  EXPECT_EQ(Verify(second_->Sign(kKidTwo, "{}")).code(), TAV_ERROR_TOKEN_VERIFICATION);
  EXPECT_EQ(Sent("/idp/keys").size(), 3u);
}

TEST_F(KeptKeySet, TheGraceVerifiesThroughAnOutageOfTheKeySet) {
  EXPECT_TRUE(Verify(first_->Sign(kRs256, "{}")).ok());
  // A refusal that is not retried, so that no retry loop waits on the real clock.
  On("/idp/keys", {tav_test::ServiceError(400, "AGENT_CORE")});
  // The age has run out exactly. Without a grace the refused fetch fails the token, but the old
  // set is not thrown away. With a grace of 30000 it serves until the age of 90000: at 61000 the
  // token passes with a log line, at 91000 the refusal comes through again.
  now_ms += 60000;
  EXPECT_EQ(Verify(first_->Sign(kRs256, "{}")).code(), TAV_ERROR_CLIENT_REQUEST);
  EXPECT_TAV_OK(tav_client_set_key_cache_grace(&handle, 30000));
  now_ms += 1000;
  tav_test::LogCapture log(1);
  EXPECT_TRUE(Verify(first_->Sign(kRs256, "{}")).ok());
  EXPECT_EQ(log.Count("could not fetch the key set again"), 1u);
  now_ms += 30000;
  EXPECT_EQ(Verify(first_->Sign(kRs256, "{}")).code(), TAV_ERROR_CLIENT_REQUEST);
}

TEST_F(KeptKeySet, ThreadsVerifyWithOneFetch) {
  const std::string one = first_->Sign(kRs256, R"({"sub":"a"})");
  const std::string two = second_->Sign(kKidTwo, R"({"sub":"b"})");
  std::atomic<int> valid{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The sum of thread and round alternates between the two tokens, so both keys are in use at
      // the same time. The results go into an atomic sum that is compared after all threads have
      // been joined. One fetch in total means that threads starting together share it.
      for (int i = 0; i < 20; ++i) valid += Verify((t + i) % 2 == 0 ? one : two).ok() ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(valid.load(), 8 * 20);
  EXPECT_EQ(Sent("/idp/keys").size(), 1u);
}

// A kept set fails a token exactly as a freshly fetched one does.
TEST_F(TokenVerification, KeptSetAnswersAsAFetchedOne) {
  const std::string two = second_->Sign(kKidTwo, "{}");
  const std::string first = first_->Sign(kRs256, "{}");
  const struct {
    std::string keys;
    std::string token;
  } cases[] = {
      {R"({"keys":[5,)" + second_->Jwk(R"(,"kid":"two")") + "]}", two},
      {R"({"keys":[5,)" + second_->Jwk(R"(,"kid":"two")") + "]}", first},
      {R"({"keys":[{"kid":"two","kty":"RSA","n":"!","e":"AQAB"}]})", two},
      {R"({"keys":[{"kid":"two","n":"x"},)" + first_->Jwk("") + "]}", two},
      {R"({"keys":[)" + second_->Jwk(R"(,"kid":"two","alg":"RS384")") + "]}", two},
      {R"({"keys":[]})", two},
      {"nope", two},
  };
  for (const auto& c : cases) {
    On("/idp/keys", {MakeReply(200, c.keys)});
    EXPECT_TAV_OK(tav_client_set_key_cache(&handle, 0));
    std::vector<std::string> fetched_lines;
    int fetched_code = 0;
    std::string fetched_message;
    {
      tav_test::LogCapture fetched_log(0);
      Error fetched = Verify(c.token);
      fetched_code = fetched.code();
      fetched_message = fetched.message();
      fetched_lines = fetched_log.Lines();
    }
    // All rows are meant to fail. If one passed, comparing the two ways would say nothing about
    // how errors are reported.
    EXPECT_NE(fetched_code, TAV_OK) << c.keys;

    EXPECT_TAV_OK(tav_client_set_key_cache(&handle, 60000));
    // Two rounds, so that the comparison covers both the verification that fetches the set and the
    // one that may find it already kept. Code, message and log lines have to agree in each.
    for (int round = 0; round < 2; ++round) {
      tav_test::LogCapture kept_log(0);
      Error kept = Verify(c.token);
      EXPECT_EQ(kept.code(), fetched_code) << c.keys;
      EXPECT_EQ(kept.message(), fetched_message) << c.keys;
      EXPECT_EQ(kept_log.Lines(), fetched_lines) << c.keys;
    }
  }
}

TEST(ParseJwks, SelectsAKeyOrFails) {
  const std::string keys = R"({"keys":[{"kty":"RSA","n":"n1","e":"e1"},{"kid":"b","kty":"RSA","n":"n2","e":"e2",)"
                           R"("alg":"RS512"},{"kid":"c","kty":"RSA","n":"n3","e":"e3","alg":7}]})";
  // An empty kid selects the first key, even though the others do have a kid. A missing alg counts
  // as RS256, and so does one that is not a string, as in key "c".
  Jwk first = ParseJwks(keys, "");
  EXPECT_EQ(first.n, "n1");
  EXPECT_EQ(first.e, "e1");
  EXPECT_EQ(first.alg, "RS256");
  EXPECT_EQ(ParseJwks(keys, "b").n, "n2");
  EXPECT_EQ(ParseJwks(keys, "b").alg, "RS512");
  EXPECT_EQ(ParseJwks(keys, "c").alg, "RS256");

  struct {
    std::string body;
    std::string kid;
    int code;
    std::string log;
  } cases[] = {
      {"x", "", TAV_ERROR_BAD_RESPONSE, "can't parse json 'x': "},
      {R"({"keys":{}})", "", TAV_ERROR_BAD_RESPONSE, "can't parse keys part in json '"},
      {R"({"keys":[]})", "", TAV_ERROR_BAD_RESPONSE, "There are no any key in response: "},
      {R"({"keys":[{"n":"n","e":"e"}]})", "", TAV_ERROR_BAD_RESPONSE, "can't parse keys json '"},
      {R"({"keys":[{"kty":"RSA","n":1,"e":"e"}]})", "", TAV_ERROR_BAD_RESPONSE, "can't parse keys json '"},
      {keys, "B", TAV_ERROR_TOKEN_VERIFICATION, "Key for token with kid B not found in keys"},
  };
  tav_test::LogCapture log;
  // The log is cleared for each row, so that a count of one belongs to that row alone. The last
  // row asks for "B" while the set has "b": a kid is compared with regard to case.
  for (const auto& c : cases) {
    log.Clear();
    EXPECT_EQ(tav_test::FailureOf([&] { ParseJwks(c.body, c.kid); }, c.body).code, c.code) << c.body;
    EXPECT_EQ(log.Count(c.log), 1u) << c.body;
  }
  // Keys looked at for a kid must be objects.
  EXPECT_THROW(ParseJwks(R"({"keys":[5,{"kid":"a","kty":"RSA","n":"n","e":"e"}]})", "a"), std::runtime_error);
}

}  // namespace

namespace {

class TokenVerificationOnTheWire : public tav_test::SimServiceTest {
 protected:
  // The base class has to set up first, because connecting needs the service it provides.
  void SetUp() override {
    SimServiceTest::SetUp();
    ConnectAsUser();
  }
  Error Verify(const std::string& token, ScopeRecorder* scope = nullptr) {
    return Error(tav_client_verify_auth_token(&handle, token.data(), static_cast<unsigned>(token.size()),
                                              scope ? ScopeRecorder::Callback : nullptr, scope));
  }
};

TEST_F(TokenVerificationOnTheWire, TokensSignedByTheService) {
  struct {
    std::string claims;
    std::string key;
    std::string header;
    int code;
    std::string message;
  } cases[] = {
      {R"({"sub":"a"})", "k1", R"({"kid":null})", TAV_OK, ""},
      {R"({"sub":"a"})", "k1", "{}", TAV_OK, ""},
      {R"({"sub":"a"})", "k2", "{}", TAV_OK, ""},
      {R"({"sub":"a"})", "k3", "{}", TAV_ERROR_TOKEN_SIGNATURE, "Token signature is invalid"},
      {R"({"sub":"a"})", "k1", R"({"kid":"zz"})", TAV_ERROR_TOKEN_VERIFICATION, "Token's verification failed"},
      {R"({"sub":"a"})", "k2", R"({"alg":"RS384"})", TAV_ERROR_INTERNAL, "wrong algorithm"},
      {R"({"exp":)" + Now(-1) + "}", "k1", "{}", TAV_ERROR_INTERNAL, "token expired"},
      {R"({"nbf":)" + Now(3600) + "}", "k1", "{}", TAV_ERROR_INTERNAL, "token expired"},
  };
  for (const auto& c : cases) {
    Error error = Verify(sim().SignToken(c.claims, c.key, c.header));
    EXPECT_EQ(error.code(), c.code) << c.key << " " << c.header << " " << c.claims;
    EXPECT_EQ(error.message(), c.message) << c.key << " " << c.header << " " << c.claims;
  }
  std::vector<tav_test::SimRequest> fetched = sim().RequestsTo("/idp/keys");
  // Eight tokens, eight fetches: no key cache is turned on here, and the rejected tokens cost a
  // request like the accepted ones. Each fetch carries the client's current access token.
  EXPECT_EQ(fetched.size(), 8u);
  for (const auto& request : fetched) EXPECT_EQ(request.Header("Authorization"), "Bearer " + client().GetAccessToken());
}

TEST_F(TokenVerificationOnTheWire, TheClientsOwnTokenCarriesTheAgentScope) {
  ScopeRecorder recorder{"t1", {}};
  // Here the token to verify is the client's own access token, as issued by the simulated service.
  // Its scope has one entry without a rn, which arrives as an empty string.
  EXPECT_TRUE(Verify(client().GetAccessToken(), &recorder).ok());
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].tid, "t1");
  EXPECT_EQ(recorder.calls[0].role, "agent");
  EXPECT_EQ(recorder.calls[0].rn, "");
}

TEST_F(TokenVerificationOnTheWire, TwoPartTokenStillFetchesTheKeys) {
  EXPECT_EQ(Verify("a.b").code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(sim().RequestsTo("/idp/keys").size(), 1u);
}

}  // namespace
