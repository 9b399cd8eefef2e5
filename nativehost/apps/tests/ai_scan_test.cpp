#include "nativehost/apps/ai_scan.h"

#include <gtest/gtest.h>

namespace nativehost {
namespace {

TEST(AiScan, NamesTheServiceOfAProgramByItsFirstWord) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"Claude", "claude"},
      {"claude-desktop", "claude"},
      {"ChatGPT.AppImage", "chatgpt"},
      {"Cursor-0.45.2-x86_64.AppImage", "cursor"},
      {"  Perplexity AI", "perplexity"},
      {"MuseScore 4", ""},
      {"Muse", "muse"},
      {"grok-bot", "grok"},
      {"my-claude", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ai_service_of(c.name), c.want);
  }
}

}  // namespace
}  // namespace nativehost
