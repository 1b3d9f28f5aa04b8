/*
 * Adapts a plain function to the Handler interface; the adapter owns the function and keeps the
 * default Policy.
 */
#include "pkg/kdhttp/handler.h"

namespace dpx::kdhttp {

namespace {
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(Request& req, Response& res) override { fn_(req, res); }

 private:
  HandlerFunc fn_;
};
}  // namespace

std::shared_ptr<Handler> HandlerFromFunc(HandlerFunc fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

}  // namespace dpx::kdhttp
