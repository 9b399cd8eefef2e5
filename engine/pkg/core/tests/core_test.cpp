/*
 * Drives a core instance through its whole life and checks the log handler that instances write
 * to. A small config document, varied only by log level, is loaded and turned into an instance,
 * which is then started, asked for routes and closed. The handler belongs to the process rather
 * than to an instance, so the test that replaces it puts the discarding one back when it ends.
 */
#include "engine/pkg/core/core.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace zorv::core {
namespace {

class recordingHandler : public LogHandler {
 public:
  void Handle(Severity, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  void Close() override { closed = true; }
  std::mutex mu;
  std::vector<std::string> lines;
  bool closed = false;
};

std::string doc(std::string_view level) {
  // Doubled braces are literal ones to fmt, so the level is the only thing filled in. The single
  // rule covers tcp, which leaves udp without a route.
  return fmt::format(R"({{"log":{{"loglevel":"{}"}},"outbounds":[
      {{"tag":"direct","protocol":"freedom"}}],
    "routing":{{"rules":[{{"type":"field","network":"tcp","outboundTag":"direct"}}]}}}})",
                     level);
}

std::unique_ptr<Instance> instance(std::string_view level) {
  auto cfg = LoadConfig(doc(level));
  EXPECT_TRUE(cfg.has_value());
  auto inst = Instance::New(std::move(*cfg));
  EXPECT_TRUE(inst.has_value());
  return std::move(*inst);
}

TEST(CoreInstance, LifeCycleGatesRoutes) {
  auto inst = instance("none");
  EXPECT_EQ(inst->Route(Network::TCP).error().text(), "instance not started");
  ASSERT_TRUE(inst->Start().has_value());
  // Starting an instance that already runs is an error, not a no-op.
  EXPECT_FALSE(inst->Start().has_value());
  auto hops = inst->Route(Network::TCP);
  ASSERT_TRUE(hops.has_value());
  ASSERT_EQ(hops->size(), 1u);
  EXPECT_EQ(hops->front()->tag, "direct");
  EXPECT_EQ(inst->Route(Network::UDP).error().text(), "no route for udp");
  inst->Close();
  inst->Close();
  EXPECT_FALSE(inst->Running());
  EXPECT_EQ(inst->Route(Network::TCP).error().text(), "instance closed");
  // Closing is final: a closed instance cannot be started again.
  EXPECT_EQ(inst->Start().error().text(), "instance closed");
}

TEST(CoreInstance, LogHandlerIsReplaceableAndLevelNoneIsSilent) {
  auto first = std::make_shared<recordingHandler>();
  auto second = std::make_shared<recordingHandler>();
  RegisterLogHandler(first);
  RegisterLogHandler(second);
  // Registering a handler closes the one it replaces.
  EXPECT_TRUE(first->closed);
  EXPECT_FALSE(second->closed);

  auto quiet = instance("none");
  ASSERT_TRUE(quiet->Start().has_value());
  quiet->Close();
  EXPECT_TRUE(second->lines.empty());

  auto chatty = instance("debug");
  ASSERT_TRUE(chatty->Start().has_value());
  chatty->Close();
  // Both lines went to the handler registered last; the count is 1 because the document has one
  // outbound.
  EXPECT_EQ(second->lines,
            (std::vector<std::string>{"instance started, 1 outbounds", "instance closed"}));
  EXPECT_TRUE(first->lines.empty());
  RegisterLogHandler(DiscardLogHandler());
}

}  // namespace
}  // namespace zorv::core
