// The export plug-in as the host loads and drives it, and the configuration text it gets.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "CodePage.h"
#include "SysUtils.h"
#include "export/qzkqfexport.h"

namespace kqfexport {

using ExportFn = int32_t (*)(int32_t, char16_t*, int32_t, char16_t*);

inline std::string Utf8(const std::u16string& s) { return platform::WideToUtf8(s); }

class Plugin {
 public:
  bool Load(const std::string& path, std::string& error) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* e = ::dlerror();
      error = "cannot load " + path + ": " + (e ? e : "unknown error");
      return false;
    }
    fn_ = reinterpret_cast<ExportFn>(::dlsym(handle_, "qzWideExport"));
    if (fn_ == nullptr) {
      error = path + " does not export qzWideExport";
      return false;
    }
    return true;
  }
  ~Plugin() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  // Sends one command with `text` as input; the parameter buffer's output and the message are
  // kept for Output() and Message().
  int32_t Send(int32_t command, const std::u16string& text = u"") {
    if (text.size() + 1 > param_.size()) {
      message_ = u"text too long for the parameter buffer";
      return -1;
    }
    std::copy(text.begin(), text.end(), param_.begin());
    param_[text.size()] = 0;
    msg_[0] = 0;
    const int32_t result = fn_(command, param_.data(), 0, msg_.data());
    message_ = std::u16string(msg_.data());
    return result;
  }
  std::u16string Output() const { return std::u16string(param_.data()); }
  const std::u16string& Message() const { return message_; }

 private:
  void* handle_ = nullptr;
  ExportFn fn_ = nullptr;
  std::vector<char16_t> param_ = std::vector<char16_t>(QZWE_PARAM_CAPACITY, 0);
  std::vector<char16_t> msg_ = std::vector<char16_t>(QZWE_MSG_CAPACITY, 0);
  std::u16string message_;
};

// Loads the plug-in of the options and sends command 100; 0, or 2 after saying why not.
int Init(Plugin& plugin, const Options& o);

// --version: this program's and the plug-in's versions; the exit status.
int ShowVersion(const std::string& library);

// The configuration text as the plug-in gets it: decoded, without a byte-order mark and without
// line ends at its end. False after saying why not.
bool ReadConfig(const std::string& path, std::u16string& text);

// What the plug-in says when it refuses a configuration text, and why when it says nothing.
void ReportRefusedConfig(const Plugin& plugin, const std::string& file, const std::u16string& config);

}  // namespace kqfexport
