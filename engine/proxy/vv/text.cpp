/*
 * Calls the `zorv` helpers by qualified name, since unqualified calls would find these functions
 * themselves and recurse.
 */
#include "engine/proxy/vv/text.h"

#include "engine/common/text.h"

namespace zorv::vv {

std::string trimSpace(std::string_view s) { return std::string(zorv::trimSpace(s)); }
std::string toLower(std::string s) { return zorv::toLower(s); }

}  // namespace zorv::vv
