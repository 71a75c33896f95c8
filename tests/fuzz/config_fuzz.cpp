// The configuration exports on arbitrary file contents and keys. A value that was set reads
// back, also from a fresh load of the file written; a deleted entry is gone; a refused write
// leaves the file byte for byte as it was.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_home.h"
#include "fuzz_support.h"
#include "tav.h"

namespace {

struct Name {
  const char* name;
  const char* file;
};

const Name kNames[] = {{"velnor", "etc/velnor.yaml"},
                       {"info", "var/run/velnor/velnor.info"},
                       {"reg", "var/velnor/reg.yml"},
                       {"http-proxy", "var/velnor/http-proxy.yaml"},
                       {"oauth", "var/velnor/oauth.yml"}};

// The value at the key, or the error code.
int Get(const std::string& key, std::string& value) {
  std::vector<char> buffer(64);
  unsigned required = 0;
  tav_error_t* error =
      tav_config_get_value(key.c_str(), buffer.data(), static_cast<unsigned>(buffer.size()), &required);
  if (error != nullptr && error->code == TAV_ERROR_BUFFER_TOO_SMALL) {
    tav_error_free(error);
    FUZZ_CHECK(required > buffer.size(), "a short buffer was refused for a value that fits");
    buffer.resize(required);
    error = tav_config_get_value(key.c_str(), buffer.data(), static_cast<unsigned>(buffer.size()), &required);
  }
  const int code = error != nullptr ? error->code : 0;
  FUZZ_CHECK(error == nullptr || error->message != nullptr, "an error record without a message");
  tav_error_free(error);
  if (code == 0) {
    FUZZ_CHECK(required >= 1 && required <= buffer.size() && buffer[required - 1] == '\0', "value not terminated");
    value.assign(buffer.data(), required - 1);
  }
  return code;
}

bool Unchanged(const std::string& file, bool existed, const std::string& before) {
  std::string after;
  const bool exists = tav_fuzz::ReadHomeFile(file, after);
  return exists == existed && (!exists || after == before);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tav_fuzz::FuzzHome();
  tav_fuzz::CaptureLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Name& name = kNames[data[0] % 5];
  const unsigned operation = data[1] % 3;
  std::vector<std::string> fields = tav_fuzz::SplitFields(data + 2, size - 2, 3);
  // The exports take C strings.
  const std::string path = fields[1].c_str();
  const std::string value = fields[2].c_str();
  const std::string key = path.empty() ? name.name : std::string(name.name) + "/" + path;
  tav_fuzz::ResetHome();
  const bool existed = !(data[1] & 0x80);
  if (existed) tav_fuzz::WriteHomeFile(name.file, fields[0]);

  std::string read;
  Get(key, read);
  FUZZ_CHECK(Unchanged(name.file, existed, fields[0]), "reading a value changed the file");

  if (operation == 1) {
    tav_error_t* error = tav_config_set_value(key.c_str(), value.c_str());
    const bool saved = error == nullptr;
    tav_error_free(error);
    if (!saved) {
      FUZZ_CHECK(Unchanged(name.file, existed, fields[0]), "a refused write changed the file");
      return 0;
    }
    std::string back;
    FUZZ_CHECK(Get(key, back) == 0, "a value that was set does not read back");
    FUZZ_CHECK(back == value, "a value that was set reads back as another");
  } else if (operation == 2) {
    tav_error_t* error = tav_config_delete_value(key.c_str());
    const bool deleted = error == nullptr;
    tav_error_free(error);
    if (!deleted) {
      FUZZ_CHECK(Unchanged(name.file, existed, fields[0]), "a refused delete changed the file");
      return 0;
    }
    // A plain last component names a map entry, which is then gone; an indexed one lets
    // the next element move up, and an empty one names the node above.
    const size_t slash = path.rfind('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!leaf.empty() && leaf.back() != ']' && path.find("//") == std::string::npos && path[0] != '/') {
      FUZZ_CHECK(Get(key, read) != 0, "a deleted value still reads");
    }
  }
  return 0;
}
