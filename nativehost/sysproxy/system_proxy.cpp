#include "nativehost/sysproxy/system_proxy.h"

#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "desktop_common/durable_file.h"
#include "desktop_common/line_protocol.h"
#include "nativehost/host/host_log.h"

namespace nativehost {
namespace {

using nlohmann::json;

constexpr char kSchema[] = "org.gnome.system.proxy";
constexpr char kLoopback[] = "127.0.0.1";
constexpr std::size_t kMaxStateFile = 1 << 20;

// The values enabling changes, each by the child schema that holds it ("" for the root).
struct Key {
  int part;  // index into kParts
  const char* name;
};
constexpr std::array<const char*, 4> kParts = {"", "http", "https", "socks"};
constexpr Key kKeys[] = {{0, "mode"}, {0, "ignore-hosts"}, {1, "host"}, {1, "port"},
                         {2, "host"}, {2, "port"},         {3, "host"}, {3, "port"}};

// How a key is named in the state file: "http/port", "/mode".
std::string key_id(const Key& k) {
  return std::string(kParts[static_cast<std::size_t>(k.part)]) + "/" + k.name;
}

std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

bool valid_port(const json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() >= 1 && v.get<std::int64_t>() <= 65535;
}

}  // namespace

struct SystemProxy::Impl {
  EventSink& events;
  std::filesystem::path state_file;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::array<GSettings*, kParts.size()> settings{};

  std::mutex mu;
  // Set on the watch's thread before start() returns, and never after: read without the lock.
  bool supported = false;
  // The user's values (GVariant text, or null for "never set") while ours are in effect.
  std::optional<json> previous;
  std::optional<int> port;
  // Ours on another port, in effect while an enable moves them to `port`.
  std::optional<int> replaced;
  bool suspended = false;
  bool restore_on_login = false;
  json target;
  std::uint64_t revision = 0;
  json last_pushed;

  Impl(EventSink& e, std::filesystem::path file) : events(e), state_file(std::move(file)) {}

  // ---- GSettings ----------------------------------------------------------------------------

  GSettings* part(int i) const { return settings[static_cast<std::size_t>(i)]; }

  std::string get_string(int p, const char* key) const {
    return take_string(g_settings_get_string(part(p), key));
  }

  json system_values() const {
    json out{{"mode", get_string(0, "mode")}};
    for (int p = 1; p < static_cast<int>(kParts.size()); ++p) {
      out[std::string(kParts[static_cast<std::size_t>(p)])] = {
          {"host", get_string(p, "host")}, {"port", g_settings_get_int(part(p), "port")}};
    }
    json hosts = json::array();
    gchar** list = g_settings_get_strv(part(0), "ignore-hosts");
    for (gchar** h = list; h && *h; ++h) hosts.push_back(*h);
    g_strfreev(list);
    out["ignoreHosts"] = std::move(hosts);
    return out;
  }

  bool ours_in_effect(int want_port) const {
    if (get_string(0, "mode") != "manual") return false;
    for (int p = 1; p < static_cast<int>(kParts.size()); ++p) {
      if (get_string(p, "host") != kLoopback || g_settings_get_int(part(p), "port") != want_port) {
        return false;
      }
    }
    return true;
  }

  json user_values() const {
    json out = json::object();
    for (const auto& k : kKeys) {
      GVariant* v = g_settings_get_user_value(part(k.part), k.name);
      if (!v) {
        out[key_id(k)] = nullptr;
        continue;
      }
      out[key_id(k)] = take_string(g_variant_print(v, FALSE));
      g_variant_unref(v);
    }
    return out;
  }

  // A value that does not parse as its key's type is left at the default: the file is ours,
  // but a damaged one must not write nonsense into the desktop's settings.
  void put_back(const json& values) {
    for (const auto& k : kKeys) {
      GSettings* s = part(k.part);
      auto it = values.find(key_id(k));
      GVariant* v = nullptr;
      if (it != values.end() && it->is_string()) {
        GSettingsSchema* schema = nullptr;
        g_object_get(s, "settings-schema", &schema, nullptr);
        GSettingsSchemaKey* key = g_settings_schema_get_key(schema, k.name);
        v = g_variant_parse(g_settings_schema_key_get_value_type(key),
                            it->get<std::string>().c_str(), nullptr, nullptr, nullptr);
        if (v && !g_settings_schema_key_range_check(key, v)) {
          g_variant_unref(v);
          v = nullptr;
        }
        g_settings_schema_key_unref(key);
        g_settings_schema_unref(schema);
      }
      if (v) {
        g_settings_set_value(s, k.name, v);
        g_variant_unref(v);
      } else {
        g_settings_reset(s, k.name);
      }
    }
    g_settings_sync();
  }

  // False when a key would not take the value (locked down by the administrator).
  bool apply_ours(int to_port) {
    bool ok = g_settings_set_string(part(0), "mode", "manual");
    const char* loopback[] = {"localhost", "127.0.0.0/8", "::1", nullptr};
    ok = g_settings_set_strv(part(0), "ignore-hosts", loopback) && ok;
    for (int p = 1; p < static_cast<int>(kParts.size()); ++p) {
      ok = g_settings_set_string(part(p), "host", kLoopback) && ok;
      ok = g_settings_set_int(part(p), "port", to_port) && ok;
    }
    g_settings_sync();
    return ok;
  }

  // ---- state --------------------------------------------------------------------------------

  json record() const {
    return json{{"supported", supported},
                {"enabled", previous.has_value()},
                {"suspended", suspended},
                {"port", port ? json(*port) : json()},
                {"restoreOnLogin", restore_on_login},
                {"target", target},
                {"system", supported ? system_values() : json()},
                {"revision", revision}};
  }

  // Pushes the state when it differs from the last one pushed; answers the current record.
  json publish() {
    json now = record();
    json compare = now;
    compare.erase("revision");
    if (compare != last_pushed) {
      last_pushed = compare;
      now["revision"] = ++revision;
      events.emit("systemProxy:stateChanged", json::array({now}));
    }
    return now;
  }

  bool save() {
    json file{{"restoreOnLogin", restore_on_login}, {"suspended", suspended}, {"target", target}};
    if (port) file["port"] = *port;
    if (replaced) file["replaced"] = *replaced;
    if (previous) file["previous"] = *previous;
    std::error_code ec;
    std::filesystem::create_directories(state_file.parent_path(), ec);
    return shell::write_file_durably(state_file, file.dump());
  }

  void load() {
    std::error_code ec;
    auto size = std::filesystem::file_size(state_file, ec);
    if (ec || size > kMaxStateFile) return;
    std::ifstream in(state_file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Copying a value recurses once per level: a damaged file must not take the host down.
    if (shell::nested_deeper_than(bytes, shell::kMaxNativeLineDepth)) return;
    auto file = json::parse(bytes, nullptr, false);
    if (!file.is_object()) return;
    auto flag = [&](const char* name) {
      auto it = file.find(name);
      return it != file.end() && it->is_boolean() && it->get<bool>();
    };
    restore_on_login = flag("restoreOnLogin");
    suspended = flag("suspended");
    if (auto t = file.find("target"); t != file.end()) target = *t;
    if (auto p = file.find("port"); p != file.end() && valid_port(*p)) port = p->get<int>();
    if (auto p = file.find("replaced"); p != file.end() && valid_port(*p)) {
      replaced = p->get<int>();
    }
    if (auto v = file.find("previous"); v != file.end() && v->is_object()) previous = *v;
  }

  // Ours off: the user's values back, unless the user has set others since.
  void put_back_locked() {
    if (!previous) return;
    const bool ours = (port && ours_in_effect(*port)) || (replaced && ours_in_effect(*replaced));
    if (ours) put_back(*previous);
    previous.reset();
    replaced.reset();
    if (!save()) host_log("system proxy: state file not written");
  }

  // ---- the watch ----------------------------------------------------------------------------

  // Our own writes, made on the watch's thread too, signal while they still hold the lock: the
  // change is looked at once they are done.
  static void on_changed(GSettings*, gchar*, gpointer self) {
    GSource* later = g_idle_source_new();
    g_source_set_callback(
        later,
        [](gpointer impl) -> gboolean {
          static_cast<Impl*>(impl)->changed();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
    g_source_attach(later, static_cast<Impl*>(self)->context);
    g_source_unref(later);
  }

  // The user (or another program) changed the settings. Once ours are no longer in effect, the
  // user's new choice stands: nothing is put back over it later.
  void changed() {
    std::lock_guard lock(mu);
    if (previous && port && !ours_in_effect(*port)) {
      previous.reset();
      suspended = false;
      if (!save()) host_log("system proxy: state file not written");
    }
    publish();
  }

  // Runs `fn` on the watch's thread and answers its result. Every use of the settings goes
  // there: a backend may be reloaded on that thread at any moment (the keyfile one frees its
  // values then, with no lock against a reader on another thread).
  template <typename F>
  auto on_watch(F&& fn) -> decltype(fn()) {
    using Result = decltype(fn());
    std::packaged_task<Result()> task(std::forward<F>(fn));
    auto result = task.get_future();
    g_main_context_invoke(
        context,
        [](gpointer t) -> gboolean {
          (*static_cast<std::packaged_task<Result()>*>(t))();
          return G_SOURCE_REMOVE;
        },
        &task);
    return result.get();
  }

  // A backend that keeps values in this process only (GLib falls back to one where no settings
  // store is installed) would take ours and change nothing the desktop reads.
  static bool stores_for_the_desktop(GSettings* s) {
    GObject* backend = nullptr;
    g_object_get(s, "backend", &backend, nullptr);
    if (!backend) return false;
    const std::string_view type = G_OBJECT_TYPE_NAME(backend);
    g_object_unref(backend);
    return type != "GMemorySettingsBackend" && type != "GNullSettingsBackend";
  }

  void start() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    if (!schema) return;
    g_settings_schema_unref(schema);
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    // Handed over as a shared state that the thread owns a share of: start() may see the
    // answer and return before the thread has finished handing it over.
    std::promise<bool> ready;
    std::future<bool> usable_future = ready.get_future();
    // The settings are made on the watch's own thread, so their change signals come there.
    thread = std::thread([this, ready = std::move(ready)]() mutable {
      g_main_context_push_thread_default(context);
      for (std::size_t i = 0; i < kParts.size(); ++i) {
        std::string id = i == 0 ? kSchema : std::string(kSchema) + "." + kParts[i];
        settings[i] = g_settings_new(id.c_str());
      }
      const bool stored = stores_for_the_desktop(settings[0]);
      for (std::size_t i = 0; stored && i < kParts.size(); ++i) {
        g_signal_connect(settings[i], "changed", G_CALLBACK(on_changed), this);
        // A key is watched only once it has been read.
        if (i == 0) {
          g_free(g_settings_get_string(settings[i], "mode"));
          g_strfreev(g_settings_get_strv(settings[i], "ignore-hosts"));
        } else {
          g_free(g_settings_get_string(settings[i], "host"));
          (void)g_settings_get_int(settings[i], "port");
        }
      }
      // Before the loop: a change that arrives meanwhile waits in the context, and is looked at
      // only once the state file has been read.
      if (stored) begin();
      ready.set_value(stored);
      if (stored) g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    if (!usable_future.get()) stop();
  }

  // On the watch's thread, before its loop runs.
  void begin() {
    std::lock_guard lock(mu);
    supported = true;
    load();
    // Still set from a run that ended without putting the user's values back.
    put_back_locked();
    last_pushed = record();
    last_pushed.erase("revision");
  }

  static gboolean quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  void stop() {
    if (!loop) return;
    // Asked of the loop itself: a quit before the thread has entered the loop would be lost,
    // and the join below would wait for ever.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(quit, quit_loop, loop, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
    thread.join();
    for (auto*& s : settings) {
      if (!s) continue;
      g_signal_handlers_disconnect_by_data(s, this);
      g_object_unref(s);
      s = nullptr;
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    loop = nullptr;
  }

  // ---- channels -----------------------------------------------------------------------------

  Reply enable(const json& args, const std::function<std::optional<int>()>& engine_port) {
    const json& a = args.is_array() && !args.empty() ? args[0] : json();
    std::optional<int> to;
    json new_target = target;
    if (valid_port(a)) {
      to = a.get<int>();
    } else if (a.is_object()) {
      if (auto p = a.find("port"); p != a.end() && !p->is_null()) {
        if (!valid_port(*p)) return refuse("SYSTEM_PROXY_PORT_INVALID");
        to = p->get<int>();
      }
      if (auto t = a.find("target"); t != a.end()) new_target = *t;
    } else if (!a.is_null()) {
      return refuse("SYSTEM_PROXY_PORT_INVALID");
    }
    if (!to && engine_port) to = engine_port();
    if (!to) return refuse("SYSTEM_PROXY_PORT_REQUIRED");
    std::lock_guard lock(mu);
    // Ours may be in effect already: a refused write must leave what disabling puts back.
    auto kept = std::tuple(previous, port, replaced, target, suspended);
    // Enabling again keeps the values the user had before the first enable.
    const bool again = previous && port && ours_in_effect(*port);
    if (!again) previous = user_values();
    replaced = again && *port != *to ? port : std::nullopt;
    port = to;
    target = std::move(new_target);
    suspended = false;
    // Written before the settings change: a crash from here on still finds the user's values.
    if (!save()) {
      std::tie(previous, port, replaced, target, suspended) = std::move(kept);
      return refuse("SYSTEM_PROXY_STATE_WRITE_FAILED");
    }
    if (!apply_ours(*to)) {
      put_back(*previous);
      previous.reset();
      replaced.reset();
      (void)save();
      publish();
      return refuse("SYSTEM_PROXY_SET_FAILED");
    }
    if (replaced) {
      replaced.reset();
      (void)save();
    }
    return publish();
  }

  Reply disable(bool suspend) {
    std::lock_guard lock(mu);
    const bool was_on = previous.has_value();
    put_back_locked();
    suspended = suspend && was_on;
    if (!save()) return refuse("SYSTEM_PROXY_STATE_WRITE_FAILED");
    return publish();
  }

  // On the watch's thread.
  Reply handle(std::string_view channel, const json& args,
               const std::function<std::optional<int>()>& engine_port) {
    if (channel == "systemProxy:getState") {
      std::lock_guard lock(mu);
      return publish();
    }
    if (channel == "systemProxy:enable") return enable(args, engine_port);
    if (channel == "systemProxy:disable") return disable(false);
    if (channel == "systemProxy:suspend") return disable(true);
    std::lock_guard lock(mu);
    if (channel == "systemProxy:restoreOnLogin") {
      const json& v = args.is_array() && !args.empty() ? args[0] : json();
      if (!v.is_boolean()) return refuse("INVALID_ARGUMENT");
      restore_on_login = v.get<bool>();
    } else if (channel == "systemProxy:clearTarget") {
      target = nullptr;
    } else {
      return refuse(kChannelUnavailable);
    }
    if (!save()) return refuse("SYSTEM_PROXY_STATE_WRITE_FAILED");
    return publish();
  }
};

SystemProxy::SystemProxy(EventSink& events, std::filesystem::path state_file)
    : impl_(std::make_unique<Impl>(events, std::move(state_file))) {
  impl_->start();
}

SystemProxy::~SystemProxy() { impl_->stop(); }

Reply SystemProxy::handle(std::string_view channel, const json& args,
                          const std::function<std::optional<int>()>& engine_port) {
  if (!impl_->supported) return refuse("SYSTEM_PROXY_UNSUPPORTED");
  // An enable that names no port takes the engine's: asked here, so that the watch's thread
  // never waits for the engine.
  std::optional<int> open_port;
  if (channel == "systemProxy:enable" && engine_port) {
    const json& a = args.is_array() && !args.empty() ? args[0] : json();
    const auto named = a.is_object() ? a.find("port") : a.end();
    if (a.is_null() || (a.is_object() && (named == a.end() || named->is_null()))) {
      open_port = engine_port();
    }
  }
  const std::function<std::optional<int>()> port_now = [open_port] { return open_port; };
  return impl_->on_watch([&] { return impl_->handle(channel, args, port_now); });
}

void SystemProxy::restore() {
  if (!impl_->supported) return;
  impl_->on_watch([this] {
    std::lock_guard lock(impl_->mu);
    impl_->put_back_locked();
    impl_->publish();
  });
}

}  // namespace nativehost
