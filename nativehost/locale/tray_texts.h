#pragma once

// The tray's texts in the page's languages ("app:setLocale"): "menu" labels the four menu items,
// "tray" fills the tooltip.

#include "nativehost/host/engine_channels.h"

namespace nativehost {

// args: [language]; "zh", "en", "ja" or "ru" (a region suffix such as "en-US" is ignored).
Reply tray_texts(const nlohmann::json& args);

}  // namespace nativehost
