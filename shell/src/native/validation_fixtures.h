#pragma once

// The login fixtures of the validation runs: the native validation stores them, and the
// renderer validation script (through the code generator) sends them to the native host.

#include <string_view>

namespace shell {

// The e-mail of the fixture credential record, and of the renderer's e-mail record.
inline constexpr std::string_view kFixtureEmail = "native-check@example.test";
// The e-mail that a phone record carries in both runs.
inline constexpr std::string_view kSecondFixtureEmail = "stores@example.test";
inline constexpr std::string_view kFixturePhone = "13800138000";

}  // namespace shell
