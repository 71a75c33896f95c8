// The proxy exports: through a client, and on the configuration files without one.
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "api/client_handle.h"
#include "api/error.h"
#include "config/config_home.h"

using namespace tav;

namespace {

using tav_test::Error;

// Owns a proxy record for the length of a test.
struct Proxy {
  // Starts as null, and the tests expect a failed read to leave its output null, so the destructor
  // may run without a record to free.
  tav_http_proxy_t* record = nullptr;
  // Runs on early exits too. A copied Proxy would free the same record twice, so pass it by
  // reference.
  ~Proxy() { tav_proxy_free(record); }
  // Needs a non-null record with non-null fields, because std::string can't be built from a null
  // pointer. The strings are copies, in the order http, https, no_proxy that the expected lists
  // use.
  std::vector<std::string> Values() const { return {record->http_proxy, record->https_proxy, record->no_proxy}; }
};

// A client that only knows the proxy operations.
class ProxyClient : public Client {
 public:
  // Three different values, so that fields swapped on the way through the export would show. The
  // caller frees the record.
  tav_http_proxy_t* GetProxyConfig() override { return NewProxyRecord("h", "s", "n"); }
  void SetProxyConfig(const tav_http_proxy_t* proxy) override {
    // A null http_proxy is this fake's trigger for a failure. The check must come before the
    // assignment, which needs a real string, and it leaves set_to as it was.
    if (proxy->http_proxy == nullptr) throw TavErrorException(TAV_ERROR_CONNECTION, "");
    set_to = proxy->http_proxy;
  }
  // A copy of the last accepted http_proxy, read by the test after the call returns.
  std::string set_to;

 private:
  [[noreturn]] static void Unused() { throw NotImplementedException("unused"); }
  void ConnectSSO() override { Unused(); }
  void ConnectBasic(const std::string&, const std::string&) override { Unused(); }
  void ConnectToken(const std::string&) override { Unused(); }
  void ConnectOAuth2(const std::string&, const std::string&) override { Unused(); }
  void ConnectKeyPair(const tav_keypair_t*) override { Unused(); }
  void Reconnect() override { Unused(); }
  void GetAuthToken(char*, const char*, unsigned, unsigned*) override { Unused(); }
  void GetGlobalAuthToken(char*, const char*, unsigned, unsigned*) override { Unused(); }
  void GetOAuth2ClientId(char*, unsigned, unsigned*) override { Unused(); }
  void GetOAuth2ClientSecret(char*, unsigned, unsigned*) override { Unused(); }
  void VerifyAuthToken(const char*, unsigned, tav_scope_callback_t, void*) override { Unused(); }
  void Ping() override { Unused(); }
  void NotifyReady(const std::string&, uint16_t) override { Unused(); }
  void GetServerLocation(char*, unsigned, unsigned*) override { Unused(); }
  void GetServerId(char*, unsigned, unsigned*) override { Unused(); }
  void RegisterUserCredentials(const char*, const char*, const char*, const tav_register_info*) override { Unused(); }
  void RegisterToken(const char*, const tav_register_info*) override { Unused(); }
  void RegisterRefreshToken(const char*, const char*, const char*, const char*, const tav_register_info*) override {
    Unused();
  }
  void RefreshRegistration() override { Unused(); }
  Registration GetRegistration(RegistrationParts) override { Unused(); }
  void UnregisterUserCredentials(const char*, const char*, const char*, bool) override { Unused(); }
  void UnregisterToken(const char*, bool) override { Unused(); }
  void Unregister(bool) override { Unused(); }
  AbortEnd HttpRoundtrip(const tav_http_request_t*, tav_http_response_t**, unsigned char) override { Unused(); }
  void AbortAll() override { Unused(); }
  tav_unit_env_t* GetUnitEnv(const char*) override { Unused(); }
  tav_upstream_status_t GetUpstreamStatus() override { Unused(); }
  std::string RefreshToken() override { Unused(); }
  AbortEnd RunAttempts(const std::function<AbortEnd()>&, const RetryPolicy*) override { Unused(); }
};

TEST(ProxyThroughClient, ForwardsToTheClient) {
  tav_client_t handle;
  // The handle takes ownership below. The raw pointer is kept to inspect set_to and stays valid as
  // long as the handle holds the client.
  auto* client = new ProxyClient;
  handle.client.reset(client);

  Proxy proxy;
  EXPECT_TAV_OK(tav_client_get_proxy_config(&handle, &proxy.record));
  EXPECT_EQ(proxy.Values(), (std::vector<std::string>{"h", "s", "n"}));

  // The record's fields are plain char pointers, so the literal needs a cast; the fake just reads
  // it. The other two fields may be null because the fake looks at http_proxy alone.
  tav_http_proxy_t change = {const_cast<char*>("q:2"), nullptr, nullptr};
  EXPECT_TAV_OK(tav_client_set_proxy_config(&handle, &change));
  EXPECT_EQ(client->set_to, "q:2");

  change.http_proxy = nullptr;  // the client's failure comes back as its record
  Error failed(tav_client_set_proxy_config(&handle, &change));
  EXPECT_EQ(failed.code(), TAV_ERROR_CONNECTION);
}

// Two rejections are told apart: a handle that holds no client is an invalid argument, while a
// missing record is a null pointer error. A null handle is not an error in itself, since the
// ProxyFiles tests use it to reach the configuration files.
TEST(ProxyThroughClient, HandleWithoutClientOrNullRecordIsRejected) {
  tav_client_t empty;
  tav_http_proxy_t* out = nullptr;
  tav_http_proxy_t change = {};
  Error get_empty(tav_client_get_proxy_config(&empty, &out));
  Error set_empty(tav_client_set_proxy_config(&empty, &change));
  Error get_null(tav_client_get_proxy_config(nullptr, nullptr));
  Error set_null(tav_client_set_proxy_config(nullptr, nullptr));
  EXPECT_EQ(get_empty.code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(set_empty.code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(get_null.code(), TAV_ERROR_NULL_POINTER);
  EXPECT_EQ(set_null.code(), TAV_ERROR_NULL_POINTER);
  // The rejected read must not have touched its output.
  EXPECT_EQ(out, nullptr);
  tav_proxy_free(nullptr);
}

class ProxyFiles : public tav_test::ConfigHome {
 protected:
  // A null handle selects the configuration files. A failed read is reported without stopping the
  // test, so the null check avoids reading a missing record; the empty vector then differs from
  // the three empty strings of a successful read without values.
  std::vector<std::string> ReadBack() {
    Proxy proxy;
    EXPECT_TAV_OK(tav_client_get_proxy_config(nullptr, &proxy.record));
    return proxy.record != nullptr ? proxy.Values() : std::vector<std::string>{};
  }
  // Null arguments reach the export as null fields, so callers can test null and empty values
  // separately.
  void Set(const char* http, const char* https, const char* no_proxy) {
    tav_http_proxy_t proxy = {const_cast<char*>(http), const_cast<char*>(https), const_cast<char*>(no_proxy)};
    EXPECT_TAV_OK(tav_client_set_proxy_config(nullptr, &proxy));
  }
  // Looks at the stored sequence itself, because reading through the export joins it with commas
  // and loses a leading empty host.
  YAML::Node NoProxyWritten() const { return YAML::LoadFile(Path("var/velnor/http-proxy.yaml"))["no-proxy"]; }
};

// The fallback works key by key and depends on presence, not on content. With only http-proxy: p1
// in the proxy file, the result is p1 from there, then p3 and e1,e2 from the service environment.
TEST_F(ProxyFiles, ReadsTheProxyFileWithTheServiceEnvironmentAsFallback) {
  // Here no-proxy is one comma-separated string, whereas the proxy file holds a list.
  const char kEnvironment[] = "env:\n  http-proxy: p2\n  https-proxy: p3\n  no-proxy: e1,e2\n";
  struct Case {
    const char* proxy_file;
    const char* service_config;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, {"", "", ""}},
      {"http-proxy: p1\n", kEnvironment, {"p1", "p3", "e1,e2"}},
      {"http-proxy: p1\n", nullptr, {"p1", "", ""}},
      {"no-proxy: [a, b]\n", kEnvironment, {"p2", "p3", "a,b"}},
      {"no-proxy: ['', b]\n", nullptr, {"", "", "b"}},  // a leading empty host leaves no trace
      {"no-proxy: [a, '', c]\n", nullptr, {"", "", "a,,c"}},
      {"https-proxy: ''\nno-proxy: []\n", kEnvironment, {"p2", "", ""}},  // empty values are present
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy_file ? c.proxy_file : "no proxy file");
    // The cases share one directory, so both files go first; otherwise a case with a null entry
    // would read what the previous case wrote.
    remove(Path("var/velnor/http-proxy.yaml").c_str());
    remove(Path("etc/velnor.yaml").c_str());
    if (c.proxy_file) Write("var/velnor/http-proxy.yaml", c.proxy_file);
    if (c.service_config) Write("etc/velnor.yaml", c.service_config);
    EXPECT_EQ(ReadBack(), c.expected);
  }
}

// Covers a scalar where the list belongs, a list where a scalar belongs, and text that does not
// parse. All three are internal errors on a read, although a write over an unparsable file reports
// an invalid argument.
TEST_F(ProxyFiles, ReadOfAValueOfTheWrongKindOrABrokenFileFails) {
  for (const char* content : {"no-proxy: a,b\n", "http-proxy: [p]\n", "http-proxy: [\n"}) {
    SCOPED_TRACE(content);
    Write("var/velnor/http-proxy.yaml", content);
    tav_http_proxy_t* out = nullptr;
    Error error(tav_client_get_proxy_config(nullptr, &out));
    EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
    EXPECT_EQ(out, nullptr);
  }
}

// Commas split the text, and spaces stay part of a host. An empty piece is kept at the start or in
// the middle but dropped at the end, so "a,,b," becomes a, an empty host and b. Null and "" both
// store an empty list.
TEST_F(ProxyFiles, WriteSplitsTheNoProxyList) {
  struct Case {
    const char* no_proxy;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"a,,b,", {"a", "", "b"}}, {",a", {"", "a"}}, {" a , b", {" a ", " b"}}, {"", {}}, {nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy ? c.no_proxy : "NULL");
    Set("h", "s", c.no_proxy);
    YAML::Node written = NoProxyWritten();
    // Stops here if the key is missing or null, because the conversion below would throw. An empty
    // list must still be written as a sequence.
    ASSERT_TRUE(written.IsSequence());
    EXPECT_EQ(written.as<std::vector<std::string>>(), c.written);
  }
}

TEST_F(ProxyFiles, WrittenValuesReadBackEvenWhenEmpty) {
  Write("etc/velnor.yaml", "env:\n  http-proxy: p2\n  https-proxy: p3\n  no-proxy: e1\n");
  // The leading empty host is stored, then lost in joining, so ",a,b" comes back as "a,b".
  Set("h:1", "s:2", ",a,b");
  EXPECT_EQ(ReadBack(), (std::vector<std::string>{"h:1", "s:2", "a,b"}));
  // Null and empty values are both written as present. Were they left out, p2, p3 and e1 from the
  // service environment would show up in the read.
  Set(nullptr, "", nullptr);
  EXPECT_EQ(ReadBack(), (std::vector<std::string>{"", "", ""}));
}

TEST_F(ProxyFiles, WriteFailuresKeepTheirCodes) {
  // All fields null is valid input, so the first failure comes from the file and not from the
  // values.
  tav_http_proxy_t proxy = {};
  Write("var/velnor/http-proxy.yaml", "http-proxy: [\n");
  Error broken(tav_client_set_proxy_config(nullptr, &proxy));
  EXPECT_EQ(broken.code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(broken.message().find("Failed to parse config at '"), std::string::npos);

  Write("var/velnor/http-proxy.yaml", "http-proxy: kept\n");
  // The byte 0xff cannot occur in valid UTF-8.
  proxy.no_proxy = const_cast<char*>("a,b\xff");
  Error not_text(tav_client_set_proxy_config(nullptr, &proxy));
  EXPECT_EQ(not_text.code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(not_text.message(), "value is not valid UTF-8");
  // The bad value must be caught before the file is replaced; otherwise the null http_proxy would
  // have overwritten "kept".
  EXPECT_EQ(Read("var/velnor/http-proxy.yaml"), "http-proxy: kept\n");
  // Takes the bad text out again, so that the last failure can come from the file system alone.
  proxy.no_proxy = nullptr;

  std::filesystem::remove_all(Path("var"));
  // With a regular file named var, the directory var/velnor cannot exist, and the write has
  // nowhere to go.
  Write("var", "a regular file where the directory belongs");
  Error unwritable(tav_client_set_proxy_config(nullptr, &proxy));
  EXPECT_EQ(unwritable.code(), TAV_ERROR_INTERNAL);
}

}  // namespace
