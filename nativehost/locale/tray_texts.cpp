/*
 * Picks one row of a fixed table by the first two letters of the language and returns its texts as
 * JSON for the menu and the tooltip. The {status} and {line} marks go out unfilled.
 */
#include "nativehost/locale/tray_texts.h"

#include <string>

namespace nativehost {
namespace {

// The rows below are filled by position, so a field added or moved here needs the same change in
// every row.
struct Texts {
  std::string_view language;
  std::string_view show, connect, pin, quit;
  std::string_view status_line, target_line;
  std::string_view idle, connecting, connected, disconnecting, error, unknown;
};

// The first row is also the fallback for a language that is not listed.
constexpr Texts kTexts[] = {
    {"zh", "打开主界面", "连接专线", "窗口置顶", "退出", "状态：{status}", "线路：{line}", "未连接",
     "连接中", "已连接", "断开中", "连接失败", "未知"},
    {"en", "Open main window", "Connect", "Keep on top", "Quit", "Status: {status}",
     "Line: {line}", "Not connected", "Connecting", "Connected", "Disconnecting",
     "Connection failed", "Unknown"},
    {"ja", "メイン画面を開く", "専用線に接続", "最前面に表示", "終了", "状態：{status}",
     "回線：{line}", "未接続", "接続中", "接続済み", "切断中", "接続失敗", "不明"},
    {"ru", "Открыть главное окно", "Подключить", "Поверх всех окон", "Выход",
     "Статус: {status}", "Линия: {line}", "Не подключено", "Подключение", "Подключено",
     "Отключение", "Ошибка подключения", "Неизвестно"},
};

}  // namespace

Reply tray_texts(const nlohmann::json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_string()) {
    return std::unexpected<std::string>("INVALID_ARGUMENT");
  }
  // "en-US" becomes "en". The match is exact, so "EN" finds no row and gets the first one.
  std::string language = args[0].get<std::string>().substr(0, 2);
  const Texts* t = &kTexts[0];
  for (const auto& candidate : kTexts) {
    if (candidate.language == language) t = &candidate;
  }
  auto s = [](std::string_view v) { return std::string(v); };
  return nlohmann::json{
      {"menu", {{"connect", s(t->connect)}, {"pin", s(t->pin)}, {"quit", s(t->quit)},
                {"show", s(t->show)}}},
      {"tray",
       {{"name", "QUENLARK"}, {"statusLine", s(t->status_line)}, {"targetLine", s(t->target_line)},
        {"idle", s(t->idle)}, {"connecting", s(t->connecting)}, {"connected", s(t->connected)},
        {"disconnecting", s(t->disconnecting)}, {"error", s(t->error)},
        {"unknown", s(t->unknown)}}}};
}

}  // namespace nativehost
