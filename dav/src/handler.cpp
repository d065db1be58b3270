#include "tarn/dav/handler.hpp"

#include "handler_impl.hpp"

#include <algorithm>
#include <exception>

namespace tarn::dav {

namespace {

// The path of the request target: absolute-form targets lose their scheme
// and authority; the query is dropped. A fragment cannot be part of a
// request target and is refused.
std::optional<std::string_view> target_path(const http::Request& req, bool& bad) {
  std::string_view t = req.target;
  if (t.find('#') != std::string_view::npos) {
    bad = true;
    return std::nullopt;
  }
  if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto from = t.find("//") + 2;
    auto slash = t.find('/', from);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t.empty()) t = "/";
  if (t == "*") return std::nullopt;
  return t;
}

Task<http::Response> dispatch(std::shared_ptr<Ctx> c, http::Request& req,
                              std::shared_ptr<Ctx> dest = nullptr) {
  bool bad = false;
  auto raw = target_path(req, bad);
  if (!raw) {
    if (!bad && req.method == "OPTIONS") {
      DavRequest r{req, DavPath()};
      co_return co_await do_options(*c, r);
    }
    co_return status_response(400);
  }
  auto full = DavPath::from_url(*raw);
  if (!full) {
    TARN_DEBUG(kLogTarget, "refused path {:?}: {}", std::string(*raw), full.error().to_string());
    co_return status_response(400);
  }
  auto inside = full->strip_prefix(c->prefix);
  if (!inside) {
    // Clients ask OPTIONS of any path, the server's root included.
    if (req.method == "OPTIONS") {
      DavRequest r{req, DavPath()};
      co_return co_await do_options(*c, r);
    }
    co_return status_response(404);
  }
  DavRequest r{req, std::move(*inside), raw->size() > 1 && raw->back() == '/'};
  if (c->locks) co_await remove_abandoned_lock_nulls(*c);
  const auto& m = req.method;
  if (dest && (m == "COPY" || m == "MOVE")) {
    if (dest->locks) co_await remove_abandoned_lock_nulls(*dest);
    co_return co_await do_copy_move(*c, r, m == "MOVE", dest.get());
  }
  if (m == "OPTIONS") co_return co_await do_options(*c, r);
  if (m == "GET") co_return co_await do_get(*c, r, false);
  if (m == "HEAD") co_return co_await do_get(*c, r, true);
  if (m == "PUT") co_return co_await do_put(*c, r);
  if (m == "DELETE") co_return co_await do_delete(*c, r);
  if (m == "MKCOL") co_return co_await do_mkcol(*c, r);
  if (m == "COPY") co_return co_await do_copy_move(*c, r, false);
  if (m == "MOVE") co_return co_await do_copy_move(*c, r, true);
  if (m == "PROPFIND") co_return co_await do_propfind(*c, r);
  if (m == "PROPPATCH") co_return co_await do_proppatch(*c, r);
  if (m == "LOCK") co_return co_await do_lock(*c, r);
  if (m == "UNLOCK") co_return co_await do_unlock(*c, r);
  auto resp = status_response(m == "POST" || m == "PATCH" || m == "TRACE" ? 405 : 501);
  resp.headers.set("Allow", "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK");
  co_return resp;
}

}  // namespace

std::string Ctx::href(const DavPath& path, bool collection) const {
  std::string h = path.under(prefix).url();
  if (collection && h.back() != '/') h.push_back('/');
  return h;
}

DavHandler::DavHandler(HandlerConfig config) : ctx_(std::make_shared<Context>()) {
  ctx_->fs = std::move(config.fs);
  ctx_->locks = std::move(config.locks);
  auto prefix = DavPath::from_text(config.prefix.empty() ? "/" : config.prefix);
  ctx_->prefix = prefix ? *prefix : DavPath();
  if (!prefix) TARN_ERROR(kLogTarget, "invalid handler prefix {:?}, serving at the root", config.prefix);
  ctx_->now = std::move(config.now);
  ctx_->max_xml_body = config.max_xml_body;
  ctx_->index_sort_limit = config.index_sort_limit;
  ctx_->index_budget = config.index_budget ? std::move(config.index_budget) : process_index_budget();
  ctx_->index_actions = config.index_actions;
}

DavHandler::~DavHandler() = default;

Task<http::Response> DavHandler::handle(http::Request request) {
  co_return co_await handle_across(std::move(request), *this);
}

Task<http::Response> DavHandler::handle_across(http::Request request, DavHandler& target) {
  auto c = ctx_;
  // Held for the whole request, like c: the target may leave the mount
  // table while its copy runs.
  std::shared_ptr<Ctx> dest;
  if (target.ctx_ != ctx_) dest = target.ctx_;
  std::exception_ptr failure;
  try {
    co_return co_await dispatch(c, request, dest);
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing a request sends may take the server down; whatever escaped is a
  // fault of ours, answered 500.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    TARN_ERROR(kLogTarget, "{} {} failed: {}", request.method, request.target, e.what());
  } catch (...) {
    TARN_ERROR(kLogTarget, "{} {} failed", request.method, request.target);
  }
  co_return status_response(500);
}

std::shared_ptr<MemoryBudget> process_index_budget() {
  static const auto budget = std::make_shared<MemoryBudget>(kIndexSortBudget);
  return budget;
}

std::shared_ptr<DavHandler> make_dav_handler(HandlerConfig config) {
  return std::make_shared<DavHandler>(std::move(config));
}

}  // namespace tarn::dav
