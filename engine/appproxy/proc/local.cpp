/*
 * Recognises programs whose traffic is left alone by comparing a name's last path element with a
 * fixed list.
 */
#include "engine/appproxy/proc/local.h"

#include <algorithm>
#include <array>
#include <string>

#include "engine/common/text.h"

namespace zorv::appproxy::proc {

bool LocalOnly(std::string_view name) {
  // Entries must be lower case, as the name is lowered before the comparison. The array size has
  // to follow the list.
  static constexpr std::array<std::string_view, 15> kLocalOnly{
      "powerd",      "trustd",        "configd",     "launchd",        "syslogd",
      "airportd",    "securityd",     "symptomsd",   "msrdc.exe",      "mstsc.exe",
      "kernel_task", "zorvapp.exe",   "mdnsresponder", "zorvappdev.exe", "zorvproxyservice.exe"};
  std::string n = toLower(trimSpace(name));
  if (size_t sep = n.find_last_of("\\/"); sep != std::string::npos) n.erase(0, sep + 1);
  return std::ranges::find(kLocalOnly, n) != kLocalOnly.end();
}

}  // namespace zorv::appproxy::proc
