// The service's YAML configuration files: one file opened for one operation.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class ConfigParserException : public std::exception {
 public:
  explicit ConfigParserException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Serialises every load, value access, save and release of configuration files.
std::mutex& ConfigLock();

class ConfigFile {
 public:
  ConfigFile(std::string path, YAML::Node document);
  ~ConfigFile();

  const std::string& Path() const { return path_; }

  std::string GetString(const std::string& path);
  std::string GetStringOr(const std::string& path, const std::string& fallback);
  bool GetBoolOr(const std::string& path, bool fallback);
  int64_t GetIntOr(const std::string& path, int64_t fallback);
  std::vector<std::string> GetStringList(const std::string& path);

  void SetString(const std::string& path, const std::string& value);
  void SetBool(const std::string& path, bool value);
  void SetInt(const std::string& path, int64_t value);
  void SetStringList(const std::string& path, const std::vector<std::string>& values);

  void DeleteValue(const std::string& path);
  void Save();
  bool IsEmpty();

 private:
  std::string path_;
  YAML::Node document_;
};

// Accepts a full key or a bare configuration name; only the name selects the file.
std::unique_ptr<ConfigFile> OpenConfig(const std::string& key);
std::string ResolveConfigPath(const std::string& key);
std::string StripConfigName(const std::string& key);
