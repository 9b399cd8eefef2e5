// The watch's start on a settings store of the test's own, installed as the process's default:
// it makes a change as the desktop would the moment the watch subscribes, so the change is
// waiting when the watch's loop first runs. GLib keeps one default store per process, hence a
// test program of its own.

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include "nativehost/sysproxy/system_proxy.h"
#include "tests/support/peers.h"

namespace nativehost {
namespace {

using nlohmann::json;
using zorv::testsupport::TempDir;

constexpr char kRootPath[] = "/system/proxy/";
constexpr char kModeKey[] = "/system/proxy/mode";

// parent has to stay the first member: GObject hands the store around as a GSettingsBackend*, and
// as_store simply reinterprets that pointer. lock guards values, which the test's thread and the
// watch's thread can both reach.
struct FakeStore {
  GSettingsBackend parent;
  GMutex lock;
  GHashTable* values;  // key → GVariant
};
struct FakeStoreClass {
  GSettingsBackendClass parent_class;
};

G_DEFINE_TYPE(FakeStore, fake_store, G_TYPE_SETTINGS_BACKEND)

FakeStore* as_store(GSettingsBackend* b) { return reinterpret_cast<FakeStore*>(b); }

GVariant* fake_store_read(GSettingsBackend* b, const gchar* key, const GVariantType*,
                          gboolean default_value) {
  // A question about the default value gets null, since the store has no defaults of its own and
  // GSettings then turns to the schema.
  if (default_value) return nullptr;
  FakeStore* s = as_store(b);
  g_mutex_lock(&s->lock);
  auto* v = static_cast<GVariant*>(g_hash_table_lookup(s->values, key));
  // The reference is taken before the lock is released; otherwise a put from another thread could
  // free the value between the lookup and the return.
  if (v) g_variant_ref(v);
  g_mutex_unlock(&s->lock);
  return v;
}

// Shared by write, reset and the simulated desktop change; a null value removes the key.
void put(FakeStore* s, const gchar* key, GVariant* value, gpointer origin_tag) {
  g_mutex_lock(&s->lock);
  if (value) {
    // Sinking turns the floating reference of a new variant into the one the table owns. For a key
    // already present, the table frees the old value and the duplicate key string.
    g_hash_table_insert(s->values, g_strdup(key), g_variant_ref_sink(value));
  } else {
    g_hash_table_remove(s->values, key);
  }
  g_mutex_unlock(&s->lock);
  // Announced only after the unlock: GMutex is not recursive, so a handler that read the store
  // again on this thread would hang.
  g_settings_backend_changed(&s->parent, key, origin_tag);
}

gboolean fake_store_write(GSettingsBackend* b, const gchar* key, GVariant* value,
                          gpointer origin_tag) {
  put(as_store(b), key, value, origin_tag);
  return TRUE;
}

void fake_store_reset(GSettingsBackend* b, const gchar* key, gpointer origin_tag) {
  put(as_store(b), key, nullptr, origin_tag);
}

gboolean fake_store_writable(GSettingsBackend*, const gchar*) { return TRUE; }

GPermission* fake_store_permission(GSettingsBackend*, const gchar*) {
  return g_simple_permission_new(TRUE);
}

// The desktop switches the mode, on the subscriber's own context: the change is dispatched
// when that context's loop first runs.
void fake_store_subscribe(GSettingsBackend* b, const gchar* name) {
  GMainContext* context = g_main_context_get_thread_default();
  // Only a subscription to the root path, made under a thread-default context, triggers the
  // change. Longer paths below the root do not match, so they add no further changes.
  if (!context || std::string_view(name) != kRootPath) return;
  GSource* change = g_idle_source_new();
  // High priority puts the change ahead of default-priority work that is ready in the same loop.
  g_source_set_priority(change, G_PRIORITY_HIGH);
  g_source_set_callback(
      change,
      [](gpointer store) -> gboolean {
        auto* s = static_cast<FakeStore*>(store);
        g_mutex_lock(&s->lock);
        auto* now = static_cast<GVariant*>(g_hash_table_lookup(s->values, kModeKey));
        // The mode flips, so each start brings a real change although the store lives on between
        // them: a missing mode becomes "auto", the next start makes it "none", the one after
        // "auto" again. The comparison stays under the lock because the string belongs to the
        // stored variant.
        const bool auto_now = now && std::string_view(g_variant_get_string(now, nullptr)) == "auto";
        g_mutex_unlock(&s->lock);
        put(s, kModeKey, g_variant_new_string(auto_now ? "none" : "auto"), nullptr);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(b), g_object_unref);
  g_source_attach(change, context);
  // The context holds its own reference once the source is attached, so this one is given up. The
  // source in turn holds a reference to the store until it is destroyed.
  g_source_unref(change);
}

void fake_store_finalize(GObject* o) {
  FakeStore* s = reinterpret_cast<FakeStore*>(o);
  g_hash_table_unref(s->values);
  g_mutex_clear(&s->lock);
  // The parent's finalize comes last, after the members of this type are released.
  G_OBJECT_CLASS(fake_store_parent_class)->finalize(o);
}

void fake_store_init(FakeStore* s) {
  g_mutex_init(&s->lock);
  // The table owns its copied keys and one reference to each value, hence the two free functions.
  s->values = g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                                    reinterpret_cast<GDestroyNotify>(g_variant_unref));
}

void fake_store_class_init(FakeStoreClass* c) {
  G_OBJECT_CLASS(c)->finalize = fake_store_finalize;
  auto* b = G_SETTINGS_BACKEND_CLASS(c);
  b->read = fake_store_read;
  b->write = fake_store_write;
  b->reset = fake_store_reset;
  b->get_writable = fake_store_writable;
  b->get_permission = fake_store_permission;
  b->subscribe = fake_store_subscribe;
}

void use_fake_store() {
  // The static initialiser runs once per process. It must come before the first use of GSettings,
  // because GLib picks its default store then and keeps it.
  static const bool installed = [] {
    ::setenv("GSETTINGS_BACKEND", "fake-store", 1);
    ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    // The extension point must exist before anything can implement it. The name given below must
    // equal the one in GSETTINGS_BACKEND.
    g_io_extension_point_register(G_SETTINGS_BACKEND_EXTENSION_POINT_NAME);
    g_io_extension_point_implement(G_SETTINGS_BACKEND_EXTENSION_POINT_NAME, fake_store_get_type(),
                                   "fake-store", 0);
    return true;
  }();
  (void)installed;
}

// Collects the pushed states; the mutex lets the watch's thread add one while the test's thread
// waits or copies.
class Pushes final : public EventSink {
 public:
  void emit(std::string_view name, const json& args) override {
    if (name != "systemProxy:stateChanged") return;
    std::lock_guard lock(mu_);
    states_.push_back(args.at(0));
    cv_.notify_all();
  }
  bool any() {
    std::unique_lock lock(mu_);
    // The predicate also accepts a push that came before the wait began; after 30 seconds without
    // one the answer is false.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !states_.empty(); });
  }
  std::vector<json> states() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> states_;
};

TEST(SystemProxyStart, AChangeWhileTheWatchStartsIsPushedOnlyAfterTheStateFileIsRead) {
  use_fake_store();
  TempDir dir;
  const std::string file = dir.file("system-proxy.json");
  const json target{{"label", "hk-01"}};
  // Each start is one more chance for the change to overtake the read.
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // Written anew for each start, so nothing saved by the previous proxy carries over. The
    // temporary stream closes at the end of this statement, before the proxy opens the file.
    std::ofstream(file, std::ios::trunc)
        << json{{"restoreOnLogin", true}, {"suspended", false}, {"target", target}}.dump();
    // Declared before the proxy and therefore destroyed after it, so the sink outlives whatever
    // may still emit into it.
    Pushes pushes;
    SystemProxy proxy(pushes, file);
    ASSERT_TRUE(pushes.any());
    auto now = proxy.handle("systemProxy:getState", json::array(), {});
    ASSERT_TRUE(now) << now.error();
    const auto states = pushes.states();
    for (const auto& s : states) {
      // A state pushed before the file was read would lack the flag and the target written above.
      EXPECT_EQ(s["supported"], true) << s.dump();
      EXPECT_EQ(s["restoreOnLogin"], true) << s.dump();
      EXPECT_EQ(s["target"], target) << s.dump();
    }
    // The first state received must also be the first one numbered; a higher revision here would
    // mean an earlier one was missed.
    EXPECT_EQ(states.front()["revision"], 1);
    EXPECT_EQ(states.back(), *now);
  }
}

}  // namespace
}  // namespace nativehost
