// tav config get|set|delete: one value of the service's configuration files, without a
// connection.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>

#include "tav_cli.h"

namespace tav_cli {

const std::pair<const char*, const char*> kConfigFiles[kConfigFileCount] = {
    {"velnor", "etc/velnor.yaml"},
    {"info", "var/run/velnor/velnor.info"},
    {"reg", "var/velnor/reg.yml"},
    {"http-proxy", "var/velnor/http-proxy.yaml"},
    {"oauth", "var/velnor/oauth.yml"}};

std::string HomeFile(const std::string& relative) {
  std::string home = HomePath();
  if (!home.empty() && home.back() == '/') home.pop_back();
  return home + "/" + relative;
}

std::string ConfigFilePath(const std::string& name) {
  for (const auto& entry : kConfigFiles)
    if (name == entry.first) return HomeFile(entry.second);
  return "";
}

namespace {

struct {
  std::string key;
  std::string value;
  bool value_given = false;
  SecretSource value_source{"value"};
} config;

// The file a key addresses, after refusing a key that names no configuration or no value
// (with an empty path, set would replace the whole file by one scalar and delete would
// empty it) and one with an empty path component: the library skips those, but an
// operator who typed "velnor//c" most likely meant something else.
std::string FileOfKey(const std::string& key) {
  size_t slash = key.find('/');
  std::string name = key.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : key.substr(slash + 1);
  const char* relative = nullptr;
  std::string names;
  for (const auto& entry : kConfigFiles) {
    if (name == entry.first) relative = entry.second;
    names += (names.empty() ? "" : ", ") + std::string(entry.first);
  }
  if (relative == nullptr)
    throw UsageError{"'" + name + "' names no configuration; a key starts with one of " + names +
                     ", e.g. velnor/tls/insecure-skip-verify"};
  if (path.find_first_not_of('/') == std::string::npos)
    throw UsageError{"'" + key + "' names a whole file, not a value: give a key like " + name + "/section/name"};
  const size_t gap = key.find("//");
  if (gap != std::string::npos || key.back() == '/') {
    // Named by the parts around it.
    const size_t end = gap != std::string::npos ? gap : key.size() - 1;
    const size_t start = key.rfind('/', end - 1) + 1;
    const std::string before = key.substr(start, end - start);
    const std::string after = gap == std::string::npos ? "" : key.substr(gap + 2, key.find('/', gap + 2) - gap - 2);
    throw UsageError{"'" + key + "' has an empty path component " +
                     (after.empty() ? "after '" + before + "'" : "between '" + before + "' and '" + after + "'")};
  }
  return HomeFile(relative);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// The first key on the way to @p key, below its configuration's name, that holds a value:
// nothing lies below a value, so a key that runs through one addresses nothing.
std::string ValueOnTheWay(const std::string& key) {
  for (size_t end = key.find_first_of("/[", key.find('/') + 1); end != std::string::npos;
       end = key.find_first_of("/[", end + 1)) {
    const std::string prefix = key.substr(0, end);
    // A buffer too small for the value says that there is one, and copies nothing of it.
    char probe[1];
    unsigned required = 0;
    ErrorPtr error(tav_config_get_value(prefix.c_str(), probe, 0, &required));
    if (!error || error->code == TAV_ERROR_BUFFER_TOO_SMALL) return prefix;
  }
  return "";
}

// Ends the command with a failed configuration export: in the command's own words where the
// key does not fit the file's shape (a usage error), else with the library's, the file
// named, and the exit status of the failure's class.
[[noreturn]] void Fail(tav_error_t* error, const std::string& file) {
  ErrorPtr owned(error);
  const std::string value = ValueOnTheWay(config.key);
  if (!value.empty())
    throw UsageError{"'" + config.key + "' runs through '" + value +
                     "', which holds a value, not a map or a list: no key lies below it"};
  std::string message = error->message != nullptr ? error->message : "";
  const std::string map = "the key names a map, not a value; its keys: ";
  size_t keys = message.find(map);
  if (keys != std::string::npos) {
    std::string first = message.substr(keys + map.size());
    first = first.substr(0, first.find(','));
    throw CommandExit(kExitUsage,
                      "'" + config.key + "' names a map, not a value; its keys: " + message.substr(keys + map.size()) +
                          " (e.g. tav config get " + config.key + "/" + first + ")",
                      ErrorJson(error));
  }
  if (message.find("parameter is not found") != std::string::npos)
    throw CommandExit(kExitKeyNotFound, DescribeError(error), ErrorJson(error));
  FailWithFile(owned.release(), file);
}

void Done(const char* what, const std::string& value) {
  if (Options().json) {
    picojson::object document;
    document["key"] = Str(config.key);
    if (what != nullptr) {
      document["result"] = Str(what);
    } else {
      document["value"] = Str(value);
    }
    PrintJson(picojson::value(document));
  } else if (what == nullptr) {
    std::printf("%s\n", value.c_str());
  }
}

int RunGet() {
  std::string file = FileOfKey(config.key);
  if (!Exists(file)) throw CommandExit{kExitFile, "file " + file + " does not exist (" + ErrnoText(ENOENT) + ")"};
  std::string value;
  ErrorPtr error = TryGetString(
      [&](char* b, unsigned s, unsigned* r) { return tav_config_get_value(config.key.c_str(), b, s, r); }, &value);
  if (error) Fail(error.release(), file);
  Done(nullptr, value);
  return kExitOk;
}

int RunSet() {
  std::string file = FileOfKey(config.key);
  if (config.value_given == config.value_source.given())
    throw UsageError{"give the value either as an argument or with --value-stdin, --value-file or --value-env"};
  std::string value = config.value_given ? config.value : ReadSecret(config.value_source);
  tav_error_t* error = tav_config_set_value(config.key.c_str(), value.c_str());
  if (error != nullptr) Fail(error, file);
  Done("set", "");
  return kExitOk;
}

int RunDelete() {
  std::string file = FileOfKey(config.key);
  if (!Exists(file)) throw CommandExit{kExitFile, "file " + file + " does not exist (" + ErrnoText(ENOENT) + ")"};
  tav_error_t* error = tav_config_delete_value(config.key.c_str());
  if (error != nullptr) Fail(error, file);
  Done("deleted", "");
  return kExitOk;
}

}  // namespace

void AddConfigCommands(CLI::App& app) {
  CLI::App* cfg = app.add_subcommand("config", "read, write or delete one value of the service's configuration");
  cfg->require_subcommand(1);
  CLI::App* get = cfg->add_subcommand("get", "print the value at KEY (exit 3: no such key, 4: no such file)");
  get->add_option("KEY", config.key, "NAME/path, e.g. velnor/tls/insecure-skip-verify")->required();
  get->callback([] { Choose(RunGet); });
  CLI::App* set = cfg->add_subcommand("set", "write VALUE at KEY (exit 4: the file cannot be written)");
  set->add_option("KEY", config.key, "NAME/path")->required();
  set->add_option("VALUE", config.value, "the value; for a secret use --value-stdin")->each([](const std::string&) {
    config.value_given = true;
  });
  AddSecretOptions(*set, "value", &config.value_source);
  set->callback([] { Choose(RunSet); });
  CLI::App* del = cfg->add_subcommand("delete", "remove the value at KEY (exit 3: no such key)");
  del->add_option("KEY", config.key, "NAME/path")->required();
  del->callback([] { Choose(RunDelete); });
}

}  // namespace tav_cli
