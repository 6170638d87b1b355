#pragma once
// Cooperative cancellation shared by clones; cancelling a token cancels all its children.
#include <velk/async/task.hpp>

#include <memory>

namespace velk::async {

namespace detail {
struct CancelNode;
struct TokenAccess;
}  // namespace detail

class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled with this one (or on its own, without affecting this one).
  CancellationToken child() const;
  // Completes once the token is cancelled. Itself cancellable (abort, race).
  Task<void> cancelled() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.node_ == b.node_; }

 private:
  friend struct detail::TokenAccess;
  explicit CancellationToken(std::shared_ptr<detail::CancelNode> node);
  std::shared_ptr<detail::CancelNode> node_;
};

}  // namespace velk::async
