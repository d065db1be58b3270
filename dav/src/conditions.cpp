#include "handler_impl.hpp"

#include "if_header.hpp"

#include <algorithm>
#include <map>

namespace tarn::dav {

namespace {

bool is_weak(std::string_view tag) { return tag.starts_with("W/"); }
std::string_view opaque(std::string_view tag) { return is_weak(tag) ? tag.substr(2) : tag; }

// A weak tag never matches here, not even an identical one: W/"a" against W/"a" is false, while
// weak_match accepts that pair.
bool strong_match(std::string_view a, std::string_view b) {
  return !is_weak(a) && !is_weak(b) && a == b;
}
bool weak_match(std::string_view a, std::string_view b) { return opaque(a) == opaque(b); }

// Comma-separated entity tags ("*" is handled by the callers).
std::vector<std::string_view> tag_list(std::string_view v) {
  // The views point into `v`, so the header text must outlive the list. Commas inside quotes do
  // not split: "a,b", W/"c" yields "a,b" and W/"c", quotes and prefix kept.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < v.size()) {
    while (pos < v.size() && (v[pos] == ' ' || v[pos] == ',' || v[pos] == '\t')) ++pos;
    if (pos >= v.size()) break;
    std::size_t start = pos;
    if (v.substr(pos, 2) == "W/") pos += 2;
    if (pos < v.size() && v[pos] == '"') {
      auto end = v.find('"', pos + 1);
      // An unterminated quote takes the rest of the header as one tag, so the loop still ends.
      pos = end == std::string_view::npos ? v.size() : end + 1;
    } else {
      while (pos < v.size() && v[pos] != ',') ++pos;
    }
    out.push_back(v.substr(start, pos - start));
  }
  return out;
}

bool lock_covers(const ActiveLock& lock, const DavPath& path) {
  return lock.details.root == path ||
         (!lock.details.zero_depth && lock.details.root.contains(path));
}

}  // namespace

Task<FsResult<IfOutcome>> evaluate_if(Ctx& c, DavRequest& r, Ctx* other) {
  IfOutcome out;
  auto header = r.http.headers.get("if");
  if (!header) co_return out;
  auto lists = parse_if_header(*header);
  if (!lists) co_return FsError(FsErrc::Forbidden, lists.error().to_string());
  // Entity tags by handler and path text.
  std::map<std::pair<const Ctx*, std::string>, std::optional<std::string>> etags;
  out.ok = false;
  for (const auto& list : *lists) {
    std::optional<DavPath> resource = r.path;
    Ctx* owner = &c;  // whose tree the resource lies in
    if (list.tag) {
      auto ref = parse_url_ref(*list.tag, r.http);
      auto parsed = in_tree(c, ref);
      if (!parsed.path && parsed.problem == RefProblem::OutsidePrefix && other) {
        parsed = in_tree(*other, ref);
        owner = other;
      }
      resource = parsed.path;
    }
    bool holds = resource.has_value();
    for (const auto& cond : list.conditions) {
      if (!holds) break;
      bool v;
      if (cond.is_etag) {
        auto key = std::make_pair(static_cast<const Ctx*>(owner), resource->str());
        if (!etags.contains(key)) {
          auto meta = co_await owner->fs->metadata(*resource);
          etags[key] = meta ? std::optional<std::string>(etag_of(*meta)) : std::nullopt;
        }
        const auto& current = etags[key];
        v = current && strong_match(*current, cond.value);
      } else {
        auto lock = owner->locks ? owner->locks->find(owner->clock(), cond.value) : std::nullopt;
        v = lock && lock_covers(*lock, *resource);
      }
      if (cond.negated) v = !v;
      holds = v;
    }
    if (holds) {
      out.ok = true;
      for (const auto& cond : list.conditions) {
        if (!cond.is_etag && !cond.negated) out.tokens.push_back(cond.value);
      }
    }
  }
  co_return out;
}

std::optional<http::Response> check_locks(Ctx& c, const std::vector<std::string>& tokens,
                                          const DavPath& path, bool members, bool parent) {
  if (!c.locks) return std::nullopt;
  auto now = c.clock();
  auto locks = c.locks->covering(now, path);
  if (members) {
    for (auto& l : c.locks->within(now, path)) {
      // covering() has already returned the locks rooted at `path` itself; skipping them avoids
      // duplicates.
      if (l.details.root != path) locks.push_back(std::move(l));
    }
  }
  if (parent && !path.is_root()) {
    // A Depth 0 lock on the parent guards its list of members.
    for (auto& l : c.locks->covering(now, path.parent())) {
      // Depth infinity locks that reach the parent also reach `path` and are already in the list.
      if (l.details.zero_depth) locks.push_back(std::move(l));
    }
  }
  auto submitted = [&](const std::string& t) {
    return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
  };
  // One submitted shared token answers for all the shared locks gathered: with shared locks A and
  // B, sending A alone passes. An exclusive lock needs its own token.
  bool shared_held = std::any_of(locks.begin(), locks.end(), [&](const ActiveLock& l) {
    return l.details.shared && submitted(l.token);
  });
  for (const auto& l : locks) {
    if (submitted(l.token) || (l.details.shared && shared_held)) continue;
    std::string inner = "<D:href>" + xml_escape(c.href(l.details.root, false)) + "</D:href>";
    return precondition_response(423, "lock-token-submitted", inner);
  }
  return std::nullopt;
}

// `meta` is null when the resource does not exist. An entity-tag header takes precedence over its
// date counterpart, which is then not looked at.
std::optional<http::Response> check_http_conditions(DavRequest& r, const Metadata* meta,
                                                    bool read_method) {
  std::string etag = meta ? etag_of(*meta) : std::string();
  auto not_modified = [&] {
    http::Response resp;
    resp.status = 304;
    resp.headers.set("ETag", etag);
    return resp;
  };
  if (auto im = r.http.headers.get("if-match")) {
    bool pass = false;
    if (*im == "*") {
      pass = meta != nullptr;
    } else if (meta) {
      for (auto t : tag_list(*im)) pass = pass || strong_match(t, etag);
    }
    if (!pass) return status_response(412);
  } else if (auto ius = r.http.headers.get("if-unmodified-since"); ius && meta) {
    auto when = parse_http_date(*ius);
    // HTTP dates carry whole seconds, so a file modified at 10.7 s is reported as 10. Comparing
    // with 10 + 1 counts it as unchanged; a date that does not parse is ignored.
    if (when && meta->modified >= *when + std::chrono::seconds(1)) return status_response(412);
  }
  if (auto inm = r.http.headers.get("if-none-match")) {
    bool match = false;
    if (*inm == "*") {
      match = meta != nullptr;
    } else if (meta) {
      for (auto t : tag_list(*inm)) match = match || weak_match(t, etag);
    }
    // A match implies `meta` is set, so the 304 carries a real tag.
    if (match) return read_method ? not_modified() : status_response(412);
  } else if (auto ims = r.http.headers.get("if-modified-since"); ims && meta && read_method) {
    auto when = parse_http_date(*ims);
    if (when && meta->modified < *when + std::chrono::seconds(1)) return not_modified();
  }
  return std::nullopt;
}

Task<std::optional<http::Response>> check_write(Ctx& c, DavRequest& r, const DavPath& path,
                                                bool members, bool parent,
                                                std::vector<std::string>* tokens_out) {
  auto outcome = co_await evaluate_if(c, r);
  if (!outcome) co_return status_response(400);
  if (!outcome->ok) co_return status_response(412);
  if (auto locked = check_locks(c, outcome->tokens, path, members, parent)) co_return locked;
  // Tokens are handed over only when every check passed; on a refusal `tokens_out` is left
  // untouched.
  if (tokens_out) *tokens_out = std::move(outcome->tokens);
  co_return std::nullopt;
}

}  // namespace tarn::dav
