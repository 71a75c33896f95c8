// ConfigFile's typed readers and writers.
#include "config/config_file.h"

#include <sys/stat.h>

#include "config_home.h"

using namespace tav;

namespace {

class ConfigFileValues : public tav_test::ConfigHome {
 protected:
  ConfigFileValues() {
    Write("etc/velnor.yaml",
          "flags: [y, No, TRUE, off, maybe]\n"
          "numbers: ['12', '0x10', '010', '-3', '12abc']\n"
          "text: hello\n"
          "empty:\n"
          "hosts: [a, '', c]\n"
          "map: {k: v}\n");
  }
};

TEST_F(ConfigFileValues, ConversionsFollowTheScalarText) {
  std::unique_ptr<ConfigFile> file = OpenConfig("velnor");
  EXPECT_TRUE(file->GetBoolOr("flags[0]", false));
  EXPECT_FALSE(file->GetBoolOr("flags[1]", true));
  EXPECT_TRUE(file->GetBoolOr("flags[2]", false));
  EXPECT_FALSE(file->GetBoolOr("flags[3]", true));
  EXPECT_THROW(file->GetBoolOr("flags[4]", true), YAML::BadConversion);

  EXPECT_EQ(file->GetIntOr("numbers[0]", 0), 12);
  EXPECT_EQ(file->GetIntOr("numbers[1]", 0), 16);
  EXPECT_EQ(file->GetIntOr("numbers[2]", 0), 8);
  EXPECT_EQ(file->GetIntOr("numbers[3]", 0), -3);
  EXPECT_THROW(file->GetIntOr("numbers[4]", 0), YAML::BadConversion);  // the whole text must be read

  EXPECT_EQ(file->GetStringList("hosts"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_THROW(file->GetStringList("text"), YAML::BadConversion);
  EXPECT_THROW(file->GetStringList("map"), YAML::BadConversion);
  EXPECT_THROW(file->GetStringList("missing"), ConfigParserException);
}

TEST_F(ConfigFileValues, OrReadersFallBackOnlyForMissingKeys) {
  std::unique_ptr<ConfigFile> file = OpenConfig("velnor");
  EXPECT_EQ(file->GetStringOr("missing", "d"), "d");
  EXPECT_TRUE(file->GetBoolOr("missing/deeper", true));
  EXPECT_EQ(file->GetIntOr("flags[9]", 7), 7);
  EXPECT_EQ(file->GetStringOr("text", "d"), "hello");

  // A null is a present value of the wrong kind.
  EXPECT_THROW(file->GetStringOr("empty", "d"), YAML::BadConversion);
  EXPECT_THROW(file->GetBoolOr("empty", true), YAML::BadConversion);
  EXPECT_THROW(file->GetIntOr("empty", 1), YAML::BadConversion);
  EXPECT_THROW(file->GetStringOr("map", "d"), YAML::BadConversion);
  EXPECT_THROW(file->GetStringOr("text/below", "d"), YAML::BadSubscript);
}

TEST_F(ConfigFileValues, WrittenValuesReadBack) {
  {
    std::unique_ptr<ConfigFile> file = OpenConfig("velnor", ConfigAccess::kUpdate);
    file->SetBool("new/flag", true);
    file->SetInt("new/count", -42);
    file->SetStringList("hosts", {"x", ""});
    file->SetStringList("none", {});
    file->SetString("empty", "now text");
    file->Save();
  }
  std::unique_ptr<ConfigFile> file = OpenConfig("velnor");
  EXPECT_EQ(file->GetString("new/flag"), "true");
  EXPECT_EQ(file->GetIntOr("new/count", 0), -42);
  EXPECT_EQ(file->GetStringList("hosts"), (std::vector<std::string>{"x", ""}));
  EXPECT_TRUE(file->GetStringList("none").empty());
  EXPECT_EQ(file->GetString("empty"), "now text");
  EXPECT_EQ(file->GetString("text"), "hello");
}

TEST_F(ConfigFileValues, MissingFileReadsAsEmpty) {
  std::unique_ptr<ConfigFile> file = OpenConfig("info/ignored/part");
  EXPECT_EQ(file->Path(), Path("var/run/velnor/velnor.info"));
  EXPECT_TRUE(file->IsEmpty());
  EXPECT_EQ(file->GetStringOr("a/b", "d"), "d");
  file->SetString("a/b", "v");
  EXPECT_FALSE(file->IsEmpty());
}

// yaml-cpp reads these double- and single-quoted scalars, blank lines inside, as "";
// libyaml, by the YAML 1.2 folding rules, as "\n" and "\n\n". Such a value is not handed
// out, from a kept document or from one parsed at the read, through the index or past it
// (a map keyed by numbers), and the error names the key, never the value.
TEST_F(ConfigFileValues, StringsLibyamlReadsOtherwiseAreRefused) {
  const std::string text =
      "same: '\n  '\n"
      "e: '\n\n  '\n"
      "f: \"\n\n  \"\n"
      "nested: {h: \"\n\n\n  \", plain: ok}\n"
      "numbered:\n  0: \"\n\n  \"\n  1: fine\n";
  struct Row {
    const char* key;
    const char* value;  // nullptr: refused
  };
  const Row rows[] = {{"same", " "},          {"e", nullptr},           {"f", nullptr},         {"nested/h", nullptr},
                      {"nested/plain", "ok"}, {"numbered[0]", nullptr}, {"numbered[1]", "fine"}};
  for (const mode_t mode : {0644, 0600}) {  // kept, and parsed at every read
    SCOPED_TRACE(mode);
    Write("etc/velnor.yaml", text);
    ASSERT_EQ(chmod(Path("etc/velnor.yaml").c_str(), mode), 0);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.key);
      const tav_test::ConfigRead read = Get(std::string("velnor/") + row.key);
      if (row.value != nullptr) {
        EXPECT_EQ(read.value, row.value) << read.message;
        continue;
      }
      EXPECT_EQ(read.code, TAV_ERROR_INTERNAL);
      EXPECT_EQ(read.message, "can't read '" + Path("etc/velnor.yaml") + "': '" + row.key +
                                  "' is read differently by yaml-cpp and libyaml");
      EXPECT_THROW(OpenConfig("velnor")->GetStringOr(row.key, "fallback"), std::runtime_error);
    }
  }
}

TEST(ConfigNames, NameSelectsTheFileAndStripsOff) {
  tav_test::SettingsReset settings;
  ASSERT_TAV_OK(tav_set_home("/h/"));
  EXPECT_EQ(ResolveConfigPath("velnor"), "/h/etc/velnor.yaml");
  EXPECT_EQ(ResolveConfigPath("info/x"), "/h/var/run/velnor/velnor.info");
  EXPECT_EQ(ResolveConfigPath("reg/x/y"), "/h/var/velnor/reg.yml");
  EXPECT_EQ(ResolveConfigPath("http-proxy"), "/h/var/velnor/http-proxy.yaml");
  EXPECT_EQ(ResolveConfigPath("oauth/client"), "/h/var/velnor/oauth.yml");
  EXPECT_THROW(ResolveConfigPath("velnor.yaml/x"), ConfigParserException);
  EXPECT_EQ(StripConfigName("reg/a/b"), "a/b");
  EXPECT_EQ(StripConfigName("reg/"), "");
  EXPECT_EQ(StripConfigName("reg"), "");
}

}  // namespace
