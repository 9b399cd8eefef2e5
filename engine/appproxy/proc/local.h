#pragma once

#include <string_view>

namespace zorv::appproxy::proc {

// Programs whose traffic always stays on the machine and is never captured: the name's last
// path element, trimmed and lower-cased, is one of the fixed local-only names.
bool LocalOnly(std::string_view name);

}  // namespace zorv::appproxy::proc
