#include "nativehost/apps/file_picker.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <system_error>

namespace nativehost {
namespace {

gboolean is_executable(const GtkFileFilterInfo* info, gpointer) {
  if (!info->filename) return FALSE;
  std::error_code ec;
  return std::filesystem::is_directory(info->filename, ec) ||
         (std::filesystem::is_regular_file(info->filename, ec) &&
          ::access(info->filename, X_OK) == 0);
}

// The shell gives up on a request after 90 s and drops a later answer. A chooser still open by
// then closes as if cancelled, so that it neither lingers with a choice no one will read nor
// keeps the next pick busy. Tests shorten the wait through the environment.
guint pick_limit_seconds() {
  constexpr guint kLimit = 85;
  const char* env = std::getenv("QUENLARK_PICK_LIMIT_SECONDS");
  if (!env || !*env) return kLimit;
  char* end = nullptr;
  unsigned long v = std::strtoul(env, &end, 10);
  return *end == '\0' && v > 0 && v < kLimit ? static_cast<guint>(v) : kLimit;
}

std::optional<std::filesystem::path> run_chooser() {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Choose an application", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Programs");
  gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, is_executable, nullptr, nullptr);
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  struct Limit {
    GtkWidget* dialog;
    guint source = 0;
  } limit{dialog};
  limit.source = g_timeout_add_seconds(
      pick_limit_seconds(),
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Limit*>(data);
        l->source = 0;
        gtk_dialog_response(GTK_DIALOG(l->dialog), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      &limit);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (limit.source != 0) g_source_remove(limit.source);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // The answer lets the page go on, so the chooser must be gone from the screen before it leaves:
  // a round trip to the X server, which has then carried out the destroy.
  gdk_display_sync(gdk_display_get_default());
  return chosen;
}

}  // namespace

Reply picked_application(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec) || ::access(file.c_str(), X_OK) != 0) {
    return std::unexpected<std::string>("APPLICATION_NOT_EXECUTABLE");
  }
  std::string name = file.filename().string();
  for (std::string_view ext : {".AppImage", ".appimage", ".sh", ".bin"}) {
    if (name.size() > ext.size() && name.ends_with(ext)) {
      name.resize(name.size() - ext.size());
      break;
    }
  }
  return nlohmann::json{{"executable", file.filename().string()},
                        {"executablePath", file.string()},
                        {"icon", "custom"},
                        {"id", "pick:" + file.string()},
                        {"name", name}};
}

FilePicker::~FilePicker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // A chooser still open keeps the GTK thread busy; the process is ending anyway.
  if (thread_.joinable()) thread_.detach();
}

void FilePicker::run() {
  const bool ok = gtk_init_check(nullptr, nullptr);
  std::unique_lock lock(mu_);
  available_ = ok;
  ready_ = true;
  cv_.notify_all();
  if (!ok) return;
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || job_; });
    if (stop_) return;
    auto job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job();
    lock.lock();
  }
}

Reply FilePicker::pick() {
  std::unique_lock lock(mu_);
  if (busy_) return std::unexpected<std::string>("APPLICATION_PICK_BUSY");
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { run(); });
  }
  cv_.wait(lock, [&] { return ready_; });
  if (!available_) return std::unexpected<std::string>("APPLICATION_PICK_UNAVAILABLE");
  busy_ = true;
  std::promise<std::optional<std::filesystem::path>> chosen;
  auto answer = chosen.get_future();
  job_ = [&chosen] { chosen.set_value(run_chooser()); };
  cv_.notify_all();
  lock.unlock();
  auto file = answer.get();
  lock.lock();
  busy_ = false;
  lock.unlock();
  if (!file) return nlohmann::json(nullptr);
  return picked_application(*file);
}

}  // namespace nativehost
