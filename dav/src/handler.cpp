#include "tarn/dav/handler.hpp"

#include "handler_impl.hpp"
#include "tarn/dav/error_page.hpp"

#include <algorithm>
#include <exception>
#include <optional>

namespace tarn::dav {

namespace {

using MethodFn = Task<http::Response> (*)(Ctx&, DavRequest&);
struct Method {
  std::string_view name;
  MethodFn serve;
};
// Every method the handler serves, in the order an Allow field names them:
// the dispatch and every Allow field read this one list.
constexpr Method kMethods[] = {
    {"OPTIONS", do_options},
    {"GET", [](Ctx& c, DavRequest& r) { return do_get(c, r, false); }},
    {"HEAD", [](Ctx& c, DavRequest& r) { return do_get(c, r, true); }},
    {"PUT", do_put},
    {"DELETE", do_delete},
    {"MKCOL", do_mkcol},
    {"COPY", [](Ctx& c, DavRequest& r) { return do_copy_move(c, r, false); }},
    {"MOVE", [](Ctx& c, DavRequest& r) { return do_copy_move(c, r, true); }},
    {"PROPFIND", do_propfind},
    {"PROPPATCH", do_proppatch},
    {"LOCK", do_lock},
    {"UNLOCK", do_unlock},
};

// A method the handler does not serve: 405 for those of HTTP that a file
// server could be asked (RFC 9110 section 15.5.6), 501 for any other,
// both with the methods the resource does allow.
Task<http::Response> not_served(Ctx& c, DavRequest& r) {
  const auto& m = r.http.method;
  auto meta = co_await c.fs->metadata(r.path);
  auto resp = status_response(m == "POST" || m == "PATCH" || m == "TRACE" ? 405 : 501);
  resp.headers.set("Allow", allow_field(c, resource_of(meta)));
  co_return resp;
}

Task<http::Response> dispatch(std::shared_ptr<Ctx> c, http::Request& req,
                              const ParsedRequest& parsed, std::shared_ptr<Ctx> dest) {
  const auto& m = req.method;
  // "*" and paths outside the prefix: clients ask OPTIONS of any path, the
  // server's root included.
  std::optional<DavPath> inside;
  if (!parsed.target.asterisk) inside = parsed.target.url.path.strip_prefix(c->prefix);
  if (!inside) {
    if (m == "OPTIONS") {
      DavRequest r{req, DavPath()};
      co_return co_await do_options(*c, r);
    }
    co_return status_response(parsed.target.asterisk ? 400 : 404);
  }
  DavRequest r{req, std::move(*inside), parsed.target.url.trailing_slash, &parsed.destination};
  if (c->locks) co_await remove_abandoned_lock_nulls(*c);
  if (dest && (m == "COPY" || m == "MOVE")) {
    if (dest->locks) co_await remove_abandoned_lock_nulls(*dest);
    co_return co_await do_copy_move(*c, r, m == "MOVE", dest.get());
  }
  auto method = std::find_if(std::begin(kMethods), std::end(kMethods),
                             [&](const Method& entry) { return entry.name == m; });
  if (method == std::end(kMethods)) co_return co_await not_served(*c, r);
  co_return co_await method->serve(*c, r);
}

// One request from start to answer. `dest` is the handler the Destination
// lies under when it is another one; both are held for the whole request,
// as either may leave the mount table while it runs.
Task<http::Response> run(std::shared_ptr<Ctx> c, http::Request request, ParsedRequest parsed,
                         std::shared_ptr<Ctx> dest) {
  std::optional<http::Response> answer;
  std::exception_ptr failure;
  try {
    answer.emplace(co_await dispatch(c, request, parsed, std::move(dest)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Nothing a request sends may take the server down; whatever escaped
    // is a fault of ours, answered 500.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      TARN_ERROR(kLogTarget, "{} {} failed: {}", request.method, request.target, e.what());
    } catch (...) {
      TARN_ERROR(kLogTarget, "{} {} failed", request.method, request.target);
    }
    answer.emplace(status_response(500));
  }
  // A browser that followed a link gets its errors as a page with a way
  // back.
  std::string_view accept = request.headers.get("accept").value_or("");
  co_return co_await error_page_for(request.method, accept, request.target, std::move(*answer));
}

}  // namespace

// The root's URL already ends in "/", and the check keeps it from getting a second one.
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
  if (!prefix)
    TARN_ERROR(kLogTarget, "invalid handler prefix {:?}, serving at the root", config.prefix);
  ctx_->now = std::move(config.now);
  ctx_->max_xml_body = config.max_xml_body;
  ctx_->index_sort_limit = config.index_sort_limit;
  ctx_->index_budget = config.index_budget ? std::move(config.index_budget)
                                           : process_index_budget();
  ctx_->index_actions = config.index_actions;
}

DavHandler::~DavHandler() = default;

// (Each argument of run() named first: g++ 12 mishandles temporaries
// inside a co_await.)
Task<http::Response> DavHandler::handle(http::Request request) {
  auto parsed = parse_request(request);
  if (!parsed) {
    TARN_DEBUG(kLogTarget, "refused target {:?}: {}", request.target, parsed.error().to_string());
    co_return status_response(400);
  }
  std::shared_ptr<Ctx> none;
  co_return co_await run(ctx_, std::move(request), std::move(*parsed), std::move(none));
}

Task<http::Response> DavHandler::serve_within(http::Request request, ParsedRequest parsed) {
  std::shared_ptr<Ctx> none;
  co_return co_await run(ctx_, std::move(request), std::move(parsed), std::move(none));
}

Task<http::Response> DavHandler::copy_move_into(http::Request request, ParsedRequest parsed,
                                                DavHandler& into) {
  std::shared_ptr<Ctx> dest;
  if (into.ctx_ != ctx_) dest = into.ctx_;
  co_return co_await run(ctx_, std::move(request), std::move(parsed), std::move(dest));
}

std::shared_ptr<MemoryBudget> process_index_budget() {
  static const auto budget = std::make_shared<MemoryBudget>(kIndexSortBudget);
  return budget;
}

std::string allow_field(const FsAbilities& can, bool locks, Resource what) {
  std::string out;
  for (const auto& m : kMethods) {
    if (!locks && (m.name == "LOCK" || m.name == "UNLOCK")) continue;
    if (!can.folders && m.name == "MKCOL") continue;
    if (!can.moves && (m.name == "COPY" || m.name == "MOVE")) continue;
    // RFC 4918 section 9.3.1: MKCOL makes what is not there yet.
    if (what != Resource::Any && m.name == "MKCOL") continue;
    if (what == Resource::Collection && m.name == "PUT") continue;
    if (!out.empty()) out += ", ";
    out += m.name;
  }
  return out;
}

std::shared_ptr<DavHandler> make_dav_handler(HandlerConfig config) {
  return std::make_shared<DavHandler>(std::move(config));
}

}  // namespace tarn::dav
