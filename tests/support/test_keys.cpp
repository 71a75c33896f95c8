/*
 * Supplies RSA keys to tests from fixed PEM files and renders keys as PEM text. Each pair file
 * holds the private block followed by the public one, and FixedPrivatePem and FixedPublicPem cut
 * it at the same marker, so the two parts joined give the whole file.
 */
#include "support/test_keys.h"

#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "keys/keypair_record.h"

using namespace tav;

namespace tav_test {

namespace {

const char kPublicBegin[] = "-----BEGIN RSA PUBLIC KEY-----";

std::string FileText(const std::string& name) {
  std::ifstream in(FixedKeyFile(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Inserting the buffer does not change the state of in, so this check reports a file that could
  // not be opened.
  if (!in) throw std::runtime_error("no fixed key " + name);
  return text.str();
}

size_t PublicStart(const std::string& text, const std::string& name) {
  const size_t start = text.find(kPublicBegin);
  // A marker at 0 means that no private part precedes it. If it is found at 1700, bytes 0 to 1699
  // are the private text and the rest is the public text.
  if (start == std::string::npos || start == 0) throw std::runtime_error("fixed key " + name + " is no pair");
  return start;
}

}  // namespace

std::string FixedKeyFile(const std::string& name) {
  return std::string(TAV_SOURCE_DIR) + "/tests/support/keys/" + name + ".pem";
}

std::string FixedPrivatePem(const std::string& name) {
  const std::string text = FileText(name);
  return text.substr(0, PublicStart(text, name));
}

std::string FixedPublicPem(const std::string& name) {
  const std::string text = FileText(name);
  return text.substr(PublicStart(text, name));
}

KeyPairPtr FixedKeyPair(const std::string& name) {
  const std::string private_pem = FixedPrivatePem(name);
  const std::string public_pem = FixedPublicPem(name);
  return LoadKeyPair(private_pem.data(), private_pem.size(), public_pem.data(), public_pem.size());
}

std::string PrivatePem(const tav_keypair_t* keypair) { return std::string(BufferText(keypair->private_pem.get())); }

std::string PublicPem(const tav_keypair_t* keypair) { return std::string(BufferText(keypair->public_pem.get())); }

std::string PublicKeyPemFromJwk(const std::string& n, const std::string& e) {
  EvpKey key = PublicKeyFromJwk(n, e);
  Bio pem(BIO_new(BIO_s_mem()));
  // Writes a "BEGIN PUBLIC KEY" block, so the text differs from the "BEGIN RSA PUBLIC KEY" form in
  // the fixed files even for the same key.
  if (!pem || PEM_write_bio_PUBKEY(pem.get(), key.get()) != 1) throw std::runtime_error("PEM_write_bio_PUBKEY");
  return std::string(BufferText(pem.get()));
}

}  // namespace tav_test
