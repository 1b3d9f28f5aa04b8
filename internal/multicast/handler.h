// The view of the frame store that the VT measurements sender reads (and
// that tests can stand in for).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/store/store.h"

namespace dpx::multicast {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual void Add(const std::string& frame, store::Measurement measurement) = 0;
  virtual std::vector<store::Message> GetAllMessages() const = 0;
  virtual bool IsEmpty() const = 0;
};

// Storage over the service's store.
class StoreStorage final : public Storage {
 public:
  explicit StoreStorage(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  void Add(const std::string& frame, store::Measurement m) override {
    store_->Add(frame, std::move(m));
  }
  std::vector<store::Message> GetAllMessages() const override { return store_->GetAllMessages(); }
  bool IsEmpty() const override { return store_->IsEmpty(); }

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace dpx::multicast
