#pragma once

#include <atomic>
#include <bit>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "engine/appproxy/proc/socktable.h"

namespace zorv::appproxy::proc {

// Socket tables from tables; records the rows it deletes and counts reads. A row whose local
// port is in `refuse` cannot be deleted.
class FakeSocketTables : public SocketTables {
 public:
  std::vector<tcpOwnerRow> owners;
  std::vector<tcpRow> listeners;
  std::vector<tcpRow> all;
  std::vector<tcpRow> listeners6;
  std::vector<tcpRow> connections6;
  std::vector<udpRow> udp4;
  std::vector<udpRow> udp6;
  std::set<uint16_t> refuse;
  std::vector<tcpOwnerRow> deleted;
  std::atomic<int> reads{0};  // the engine's loops read from their own threads
  std::atomic<int> udpReads{0};  // the UDP owner lookups among them

  std::vector<tcpOwnerRow> tcpOwnerRows(uint16_t localPort) override {
    ++reads;
    return onPort(owners, localPort, &tcpOwnerRow::localPort);
  }
  std::vector<tcpRow> tcpRows(TcpClass cls) override {
    ++reads;
    return cls == TcpClass::Listeners ? listeners : all;
  }
  std::vector<tcpRow> tcp6Listeners() override {
    ++reads;
    return listeners6;
  }
  std::vector<tcpRow> tcp6Connections(uint16_t localPort) override {
    ++reads;
    return onPort(connections6, localPort, &tcpRow::port);
  }
  std::vector<udpRow> udpRows(bool v6, uint16_t localPort) override {
    ++reads;
    ++udpReads;
    return onPort(v6 ? udp6 : udp4, localPort, &udpRow::port);
  }
  Status deleteTcp(const tcpOwnerRow& row) override {
    if (refuse.contains(row.localPort)) return fail(errorf("access denied"));
    deleted.push_back(row);
    return {};
  }

 private:
  template <class Row>
  static std::vector<Row> onPort(std::vector<Row> rows, uint16_t port, uint16_t Row::*field) {
    if (port != 0) std::erase_if(rows, [&](const Row& r) { return r.*field != port; });
    return rows;
  }
};

// An owner-table row from decoded values (addresses host order); the raw words follow them.
inline tcpOwnerRow ownerRow(uint32_t state, uint32_t localIP, uint16_t localPort, uint32_t remoteIP,
                            uint16_t remotePort, uint32_t pid) {
  return tcpOwnerRow{state,
                     std::byteswap(localIP),
                     std::byteswap(localPort),
                     std::byteswap(remoteIP),
                     std::byteswap(remotePort),
                     pid,
                     localPort,
                     remotePort,
                     remoteIP,
                     0};
}

}  // namespace zorv::appproxy::proc
