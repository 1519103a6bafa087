#include "base/error.h"

namespace cv {

struct Error::Data {
  std::string text;
  Error cause;
  std::string kind;
  int code = 0;
  boost::system::error_code sys;
};

namespace {
template <typename Fill>
std::shared_ptr<const Error::Data> build(Fill fill) {
  auto d = std::make_shared<Error::Data>();
  fill(*d);
  return d;
}
}  // namespace

Error Error::make(std::string text) {
  Error e;
  e.d_ = build([&](Data& d) { d.text = std::move(text); });
  return e;
}

Error Error::wrap(std::string text, Error cause) {
  Error e;
  e.d_ = build([&](Data& d) {
    d.text = std::move(text);
    d.cause = std::move(cause);
  });
  return e;
}

Error Error::ofKind(std::string kind, std::string text, Error cause, int code) {
  Error e;
  e.d_ = build([&](Data& d) {
    d.text = std::move(text);
    d.cause = std::move(cause);
    d.kind = std::move(kind);
    d.code = code;
  });
  return e;
}

Error Error::fromCode(const boost::system::error_code& ec, std::string text) {
  Error e;
  e.d_ = build([&](Data& d) {
    d.text = text.empty() ? codeText(ec) : std::move(text);
    d.sys = ec;
  });
  return e;
}

const std::string& Error::text() const {
  // Static, because a reference is returned even when there is no node.
  static const std::string none;
  return d_ ? d_->text : none;
}

const Error& Error::cause() const {
  static const Error none;
  return d_ ? d_->cause : none;
}

std::string_view Error::kind() const { return d_ ? std::string_view(d_->kind) : std::string_view(); }

int Error::code() const { return d_ ? d_->code : 0; }

bool Error::is(const Error& target) const {
  // Without a node, target matches only an empty error. Otherwise nodes are compared, not texts:
  // two make("x") results do not match each other.
  if (!target.d_) return !d_;
  for (const Error* e = this; e->d_; e = &e->d_->cause) {
    if (e->d_ == target.d_) return true;
  }
  return false;
}

Error Error::findKind(std::string_view kind) const {
  for (const Error* e = this; e->d_; e = &e->d_->cause) {
    // The copy returned keeps its own causes but not the errors wrapped around it.
    if (e->d_->kind == kind) return *e;
  }
  return {};
}

boost::system::error_code Error::sys() const {
  for (const Error* e = this; e->d_; e = &e->d_->cause) {
    // A zero code counts as unset, so the outermost nonzero one wins.
    if (e->d_->sys) return e->d_->sys;
  }
  return {};
}

std::string errorText(const Error& e) { return e ? e.text() : std::string("<nil>"); }

Error errnoError(int e, std::string_view what) {
  const boost::system::error_code ec = errnoCode(e);
  if (what.empty()) return Error::fromCode(ec);
  return Error::fromCode(ec, std::string(what) + ": " + codeText(ec));
}

}  // namespace cv
