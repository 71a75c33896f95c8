#include "keys/keypair.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/call_guard.h"
#include "codecs/base64.h"
#include "keys/shell_command.h"
#include "support/failure_of.h"
#include "support/tav_test.h"
#include "support/test_keys.h"

using namespace tav;

namespace {

using tav_test::Error;
using tav_test::PrivatePem;
using tav_test::PublicKeyPemFromJwk;
using tav_test::PublicPem;
using tav_test::RunCommand;

std::string PrivateText(const tav_keypair_t* keypair) {
  unsigned required = 0;
  char probe[1];
  tav_error_free(tav_keypair_get_private_key(keypair, probe, 0, &required));
  std::string text(required, '\0');
  EXPECT_TAV_OK(tav_keypair_get_private_key(keypair, &text[0], required, &required));
  return text;
}

std::string UrlForm(const std::string& base64) {
  std::string text = base64;
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// "Modulus=<hex>" as the openssl command prints it, in base64url.
std::string ModulusAsJwkMember(const std::string& modulus_line) {
  const size_t start = modulus_line.find('=') + 1;
  const std::string hex = modulus_line.substr(start, modulus_line.find('\n') - start);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return UrlForm(Base64Encode(bytes));
}

// One fixed pair for the whole file; only the first test generates one, which costs far
// more than any check here.
class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pair_ = tav_test::FixedKeyPair("unit").release(); }
  static void TearDownTestSuite() {
    EXPECT_TAV_OK(tav_keypair_free(pair_));
    pair_ = nullptr;
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = temp_.File(name);
    tav_test::WriteFile(path, content);
    return path;
  }

  static tav_keypair_t* pair_;
  tav_test::TempDir temp_;
};

tav_keypair_t* KeyPairTest::pair_ = nullptr;

TEST_F(KeyPairTest, GeneratedTextsArePkcs1BlocksOfA2048BitKeyWithExponent65537) {
  tav_keypair_t* generated = nullptr;
  ASSERT_TAV_OK(tav_generate_rsa_keypair(&generated));
  const std::string private_pem = PrivatePem(generated);
  const std::string public_pem = PublicPem(generated);
  EXPECT_TAV_OK(tav_keypair_free(generated));
  EXPECT_EQ(private_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << private_pem.substr(0, 40);
  EXPECT_EQ(public_pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u) << public_pem.substr(0, 40);
  EXPECT_EQ(public_pem.substr(public_pem.size() - 29), "-----END RSA PUBLIC KEY-----\n");

  const std::string private_file = Write("key.prv", private_pem);
  const std::string public_file = Write("key.pub", public_pem);
  auto text = RunCommand("openssl rsa -in " + private_file + " -noout -text");
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("Private-Key: (2048 bit"), std::string::npos);
  EXPECT_NE(text.output.find("publicExponent: 65537 (0x10001)"), std::string::npos);

  auto private_modulus = RunCommand("openssl rsa -in " + private_file + " -noout -modulus");
  auto public_modulus = RunCommand("openssl rsa -RSAPublicKey_in -in " + public_file + " -noout -modulus");
  ASSERT_EQ(public_modulus.status, 0) << public_modulus.output;
  EXPECT_EQ(private_modulus.output, public_modulus.output);
}

TEST_F(KeyPairTest, SignaturesVerifyWithOpensslAndLeaveTheTextsUnchanged) {
  const std::string private_before = PrivateText(pair_);
  const std::string public_before = PublicPem(pair_);
  const std::string data = Write("data", "unit-a:4711");
  const std::string spki = temp_.File("key.spki");
  auto converted =
      RunCommand("openssl rsa -RSAPublicKey_in -in " + Write("key.pub", public_before) + " -pubout -out " + spki);
  ASSERT_EQ(converted.status, 0) << converted.output;

  for (const char* name : {"first.sig", "second.sig"}) {
    const std::string signature = Write(name, SignSha256(pair_, "unit-a:4711"));
    auto verified = RunCommand("openssl dgst -sha256 -verify " + spki + " -signature " + signature + " " + data);
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos);
  }
  auto other_data = RunCommand("openssl dgst -sha256 -verify " + spki + " -signature " + temp_.File("first.sig") + " " +
                               Write("other", "unit-a:4712"));
  EXPECT_NE(other_data.status, 0) << other_data.output;

  EXPECT_EQ(PrivateText(pair_), private_before);
  EXPECT_EQ(PublicPem(pair_), public_before);
}

TEST_F(KeyPairTest, UnusablePrivateTextsFailToSignWithOpensslsText) {
  const std::string private_file = Write("key.prv", PrivatePem(pair_));
  auto encrypted = RunCommand("openssl pkey -in " + private_file + " -aes256 -passout pass:sesame");
  ASSERT_EQ(encrypted.status, 0) << encrypted.output;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not PEM", "just some bytes"},
      {"public key only", PublicPem(pair_)},
      // Fails instead of asking for the passphrase on the terminal.
      {"encrypted", encrypted.output},
  };
  for (const auto& c : cases) {
    KeyPairPtr keypair = LoadKeyPair(c.text.data(), c.text.size(), "", 0);
    const std::string text = tav_test::FailureText<RsaException>([&] { SignSha256(keypair.get(), "data"); }, c.name);
    EXPECT_EQ(text.rfind("error:", 0), 0u) << c.name << ": " << text;
    // The failure is in the message; nothing of it stays behind for the thread's next caller.
    EXPECT_EQ(ERR_peek_error(), 0ul) << c.name;
  }
}

TEST_F(KeyPairTest, PrivateTextsWithOtherBlocksBeforeTheKeySign) {
  const std::string private_pem = PrivatePem(pair_);
  const std::string private_file = Write("key.prv", private_pem);
  auto certificate = RunCommand("openssl req -x509 -key " + private_file + " -subj /CN=unit-a -days 1");
  auto pkcs8 = RunCommand("openssl pkey -in " + private_file);
  ASSERT_EQ(certificate.status, 0) << certificate.output;
  ASSERT_EQ(pkcs8.status, 0) << pkcs8.output;
  ASSERT_EQ(certificate.output.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << certificate.output;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"certificate, then key", certificate.output + private_pem},
      {"public key, then key", PublicPem(pair_) + private_pem},
      {"certificate, then PKCS#8 key", certificate.output + pkcs8.output},
  };
  // PKCS#1 v1.5 signatures are deterministic: the same key gives the same bytes.
  const std::string expected = SignSha256(pair_, "unit-a:4711");
  for (const auto& c : cases) {
    KeyPairPtr keypair = LoadKeyPair(c.text.data(), c.text.size(), "", 0);
    try {
      EXPECT_EQ(SignSha256(keypair.get(), "unit-a:4711"), expected) << c.name;
    } catch (const RsaException& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
    EXPECT_EQ(ERR_peek_error(), 0ul) << c.name;
  }
}

TEST_F(KeyPairTest, DamagedPrivateKeyFailsToSignWithCode7NamingTheKey) {
  // One character changed in the modulus: the text still parses, and OpenSSL signs with it,
  // but no such signature verifies.
  std::string damaged = PrivatePem(pair_);
  const size_t in_modulus = damaged.find('\n') + 1 + 40;
  damaged[in_modulus] = damaged[in_modulus] == 'A' ? 'B' : 'A';
  KeyPairPtr keypair = LoadKeyPair(damaged.data(), damaged.size(), "", 0);

  tav_test::LogCapture log;
  Error error(RunGuarded([&] { SignSha256(keypair.get(), "unit-a:4711"); }));
  EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(error.message().rfind("private key is damaged: its signatures do not verify with its public key", 0), 0u)
      << error.message();
  // No key material: the text is ours, then OpenSSL's "error:..." text at most.
  EXPECT_EQ(error.message().find(damaged.substr(in_modulus - 8, 16)), std::string::npos);
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(KeyPairTest, PublicKeyFromJwkMembersIsTheKeyOpensslSees) {
  const std::string private_file = Write("key.prv", PrivatePem(pair_));
  auto modulus = RunCommand("openssl rsa -in " + private_file + " -noout -modulus");
  auto written = RunCommand("openssl rsa -in " + private_file + " -pubout -out " + temp_.File("key.spki"));
  ASSERT_EQ(written.status, 0) << written.output;
  const std::string spki = tav_test::ReadFile(temp_.File("key.spki"));
  const std::string n = ModulusAsJwkMember(modulus.output);
  ASSERT_EQ(n.substr(n.size() - 2), "==");  // 256 bytes leave one byte in the last group

  EXPECT_EQ(PublicKeyPemFromJwk(n, "AQAB"), spki);
  EXPECT_EQ(PublicKeyPemFromJwk(n.substr(0, n.size() - 2), "AQAB"), spki);
  EXPECT_NE(PublicKeyFromJwk(n, "AQAB"), nullptr);
}

TEST(JwkPublicKeyTest, MembersThatAreNotBase64UrlFailWithTheDecodersError) {
  const struct {
    const char* n;
    const char* e;
    const char* message;
  } cases[] = {
      {"ab+/", "AQAB", "Invalid input: not within alphabet"},
      {"AQAB", "AQ AB", "Invalid input: incorrect size"},
      {"AQAB", "AQ=B", "Invalid input: not within alphabet"},
      {"A", "AQAB", "Invalid input: incorrect size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tav_test::FailureText<std::runtime_error>([&] { PublicKeyFromJwk(c.n, c.e); }, c.n), c.message)
        << c.n << " " << c.e;
  }
  // What a client operation makes of it.
  tav_test::LogCapture log;
  Error error(RunGuarded([] { PublicKeyPemFromJwk("ab+/", "AQAB"); }));
  EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(error.message(), "Invalid input: not within alphabet");
}

struct TextGetter {
  tav_error_t* (*get)(const tav_keypair_t*, char*, unsigned, unsigned*);
  std::string text;  // what it must give for the pair loaded below
};

class KeyTextGetterTest : public ::testing::TestWithParam<TextGetter> {
 protected:
  tav_error_t* Get(const tav_keypair_t* keypair, char* buffer, unsigned size, unsigned* required) {
    return GetParam().get(keypair, buffer, size, required);
  }
};

TEST_P(KeyTextGetterTest, RequiredSizeIsTheTextLengthAndNoTerminatorIsWritten) {
  KeyPairPtr keypair = LoadKeyPair("private text", 12, "public text!", 12);
  unsigned required = 99;
  char probe[1];
  Error too_small(Get(keypair.get(), probe, 0, &required));
  EXPECT_EQ(too_small.code(), TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(too_small.message(), "Passed buffer is too small");
  EXPECT_EQ(required, 12u);

  char buffer[20];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  Error one_short(Get(keypair.get(), buffer, 11, &required));
  EXPECT_EQ(one_short.code(), TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(buffer, 20), std::string(20, '#'));

  for (unsigned size : {12u, 20u}) {
    std::fill(std::begin(buffer), std::end(buffer), '#');
    EXPECT_TAV_OK(Get(keypair.get(), buffer, size, &required));
    EXPECT_EQ(required, 12u);
    EXPECT_EQ(std::string(buffer, 20), GetParam().text + std::string(8, '#')) << "size " << size;
  }
}

TEST_P(KeyTextGetterTest, LoadedBytesComeBackExactlyAlsoWhenEmpty) {
  const std::string bytes("\xff not PEM \0 at all\n", 19);
  for (const std::string& text : {bytes, std::string()}) {
    tav_keypair_t* keypair = nullptr;
    ASSERT_TAV_OK(tav_load_rsa_keypair(text.data(), static_cast<unsigned>(text.size()), text.data(),
                                       static_cast<unsigned>(text.size()), &keypair));
    unsigned required = 99;
    std::vector<char> copy(text.size() + 1, '#');
    EXPECT_TAV_OK(Get(keypair, copy.data(), static_cast<unsigned>(text.size()), &required));
    EXPECT_EQ(required, text.size());
    EXPECT_EQ(std::string(copy.data(), text.size()), text);
    EXPECT_EQ(copy.back(), '#');
    EXPECT_TAV_OK(tav_keypair_free(keypair));
  }
}

INSTANTIATE_TEST_SUITE_P(BothTexts, KeyTextGetterTest,
                         ::testing::Values(TextGetter{&tav_keypair_get_private_key, "private text"},
                                           TextGetter{&tav_keypair_get_public_key, "public text!"}));

TEST(KeyPairCloneTest, CopiesBothTextsAndOutlivesTheOriginal) {
  KeyPairPtr original = LoadKeyPair("private", 7, "public", 6);
  KeyPairPtr clone = CloneKeyPair(original.get());
  original.reset();
  EXPECT_EQ(PrivatePem(clone.get()), "private");
  EXPECT_EQ(PublicPem(clone.get()), "public");
}

TEST(KeyPairExportsTest, NullArgumentsGiveCode1WithoutALogLine) {
  tav_test::LogCapture log;
  KeyPairPtr keypair = LoadKeyPair("a", 1, "b", 1);
  tav_keypair_t* const untouched = reinterpret_cast<tav_keypair_t*>(0x1);
  tav_keypair_t* out = untouched;
  char buffer[4];
  unsigned required = 7;
  const struct {
    const char* name;
    std::function<tav_error_t*()> call;
  } cases[] = {
      {"generate, out", [] { return tav_generate_rsa_keypair(nullptr); }},
      {"load, private text", [&] { return tav_load_rsa_keypair(nullptr, 0, "b", 1, &out); }},
      {"load, public text", [&] { return tav_load_rsa_keypair("a", 1, nullptr, 0, &out); }},
      {"load, out", [] { return tav_load_rsa_keypair("a", 1, "b", 1, nullptr); }},
      {"free", [] { return tav_keypair_free(nullptr); }},
      {"private, key pair", [&] { return tav_keypair_get_private_key(nullptr, buffer, 4, &required); }},
      {"private, required", [&] { return tav_keypair_get_private_key(keypair.get(), buffer, 4, nullptr); }},
      {"private, buffer", [&] { return tav_keypair_get_private_key(keypair.get(), nullptr, 4, &required); }},
      {"public, key pair", [&] { return tav_keypair_get_public_key(nullptr, buffer, 4, &required); }},
      {"public, required", [&] { return tav_keypair_get_public_key(keypair.get(), buffer, 4, nullptr); }},
      {"public, buffer", [&] { return tav_keypair_get_public_key(keypair.get(), nullptr, 4, &required); }},
  };
  for (const auto& c : cases) {
    Error error(c.call());
    EXPECT_EQ(error.code(), TAV_ERROR_NULL_POINTER) << c.name;
    EXPECT_EQ(error.message(), "A null pointer was passed as an argument") << c.name;
  }
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(required, 7u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(KeyPairTest, OneKeyPairServesSeveralThreadsAtOnce) {
  const std::string expected = SignSha256(pair_, "unit-a:1");
  const std::string public_pem = PublicPem(pair_);
  std::vector<std::string> signatures(4);
  std::vector<std::string> clone_texts(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < signatures.size(); ++i) {
    threads.emplace_back([&, i] {
      signatures[i] = SignSha256(pair_, "unit-a:1");
      clone_texts[i] = PublicPem(CloneKeyPair(pair_).get());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < signatures.size(); ++i) {
    // PKCS#1 v1.5 signatures are deterministic, so every thread must get the same bytes.
    EXPECT_EQ(signatures[i], expected) << i;
    EXPECT_EQ(clone_texts[i], public_pem) << i;
  }
}

}  // namespace
