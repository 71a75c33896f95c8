// The configuration exports: key syntax, reading, writing and deleting values.
#include <yaml-cpp/yaml.h>

#include <cstring>

#include "config_home.h"

namespace {

using tav_test::ConfigHome;
using tav_test::ConfigRead;
using tav_test::Error;

const char kServiceConfig[] =
    "tls:\n"
    "  insecure-skip-verify: yes\n"
    "a:\n"
    "  b: ab\n"
    "list: [l0, l1, l2]\n"
    "id: root-id\n"
    "nothing:\n";

class ConfigValues : public ConfigHome {
 protected:
  ConfigValues() { Write("etc/velnor.yaml", kServiceConfig); }
  YAML::Node Document(const std::string& relative) const { return YAML::LoadFile(Path(relative)); }
};

TEST_F(ConfigValues, KeysAddressValues) {
  struct Case {
    const char* key;
    int code;
    const char* expected;  // the value, or the message (or part of it) of the error
  };
  const Case cases[] = {
      {"velnor/tls/insecure-skip-verify", 0, "yes"},  // the text, not a converted boolean
      {"velnor/a/b", 0, "ab"},
      {"velnor/a//b", 0, "ab"},
      {"velnor//a/b", 0, "ab"},
      {"velnor/a/b/", 0, "ab"},
      {"velnor/[3]/id", 0, "root-id"},  // an index without a name is ignored
      {"velnor/list[1]", 0, "l1"},
      {"velnor/list]", 0, "l0"},  // no "[": element 0
      {"velnor/list[]", 0, "l0"},
      {"velnor/list[ 2]", 0, "l2"},
      {"velnor/list[+1]", 0, "l1"},
      {"velnor/list[1x]", 0, "l1"},
      {"velnor/list[-1]", TAV_ERROR_INVALID_ARGUMENT, "'list[-1]' parameter is not found"},
      {"velnor/list[3]", TAV_ERROR_INVALID_ARGUMENT, "'list[3]' parameter is not found"},
      {"velnor/a/c", TAV_ERROR_INVALID_ARGUMENT, "'a/c' parameter is not found"},
      {"velnor/x/y", TAV_ERROR_INVALID_ARGUMENT, "'x/y' parameter is not found"},
      {"bogus/x", TAV_ERROR_INVALID_ARGUMENT, "'bogus/x' config name is incorrect"},
      {"Velnor/a/b", TAV_ERROR_INVALID_ARGUMENT, "'Velnor/a/b' config name is incorrect"},
      {"", TAV_ERROR_INVALID_ARGUMENT, "config name is empty"},
      {"velnor/a", TAV_ERROR_INTERNAL, "bad conversion: the key names a map, not a value; its keys: b"},
      {"velnor/nothing", TAV_ERROR_INTERNAL, "bad conversion"},  // a null is present, not missing
      {"velnor/id/x", TAV_ERROR_INTERNAL, "operator[] call on a scalar"},
      {"velnor", TAV_ERROR_INTERNAL, "bad conversion"},  // the whole document is a map
      {"reg", TAV_ERROR_INTERNAL, "bad conversion"},     // a missing file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ConfigRead read = Get(c.key);
    EXPECT_EQ(read.code, c.code) << read.message;
    if (c.code == 0) {
      EXPECT_EQ(read.value, c.expected);
    } else {
      EXPECT_NE(read.message.find(c.expected), std::string::npos) << read.message;
    }
  }
}

TEST_F(ConfigValues, SetCreatesTheFileAndItsParents) {
  EXPECT_TAV_OK(tav_config_set_value("reg/registration/server", "s1"));
  YAML::Node document = Document("var/velnor/reg.yml");
  ASSERT_TRUE(document.IsMap());
  EXPECT_EQ(document.size(), 1u);
  ASSERT_TRUE(document["registration"].IsMap());
  EXPECT_EQ(document["registration"].size(), 1u);
  EXPECT_EQ(document["registration"]["server"].as<std::string>(), "s1");

  EXPECT_TAV_OK(tav_config_set_value("reg/registration/metadata/zmq_gateway/addresses[0]", "tcp://g:1"));
  YAML::Node addresses = Document("var/velnor/reg.yml")["registration"]["metadata"]["zmq_gateway"]["addresses"];
  ASSERT_TRUE(addresses.IsSequence());
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].as<std::string>(), "tcp://g:1");
}

TEST_F(ConfigValues, SetKeepsOtherValuesAndReplacesTheTarget) {
  EXPECT_TAV_OK(tav_config_set_value("velnor/a/b", "new"));
  EXPECT_TAV_OK(tav_config_set_value("velnor/list[1]", "m1"));
  EXPECT_TAV_OK(tav_config_set_value("velnor/id", nullptr));  // NULL stores ""
  EXPECT_EQ(Get("velnor/a/b").value, "new");
  EXPECT_EQ(Get("velnor/list[0]").value, "l0");
  EXPECT_EQ(Get("velnor/list[1]").value, "m1");
  EXPECT_EQ(Get("velnor/tls/insecure-skip-verify").value, "yes");
  ConfigRead id = Get("velnor/id");
  EXPECT_EQ(id.code, 0) << id.message;
  EXPECT_EQ(id.value, "");
}

TEST_F(ConfigValues, BareNameAddressesTheWholeDocument) {
  EXPECT_TAV_OK(tav_config_set_value("velnor", "whole"));
  EXPECT_EQ(Get("velnor").value, "whole");
  EXPECT_EQ(Get("velnor/a/b").code, TAV_ERROR_INTERNAL);  // a subscript of the scalar
  EXPECT_TRUE(Document("etc/velnor.yaml").IsScalar());
}

TEST_F(ConfigValues, DeleteRemovesEntriesAndSequenceElements) {
  Write("etc/velnor.yaml", std::string("# a comment\n") + kServiceConfig);
  EXPECT_TAV_OK(tav_config_delete_value("velnor/env"));  // nothing to remove: the bytes stay
  EXPECT_EQ(Read("etc/velnor.yaml"), std::string("# a comment\n") + kServiceConfig);

  EXPECT_TAV_OK(tav_config_delete_value("velnor/list[1]"));
  EXPECT_EQ(Get("velnor/list[0]").value, "l0");
  EXPECT_EQ(Get("velnor/list[1]").value, "l2");
  EXPECT_EQ(Get("velnor/list[2]").code, TAV_ERROR_INVALID_ARGUMENT);

  EXPECT_TAV_OK(tav_config_delete_value("velnor/a/b"));
  EXPECT_EQ(Get("velnor/a/b").code, TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(Document("etc/velnor.yaml")["a"].IsMap());
}

TEST_F(ConfigValues, DeleteOfMissingParentsAndElementsFails) {
  Write("var/velnor/reg.yml", "list: [only]\n");
  struct Case {
    const char* key;
    const char* message;
  };
  const Case cases[] = {
      {"velnor/x/y", "'x' parameter is not found"},
      {"reg/list[1]", "'list[1]' parameter is not found"},
      {"reg/missing[0]", "'missing[0]' parameter is not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Error error(tav_config_delete_value(c.key));
    EXPECT_EQ(error.code(), TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), c.message);
  }
  EXPECT_EQ(Get("reg/list[0]").value, "only");
}

TEST_F(ConfigValues, DeleteOfTheNameClearsTheFile) {
  EXPECT_TAV_OK(tav_config_delete_value("velnor"));
  YAML::Node document = Document("etc/velnor.yaml");
  EXPECT_EQ(document.size(), 0u);
  EXPECT_EQ(Get("velnor/id").code, TAV_ERROR_INVALID_ARGUMENT);
}

// Empty components are skipped by every export alike: a write or a delete through
// "a//b", "/a/b" or "a/b/" reaches "a/b", and no entry with an empty key appears.
TEST_F(ConfigValues, EmptyComponentsAreSkippedByWritesAndDeletes) {
  std::string spliced = kServiceConfig;
  spliced.replace(spliced.find("b: ab"), 5, "b: new");
  for (const char* key : {"velnor/a//b", "velnor//a/b", "velnor/a/b/", "velnor///a///b///"}) {
    SCOPED_TRACE(key);
    Write("etc/velnor.yaml", kServiceConfig);
    EXPECT_TAV_OK(tav_config_set_value(key, "new"));
    EXPECT_EQ(Get("velnor/a/b").value, "new");
    EXPECT_EQ(Get(key).value, "new");
    EXPECT_EQ(Read("etc/velnor.yaml"), spliced) << "only the value's bytes change";
    EXPECT_TAV_OK(tav_config_delete_value(key));
    EXPECT_EQ(Get("velnor/a/b").code, TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(Document("etc/velnor.yaml")["a"].IsMap());
    EXPECT_FALSE(Document("etc/velnor.yaml")[""].IsDefined());
  }
  // A deeper key through empty components counts only the others.
  std::string deep = "velnor/";
  for (int i = 0; i < 64; ++i) deep += "k//";
  EXPECT_TAV_OK(tav_config_set_value(deep.c_str(), "v"));
}

// Keys too deep to emit and read back, and texts that are not UTF-8, are refused before
// anything is written; the deepest allowed key still works.
TEST_F(ConfigValues, WritesThatCouldNotReadBackAreRefused) {
  auto deep = [](int components) {
    std::string key = "velnor";
    for (int i = 0; i < components; ++i) key += "/k";
    return key;
  };
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    const char* message;  // empty: the write succeeds and reads back
  };
  const Case cases[] = {
      {"64 components", deep(64), "v", ""},
      {"65 components", deep(65), "v", "key has more than 64 path components"},
      {"100000 components", deep(100000), "v", "key has more than 64 path components"},
      {"stray byte in a key", "velnor/a\xff", "v", "key is not valid UTF-8"},
      {"key opening like a UTF-16 mark", "velnor/\376\377ab", "v", "key is not valid UTF-8"},
      {"stray byte in a value", "velnor/a/b", " \xff", "value is not valid UTF-8"},
      {"surrogate in a value", "velnor/a/b", "\xed\xa0\x80", "value is not valid UTF-8"},
      {"valid multi-byte texts", "velnor/\xc3\xa9t\xc3\xa9", "\xf0\x9f\x99\x82 \xe2\x82\xac", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("etc/velnor.yaml", kServiceConfig);
    Error error(tav_config_set_value(c.key.c_str(), c.value.c_str()));
    if (*c.message == '\0') {
      EXPECT_TRUE(error.ok()) << error.message();
      EXPECT_EQ(Get(c.key).value, c.value);
      continue;
    }
    EXPECT_EQ(error.code(), TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(Read("etc/velnor.yaml"), kServiceConfig);
  }
}

// The emitted text is read back before it replaces the file; a failed check leaves the
// old file as it was.
TEST_F(ConfigValues, SaveThatWouldNotReadBackLeavesTheFile) {
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x]\n";  // 8^8 leaves through aliases
  for (int level = 1; level < 8; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    laughs += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + below;
    for (int i = 1; i < 8; ++i) laughs += ", " + below;
    laughs += "]\n";
  }
  struct Case {
    const char* name;
    std::string content;
    const char* failure;  // empty: the save succeeds
  };
  const Case cases[] = {
      // yaml-cpp reads the key's bytes, which are no UTF-8, as they are; libyaml refuses them.
      {"key behind a byte order mark", "\357\273\277\376\377ab: v\n",
       "'c' is read differently by yaml-cpp and libyaml"},
      {"aliases shared many times over", laughs, "too many shared nodes to check"},
      {"a few aliases", "base: &b {x: 1, y: [2, 3]}\none: *b\ntwo: *b\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("etc/velnor.yaml", c.content);
    Error error(tav_config_set_value("velnor/c", "d"));
    if (*c.failure == '\0') {
      EXPECT_TRUE(error.ok()) << error.message();
      EXPECT_EQ(Get("velnor/two/y[1]").value, "3");
      continue;
    }
    EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
    EXPECT_EQ(error.message(), "can't save '" + Path("etc/velnor.yaml") + "': " + c.failure);
    EXPECT_EQ(Read("etc/velnor.yaml"), c.content);
  }
}

TEST_F(ConfigValues, DeleteRemovesEveryEntryOfARepeatedKey) {
  Write("etc/velnor.yaml", "k: 1\nj: 2\nk: 3\nm: {1: a, 2: b, 1: c}\nlist: [l0, l1, l2]\n");
  EXPECT_TAV_OK(tav_config_delete_value("velnor/k"));
  EXPECT_TAV_OK(tav_config_delete_value("velnor/m[1]"));
  EXPECT_TAV_OK(tav_config_delete_value("velnor/list[1]"));  // one element only
  YAML::Node document = Document("etc/velnor.yaml");
  EXPECT_EQ(Get("velnor/k").code, TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(Get("velnor/j").value, "2");
  ASSERT_TRUE(document["m"].IsMap());
  EXPECT_EQ(document["m"].size(), 1u);
  EXPECT_EQ(Get("velnor/m/2").value, "b");
  EXPECT_EQ(document["list"].as<std::vector<std::string>>(), (std::vector<std::string>{"l0", "l2"}));
}

TEST_F(ConfigValues, UnparsableFileFailsEveryExportAndStaysUnchanged) {
  const std::string broken = "a: [b\n";
  Write("etc/velnor.yaml", broken);
  const std::string prefix = "Failed to parse config at '" + Path("etc/velnor.yaml") + "' with error: ";
  ConfigRead read = Get("velnor/a");
  Error set(tav_config_set_value("velnor/a", "x"));
  Error removed(tav_config_delete_value("velnor/a"));
  EXPECT_EQ(read.code, TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(set.code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(removed.code(), TAV_ERROR_INVALID_ARGUMENT);
  for (const std::string& message : {read.message, set.message(), removed.message()}) {
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
  }
  EXPECT_EQ(Read("etc/velnor.yaml"), broken);
}

TEST_F(ConfigValues, NullArgumentsAreRejected) {
  char buffer[8];
  unsigned required = 0;
  Error no_key(tav_config_get_value(nullptr, buffer, sizeof buffer, &required));
  Error no_buffer(tav_config_get_value("velnor/id", nullptr, sizeof buffer, &required));
  Error no_required(tav_config_get_value("velnor/id", buffer, sizeof buffer, nullptr));
  Error no_set_key(tav_config_set_value(nullptr, "x"));
  Error no_delete_key(tav_config_delete_value(nullptr));
  for (const Error* error : {&no_key, &no_buffer, &no_required, &no_set_key, &no_delete_key}) {
    EXPECT_EQ(error->code(), TAV_ERROR_NULL_POINTER);
  }
  EXPECT_EQ(required, 0u);
}

TEST_F(ConfigValues, BufferMustHoldTheTerminator) {
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  unsigned required = 0;
  Error small(tav_config_get_value("velnor/id", buffer, 7, &required));  // "root-id" is 7 long
  EXPECT_EQ(small.code(), TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(required, 8u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_TAV_OK(tav_config_get_value("velnor/id", buffer, 8, &required));
  EXPECT_STREQ(buffer, "root-id");
}

}  // namespace
