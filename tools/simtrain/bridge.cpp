#include "tools/simtrain/bridge.h"

#include <proton/binary.hpp>
#include <proton/message.hpp>

namespace dpx::simtrain {

kdamqp::Message BridgeMessage(const std::string& address, const std::string& frame_name,
                              std::span<const std::uint8_t> bytes) {
  proton::message m;
  m.to(address);
  m.properties().put("frameName", frame_name);
  m.body(proton::binary(bytes.begin(), bytes.end()));
  return kdamqp::Message(std::move(m));
}

errors::Result<std::unique_ptr<BridgePublisher>> BridgePublisher::New(
    const kdamqp::ConnectionSettings& settings, std::string address) {
  std::unique_ptr<BridgePublisher> p(new BridgePublisher());
  p->address_ = std::move(address);
  auto conn = kdamqp::NewAMQPConnection(p->stop_, p->tasks_, settings);
  if (!conn.ok()) return conn.error();
  p->conn_ = *conn;
  p->thread_ = std::thread([raw = p.get()] { raw->Run(); });
  return p;
}

BridgePublisher::~BridgePublisher() { Stop(); }

void BridgePublisher::Publish(const std::string& frame_name, std::span<const std::uint8_t> bytes) {
  if (queue_.TrySend(BridgeMessage(address_, frame_name, bytes)) != async::QueueStatus::kOk) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void BridgePublisher::Run() {
  while (true) {
    auto [m, status] = queue_.Receive(stop_);
    if (!m) break;
    if (conn_->Send(stop_, "simtrain-bridge", address_, *m)) {
      failed_.fetch_add(1, std::memory_order_relaxed);
    } else {
      published_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void BridgePublisher::Stop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
  if (conn_) conn_->Close();
  tasks_.Wait();
}

}  // namespace dpx::simtrain
