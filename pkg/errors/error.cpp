/*
 * Builds errors as shared, immutable nodes that link to the errors they wrap, so copying an Error
 * copies only a pointer, and that pointer is its identity. Wrap, Annotate and Join work out a
 * message and hand it to Compose, which drops empty errors before making the node. Is later
 * follows those links to search for a target node.
 */
#include "pkg/errors/error.h"

#include <unordered_set>

namespace dpx::errors {

struct Error::Node {
  std::string message;
  std::vector<Error> wrapped;
};

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

bool Error::Is(const Error& target) const {
  // With an empty error on either side the pointers decide: empty matches empty and nothing else.
  if (!node_ || !target.node_) return node_ == target.node_;
  // Depth-first through the wrapped errors; joined errors form a tree, and a
  // shared sub-error is only visited once.
  std::vector<const Node*> todo{node_.get()};
  std::unordered_set<const Node*> seen;
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (n == target.node_.get()) return true;
    if (!seen.insert(n).second) continue;
    for (const auto& w : n->wrapped) {
      if (w.node_) todo.push_back(w.node_.get());
    }
  }
  return false;
}

std::vector<Error> Error::Unwrap() const { return node_ ? node_->wrapped : std::vector<Error>{}; }

Error New(std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), {}}));
}

Error Compose(std::string message, std::vector<Error> wrapped) {
  std::erase_if(wrapped, [](const Error& e) { return !e; });
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(message), std::move(wrapped)}));
}

Error Wrap(const Error& outer, const Error& cause) {
  if (!cause) return outer;
  if (!outer) return cause;
  return Compose(outer.Message() + ": " + cause.Message(), {outer, cause});
}

Error Annotate(std::string_view context, const Error& cause) {
  if (!cause) return {};
  return Compose(std::string(context) + ": " + cause.Message(), {cause});
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string message;
  for (const auto& e : errs) {
    if (!e) continue;
    // Testing kept rather than the loop position means skipped errors leave no stray break: {a,
    // empty, b} gives "a\nb".
    if (!kept.empty()) message += '\n';
    message += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  // Even a single kept error gets a new node, so the result is not == to it, though Is() still
  // finds it.
  return Compose(std::move(message), std::move(kept));
}

}  // namespace dpx::errors
