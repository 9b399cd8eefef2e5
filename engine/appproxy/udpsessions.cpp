#include "engine/appproxy/udpsessions.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <deque>
#include <vector>

#include "engine/log/logger.h"
#include "engine/proxy/conn.h"

namespace zorv::appproxy {

namespace asio = boost::asio;

// A session's connection and queue live on the task group's one thread; `lastActive` and
// `closed` are read from others.
struct UDPSessions::session {
  udpKey key;
  std::unique_ptr<proxy::Conn> conn;
  std::deque<std::string> queue;
  bool closed = false;
  std::atomic<Clock::time_point::rep> lastActive{0};
};

UDPSessions::UDPSessions(TaskGroup& tasks, const Clock& clock, ReplyFunc onReply)
    : tasks_(tasks), clock_(clock), onReply_(std::move(onReply)) {}

UDPSessions::~UDPSessions() { CloseAll(); }

bool UDPSessions::Send(const udpKey& key, const std::string& target, const DialFunc& dial,
                       std::string datagram) {
  std::shared_ptr<session> s;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    if (refused_) return false;
    auto& slot = sessions_[key];
    if (!slot) {
      slot = std::make_shared<session>();
      slot->key = key;
      fresh = true;
    }
    s = slot;
    s->lastActive = clock_.now().time_since_epoch().count();
  }
  if (fresh) {
    bool spawned = tasks_.Spawn([this, s, target, dial]() -> asio::awaitable<void> {
      auto conn = co_await dial(target);
      if (!conn) {
        log::Debugf("[appproxy] udp dial {}: {}", target, conn.error());
        end(s);
        co_return;
      }
      if (s->closed) {
        (*conn)->close();
        co_return;
      }
      s->conn = std::move(*conn);
      while (!s->queue.empty()) {
        std::string d = std::move(s->queue.front());
        s->queue.pop_front();
        co_await s->conn->write(d);
      }
      std::vector<char> buf(65535);
      for (;;) {
        auto n = co_await s->conn->read_some(buf);
        if (!n || s->closed) break;
        s->lastActive = clock_.now().time_since_epoch().count();
        if (onReply_) onReply_(s->key, std::string(buf.data(), *n));
      }
      end(s);
    });
    if (!spawned) {
      end(s);
      return false;
    }
  }
  // The datagram goes out on the session's thread, queued while the dial is under way.
  return tasks_.Spawn([s, d = std::move(datagram)]() -> asio::awaitable<void> {
    if (s->closed) co_return;
    if (!s->conn) {
      s->queue.push_back(d);
      co_return;
    }
    co_await s->conn->write(d);
  });
}

void UDPSessions::end(const std::shared_ptr<session>& s) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s->key);
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

void UDPSessions::CloseAll() {
  std::map<udpKey, std::shared_ptr<session>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  if (all.empty()) return;
  tasks_.RunOnThread([&] {
    for (auto& [k, s] : all) {
      s->closed = true;
      s->queue.clear();
      if (s->conn) s->conn->close();
    }
  });
}

void UDPSessions::Reap(Clock::time_point now) {
  std::vector<std::shared_ptr<session>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto last = Clock::time_point{Clock::time_point::duration{it->second->lastActive.load()}};
      if (now - last >= kIdle) {
        idle.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (idle.empty()) return;
  tasks_.RunOnThread([&] {
    for (auto& s : idle) {
      s->closed = true;
      if (s->conn) s->conn->close();
    }
  });
}

void UDPSessions::Refuse() {
  std::lock_guard lock(mu_);
  refused_ = true;
}

size_t UDPSessions::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace zorv::appproxy
