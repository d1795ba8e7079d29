/*
 * Builds immutable error values as linked chains: each node holds its complete text and a shared
 * pointer to the node it wraps, so copies share nodes.
 */
#include "base/error.h"

namespace fenno {

const std::string& Error::message() const {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::is(const Error& target) const {
  if (!target.impl_) return !impl_;
  // Compares node addresses, not texts: two separately made errors with equal messages do not
  // match.
  for (auto p = impl_; p; p = p->cause) {
    if (p == target.impl_) return true;
  }
  return false;
}

Error makeError(std::string message) {
  return Error(std::make_shared<const Error::Impl>(Error::Impl{std::move(message), nullptr}));
}

Error wrapError(std::string_view prefix, const Error& cause, std::string_view suffix) {
  if (!cause) return Error();
  std::string msg;
  msg.reserve(prefix.size() + cause.message().size() + suffix.size());
  msg.append(prefix).append(cause.message()).append(suffix);
  return Error(std::make_shared<const Error::Impl>(Error::Impl{std::move(msg), cause.impl_}));
}

}  // namespace fenno
