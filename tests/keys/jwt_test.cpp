#include "keys/jwt.h"
#include "codecs/base64.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>

#include "keys/keypair.h"
#include "keys/shell_command.h"
#include "support/failure_of.h"
#include "support/tav_test.h"
#include "support/test_keys.h"

using namespace tav;

namespace {

using tav_test::RunCommand;

// Made at test time, so that the time claims are relative to now. Every token is signed
// by "signer" unless its name says otherwise; the odd headers are built by hand because
// the encoder would not write them.
const char kTokenScript[] = R"(
import base64, json, sys, time
import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

def member(number):
    return b64url(number.to_bytes((number.bit_length() + 7) // 8, "big"))

def fixed_key(path):
    with open(path, "rb") as f:
        text = f.read()
    return serialization.load_pem_private_key(text[:text.find(b"-----BEGIN RSA PUBLIC KEY-----")], None)

signer = fixed_key(sys.argv[1])
stranger = fixed_key(sys.argv[2])

def by_hand(header, payload, padded=False):
    def part(claims):
        text = base64.urlsafe_b64encode(json.dumps(claims, separators=(",", ":")).encode()).decode()
        return text if padded else text.rstrip("=")
    signed = part(header) + "." + part(payload)
    return signed + "." + b64url(signer.sign(signed.encode(), padding.PKCS1v15(), hashes.SHA256()))

now = int(time.time())
rs256 = lambda payload, key=signer, algorithm="RS256": jwt.encode(payload, key, algorithm=algorithm)
tokens = {
    "valid": rs256({"sub": "unit", "iat": now - 10, "nbf": now - 10, "exp": now + 600}),
    "no time claims": rs256({"sub": "unit"}),
    "real exp": rs256({"exp": now + 600.5}),
    "padded parts": by_hand({"alg": "RS256", "kid": "k"}, {"sub": "unit"}, padded=True),
    "stranger": rs256({"sub": "unit"}, stranger),
    "RS384": rs256({"sub": "unit"}, algorithm="RS384"),
    "no alg": by_hand({"typ": "JWT"}, {"sub": "unit"}),
    "alg number": by_hand({"alg": 256}, {"sub": "unit"}),
    "exp a second ago": rs256({"exp": now - 1}),
    "real exp passed": rs256({"exp": now - 1.5}),
    "iat ahead": rs256({"iat": now + 600}),
    "nbf ahead": rs256({"nbf": now + 600}),
    "exp string": by_hand({"alg": "RS256"}, {"exp": "tomorrow"}),
    "iat null": by_hand({"alg": "RS256"}, {"iat": None}),
}
print(json.dumps({"n": member(signer.public_key().public_numbers().n),
                  "e": member(signer.public_key().public_numbers().e), "tokens": tokens}))
)";

// What VerifyRs256 made of a token: "ok", or the kind of failure and its text.
std::string Outcome(const std::string& text, EVP_PKEY* key, const std::string& alg_name = "RS256") {
  try {
    VerifyRs256(DecodeJwt(text), key, alg_name);
    return "ok";
  } catch (const JwtSignatureError&) {
    return "signature";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// What DecodeJwt made of a text.
std::string DecodeOutcome(const std::string& text) {
  try {
    DecodeJwt(text);
    return "ok";
  } catch (const std::invalid_argument& e) {
    return std::string("invalid argument: ") + e.what();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

class Rs256Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static tav_test::TempDir temp;
    signer_pem_ = tav_test::FixedKeyFile("signer");
    tav_test::WriteFile(temp.File("tokens.py"), kTokenScript);
    auto made = RunCommand(std::string(TAV_PYTHON) + " " + temp.File("tokens.py") + " " + signer_pem_ + " " +
                           tav_test::FixedKeyFile("stranger"));
    ASSERT_EQ(made.status, 0) << made.output;
    picojson::value root;
    std::string error;
    ASSERT_TRUE(ParseJsonObject(made.output, root, error)) << error << made.output;
    n_ = *StringMember(root, "n");
    e_ = *StringMember(root, "e");
    const picojson::object* tokens = ObjectMember(root, "tokens");
    ASSERT_NE(tokens, nullptr);
    for (const auto& [name, token] : *tokens) tokens_[name] = token.get<std::string>();
  }

  EvpKey key_ = PublicKeyFromJwk(n_, e_);
  static std::string n_, e_, signer_pem_;
  static std::map<std::string, std::string> tokens_;
};

std::string Rs256Test::n_, Rs256Test::e_, Rs256Test::signer_pem_;
std::map<std::string, std::string> Rs256Test::tokens_;

TEST_F(Rs256Test, TokensOfTheEncoderPassOrFailWithTheirTexts) {
  const struct {
    const char* token;
    const char* outcome;
  } cases[] = {
      {"valid", "ok"},
      {"no time claims", "ok"},
      {"real exp", "ok"},
      // The signature covers the parts as written, padding included.
      {"padded parts", "ok"},
      {"stranger", "signature"},
      {"RS384", "wrong algorithm"},
      {"no alg", "claim not found"},
      {"alg number", "invalid type"},
      {"exp a second ago", "token expired"},
      {"real exp passed", "token expired"},
      {"iat ahead", "token expired"},
      {"nbf ahead", "token expired"},
      {"exp string", "invalid type"},
      {"iat null", "invalid type"},
  };
  ASSERT_EQ(tokens_.size(), std::size(cases));
  for (const auto& c : cases) EXPECT_EQ(Outcome(tokens_.at(c.token), key_.get()), c.outcome) << c.token;
}

TEST_F(Rs256Test, TheAlgorithmNameIsTheKeysAndTheCheckStaysRs256) {
  EXPECT_EQ(Outcome(tokens_.at("valid"), key_.get(), "RS384"), "wrong algorithm");
  // Named as the key names it, the token's RS384 signature still fails the SHA-256 check.
  EXPECT_EQ(Outcome(tokens_.at("RS384"), key_.get(), "RS384"), "signature");
}

TEST_F(Rs256Test, ASignatureHasOneWritingOnly) {
  // A 256-byte signature leaves four unused bits in its last character; setting one of
  // them gives another text for the same bytes, which must not pass as the token.
  std::string token = tokens_.at("valid");
  ASSERT_EQ(token.size() - token.rfind('.') - 1, 342u);
  ASSERT_NE(std::string("AQgw").find(token.back()), std::string::npos) << token.back();
  ++token.back();  // B, R, h or x: the lowest unused bit set
  EXPECT_EQ(Outcome(token, key_.get()), "Invalid input: trailing bits are not zero");
}

TEST_F(Rs256Test, DegenerateKeysVerifyNothing) {
  for (const char* n : {"", "AA", "AQAB"}) {
    EXPECT_EQ(Outcome(tokens_.at("valid"), PublicKeyFromJwk(n, e_).get()), "signature") << n;
  }
}

TEST_F(Rs256Test, TokenSignedWithTheOpensslCommandVerifies) {
  // {"alg":"RS256"} . {"sub":"openssl"}
  const std::string signed_part = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJvcGVuc3NsIn0";
  tav_test::TempDir temp;
  tav_test::WriteFile(temp.File("input"), signed_part);
  auto signature = RunCommand("openssl dgst -sha256 -sign " + signer_pem_ + " " + temp.File("input") +
                              " | openssl base64 -A | tr '+/' '-_' | tr -d '='");
  ASSERT_EQ(signature.status, 0) << signature.output;
  EXPECT_EQ(Outcome(signed_part + "." + signature.output, key_.get()), "ok");
  // {"sub":"opensst"}
  EXPECT_EQ(Outcome("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJvcGVuc3N0In0." + signature.output, key_.get()), "signature");
}

TEST(JwtDecodeTest, TextsThatAreNoTokenFailWithTheDecodersText) {
  const struct {
    const char* text;
    const char* outcome;
  } cases[] = {
      {"e30.e30.", "ok"},
      {"e30=.e30.", "ok"},
      {"e30.e30", "invalid argument: invalid token supplied"},
      {"e30.e30.e30.", "invalid argument: invalid token supplied"},
      {"", "invalid argument: invalid token supplied"},
      {"e30!.e30.", "Invalid input: not within alphabet"},
      {"e30.e30.ab+/", "Invalid input: not within alphabet"},
      {"e30.e30.a", "Invalid input: incorrect size"},
      {"e30.e30.QR", "Invalid input: trailing bits are not zero"},
      {"e.e30.", "Invalid input: incorrect size"},
      {"bm90IGpzb24.e30.", "invalid json"},         // not json
      {"e30.WzFd.", "invalid json"},                // [1]
      {"e30.eyJleHAiOjFlOTk5fQ.", "invalid json"},  // {"exp":1e999}
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeOutcome(c.text), c.outcome) << c.text;
}

TEST(JwtDecodeTest, PartsAreKeptAsWrittenAndTheClaimsParsed) {
  // {"alg":"RS256","kid":"k"} . {"n":1} . "sig"
  DecodedJwt token = DecodeJwt("eyJhbGciOiJSUzI1NiIsImtpZCI6ImsifQ==.eyJuIjoxfQ.c2ln");
  EXPECT_EQ(token.header_part, "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsifQ==");
  EXPECT_EQ(token.payload_part, "eyJuIjoxfQ");
  EXPECT_EQ(token.signature, "sig");
  EXPECT_EQ(token.header.at("kid").get<std::string>(), "k");
  EXPECT_EQ(token.payload.at("n").get<int64_t>(), 1);
}

TEST(JwtExpiryTest, ReadsExpWithoutTheSignatureAndNothingElse) {
  const struct {
    const char* text;
    std::optional<int64_t> expiry_ms;
  } cases[] = {
      {"e30.eyJleHAiOjE3MDAwMDAwMDB9.", 1700000000000},         // {"exp":1700000000}
      {"e30.eyJleHAiOjE3MDAwMDAwMDAuMjV9.bm8", 1700000000250},  // {"exp":1700000000.25}
      {"e30.eyJleHAiOjB9.", 0},                                 // {"exp":0}
      {"e30.eyJleHAiOiIxNzAwMDAwMDAwIn0.", std::nullopt},       // {"exp":"1700000000"}
      {"e30.eyJleHAiOi0xfQ.", std::nullopt},                    // {"exp":-1}
      {"e30.eyJleHAiOjFlMTN9.", std::nullopt},                  // {"exp":1e13}
      {"e30.eyJleHAiOjFlOTk5fQ.", std::nullopt},                // {"exp":1e999}
      {"e30.eyJzdWIiOiJhIn0.", std::nullopt},                   // {"sub":"a"}
      {"e30.WzFd.", std::nullopt},                              // [1]
      {"e30.eyJleHAiOjE3MDAwMDAwMDB9", std::nullopt},           // two parts
      {"opaque-token", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadExpiryMs(c.text), c.expiry_ms) << c.text;
}

TEST(Base64Test, EncodesWithTheStandardAlphabetAndPadding) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {std::string("\0", 1), "AA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.bytes), c.text) << c.text;
}

TEST(Base64Test, DecodesBase64UrlWithOrWithoutPadding) {
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zg==", "f"},
      {"Zm8", "fo"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmFy", "foobar"},
      {"-_8", "\xfb\xff"},
      {"-_8=", "\xfb\xff"},
      {"AA", std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64UrlDecode(c.text), c.bytes) << c.text;

  // Every length of input, through the encoder and back.
  std::string bytes;
  for (int length = 0; length < 40; ++length) {
    std::string url = Base64Encode(bytes);
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(Base64UrlDecode(url), bytes) << url;
    EXPECT_EQ(Base64UrlDecode(url.substr(0, url.find('='))), bytes) << url;
    bytes += static_cast<char>(length * 37 + 11);
  }
}

TEST(Base64Test, RejectsTextThatNoCanonicalEncoderWrites) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"Z", "Invalid input: incorrect size"},
      {"Zm9vY", "Invalid input: incorrect size"},
      {"Zg=", "Invalid input: incorrect size"},
      {"Zg===", "Invalid input: incorrect size"},
      {"Zm8==", "Invalid input: incorrect size"},
      {"Z===", "Invalid input: incorrect size"},
      {"====", "Invalid input: incorrect size"},
      {"Zm+v", "Invalid input: not within alphabet"},
      {"Zm/v", "Invalid input: not within alphabet"},
      {"Z=g=", "Invalid input: not within alphabet"},
      {"Zm 9", "Invalid input: not within alphabet"},
      {"Zm9\n", "Invalid input: not within alphabet"},
      {"\xc3\xa9Zg", "Invalid input: not within alphabet"},
      // Bits left over after the last byte must be zero: "QR" is "QQ" written another way.
      {"QR", "Invalid input: trailing bits are not zero"},
      {"QR==", "Invalid input: trailing bits are not zero"},
      {"Zm9", "Invalid input: trailing bits are not zero"},
      {"Zm9vYh", "Invalid input: trailing bits are not zero"},
      {"-_9", "Invalid input: trailing bits are not zero"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tav_test::FailureText<std::runtime_error>([&] { Base64UrlDecode(c.text); }, c.text), c.message) << c.text;
  }
}

}  // namespace
