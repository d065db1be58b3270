// Live properties and the entries of a PROPFIND answer.
#include "props.hpp"

#include <fmt/format.h>

namespace tarn::dav {

namespace {

// `in_allprop` decides whether an allprop answer writes the property unasked; the others appear
// there only when the query's include list names them.
struct LiveDef {
  LiveProp id;
  std::string_view name;
  bool in_allprop;
};

// The row order is also the order of output for allprop and propname. A new LiveProp needs a row
// here as well as a case in write_live(), which takes its tag name from this table.
constexpr LiveDef kLive[] = {
    {LiveProp::ResourceType, "resourcetype", true},
    {LiveProp::ContentLength, "getcontentlength", true},
    {LiveProp::LastModified, "getlastmodified", true},
    {LiveProp::CreationDate, "creationdate", true},
    {LiveProp::ETag, "getetag", true},
    {LiveProp::ContentType, "getcontenttype", true},
    {LiveProp::DisplayName, "displayname", false},
    {LiveProp::SupportedLock, "supportedlock", true},
    {LiveProp::LockDiscovery, "lockdiscovery", true},
    // RFC 4331 section 3: never part of allprop.
    {LiveProp::QuotaAvailable, "quota-available-bytes", false},
    {LiveProp::QuotaUsed, "quota-used-bytes", false},
};

constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
    "</D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
    "</D:locktype></D:lockentry>";

// The D prefix is used but not declared here, so the document around this output has to bind it to
// "DAV:".
void open_tag(std::string& out, std::string_view name) {
  out += "<D:";
  out += name;
  out += '>';
}
void close_tag(std::string& out, std::string_view name) {
  out += "</D:";
  out += name;
  out += '>';
}

}  // namespace

// The match is exact, case included. A DAV: name that is not in the table counts as a dead
// property for the callers here.
std::optional<LiveProp> live_prop(const PropName& name) {
  if (name.ns != kDavNs) return std::nullopt;
  for (const auto& d : kLive) {
    if (d.name == name.name) return d.id;
  }
  return std::nullopt;
}

void write_prop_name(std::string& out, const PropName& name) {
  if (name.ns == kDavNs) {
    out += "<D:";
    out += name.name;
    out += "/>";
    return;
  }
  // Outside DAV: the element declares its own namespace as the default one, so no prefix has to be
  // chosen. The local name goes in unescaped and must already be a valid XML name; only the
  // namespace is escaped.
  out += '<';
  out += name.name;
  out += " xmlns=\"";
  xml_escape_into(out, name.ns);
  out += "\"/>";
}

void write_dead_prop(std::string& out, const DavProp& prop) {
  if (prop.xml.empty()) return write_prop_name(out, prop.name);
  out += '<';
  out += prop.name.name;
  out += " xmlns=\"";
  xml_escape_into(out, prop.name.ns);
  out += "\">";
  // The stored value is inner XML and goes in as it is, so it must be well formed. Unprefixed
  // elements in it fall into the property's own namespace, which the wrapper makes the default.
  out += prop.xml;
  out += "</";
  out += prop.name.name;
  out += '>';
}

// Each case tests for absence before it writes, so a false return leaves `out` untouched and
// callers can pass their real buffer. Cases that write a complete element return at once; the
// others break to the shared close_tag() at the end.
bool write_live(std::string& out, LiveProp p, EntryInfo& e) {
  std::string_view name;
  for (const auto& d : kLive) {
    if (d.id == p) name = d.name;
  }
  const Metadata& m = e.meta;
  switch (p) {
    case LiveProp::ResourceType:
      out += m.is_dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
      return true;
    case LiveProp::ContentLength:
      if (m.is_dir) return false;
      open_tag(out, name);
      out += std::to_string(m.length);
      break;
    case LiveProp::LastModified:
      open_tag(out, name);
      out += http_date(m.modified);
      break;
    case LiveProp::CreationDate:
      open_tag(out, name);
      // Without a creation time the modification time stands in, so this property is present for
      // each resource.
      out += iso8601(m.created ? *m.created : m.modified);
      break;
    case LiveProp::ETag:
      open_tag(out, name);
      xml_escape_into(out, etag_of(m));
      break;
    case LiveProp::ContentType:
      if (m.is_dir) return false;
      open_tag(out, name);
      out += content_type_for(e.path.name());
      break;
    case LiveProp::DisplayName:
      open_tag(out, name);
      xml_escape_into(out, e.path.name());
      break;
    case LiveProp::SupportedLock:
      if (!e.ctx.locks) return false;
      open_tag(out, name);
      out += kSupportedLock;
      break;
    case LiveProp::LockDiscovery:
      if (!e.ctx.locks) {
        // With no lock table the property still exists, as an empty element, whereas supportedlock
        // above is then absent.
        out += "<D:lockdiscovery/>";
        return true;
      }
      open_tag(out, name);
      out += lockdiscovery_xml(e.ctx, e.path);
      break;
    case LiveProp::QuotaAvailable:
      // Free space may be unknown while usage is known: in that case this property is absent but
      // quota-used-bytes is still answered.
      if (!e.quota || !e.quota->available) return false;
      open_tag(out, name);
      out += std::to_string(*e.quota->available);
      break;
    case LiveProp::QuotaUsed:
      if (!e.quota) return false;
      open_tag(out, name);
      out += std::to_string(e.quota->used);
      break;
  }
  close_tag(out, name);
  return true;
}

std::string activelock_xml(Ctx& c, const ActiveLock& lock) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += lock.details.shared ? "<D:shared/>" : "<D:exclusive/>";
  out += "</D:lockscope><D:depth>";
  out += lock.details.zero_depth ? "0" : "infinity";
  out += "</D:depth>";
  if (!lock.details.owner_xml.empty()) {
    // The owner's XML is inserted unescaped. The wrapper makes DAV: the default namespace, so
    // unprefixed elements inside it belong to DAV:.
    out += "<owner xmlns=\"DAV:\">" + lock.details.owner_xml + "</owner>";
  }
  // The cast drops fractions, so 59.9 seconds left reads as Second-59. The lock may run out
  // between its lookup and this clock reading, hence the floor at 0.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(lock.expiry - c.clock()).count();
  out += fmt::format("<D:timeout>Second-{}</D:timeout>", left < 0 ? 0 : left);
  out += "<D:locktoken><D:href>";
  xml_escape_into(out, lock.token);
  out += "</D:href></D:locktoken><D:lockroot><D:href>";
  xml_escape_into(out, c.href(lock.details.root, false));
  out += "</D:href></D:lockroot></D:activelock>";
  return out;
}

std::string lockdiscovery_xml(Ctx& c, const DavPath& path) {
  std::string out;
  if (!c.locks) return out;
  for (const auto& l : c.locks->covering(c.clock(), path)) out += activelock_xml(c, l);
  return out;
}

bool needs_dead_props(const PropQuery& query) {
  // allprop and propname both list dead properties. A query by name needs them as soon as one name
  // is not live; one for getetag alone does not.
  if (query.kind != PropQuery::Prop) return true;
  for (const auto& n : query.props) {
    if (!live_prop(n)) return true;
  }
  return false;
}

Task<void> write_entry(const PropQuery& query, EntryInfo& e, std::string& out) {
  std::string ok;
  std::string missing;
  auto& fs = *e.ctx.fs;
  switch (query.kind) {
    case PropQuery::AllProp: {
      for (const auto& d : kLive) {
        if (d.in_allprop) write_live(ok, d.id, e);
      }
      if (e.props && e.props->has_value()) {
        for (const auto& p : **e.props) {
          if (!live_prop(p.name)) write_dead_prop(ok, p);
        }
      } else if (e.have_props) {
        if (auto dead = co_await fs.get_props(e.path, true)) {
          for (const auto& p : *dead) {
            if (!live_prop(p.name)) write_dead_prop(ok, p);
          }
        }
      }
      for (const auto& n : query.props) {  // DAV:include
        if (auto id = live_prop(n)) {
          if (!write_live(ok, *id, e)) write_prop_name(missing, n);
        }
      }
      break;
    }
    case PropQuery::PropNames: {
      for (const auto& d : kLive) {
        std::string scratch;
        if (write_live(scratch, d.id, e))
          write_prop_name(ok, PropName{std::string(kDavNs), std::string(d.name)});
      }
      if (e.props && e.props->has_value()) {
        for (const auto& p : **e.props) {
          if (!live_prop(p.name)) write_prop_name(ok, p.name);
        }
      } else if (e.have_props) {
        if (auto dead = co_await fs.get_props(e.path, false)) {
          for (const auto& p : *dead) {
            if (!live_prop(p.name)) write_prop_name(ok, p.name);
          }
        }
      }
      break;
    }
    case PropQuery::Prop: {
      for (const auto& n : query.props) {
        if (auto id = live_prop(n)) {
          if (!write_live(ok, *id, e)) write_prop_name(missing, n);
          continue;
        }
        FsResult<std::string> v = FsErrc::NotFound;
        if (e.props && e.props->has_value()) {
          for (const auto& p : **e.props) {
            if (p.name == n) v = p.xml;
          }
        } else if (e.have_props) {
          v = co_await fs.get_prop(e.path, n);
        }
        if (v) {
          write_dead_prop(ok, DavProp{n, std::move(*v)});
        } else {
          write_prop_name(missing, n);
        }
      }
      break;
    }
  }
  out += "<D:response><D:href>";
  xml_escape_into(out, e.ctx.href(e.path, e.meta.is_dir));
  out += "</D:href>";
  if (!ok.empty() || missing.empty()) {
    out += "<D:propstat><D:prop>";
    out += ok;
    out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  }
  if (!missing.empty()) {
    out += "<D:propstat><D:prop>";
    out += missing;
    out += "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  }
  out += "</D:response>";
}

}  // namespace tarn::dav
