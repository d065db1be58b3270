// Properties: the live ones the handler computes, dead ones from the file
// system, and one <response> of a PROPFIND answer.
#pragma once

#include "handler_impl.hpp"

namespace tarn::dav {

enum class LiveProp {
  ResourceType,
  ContentLength,
  LastModified,
  CreationDate,
  ETag,
  ContentType,
  DisplayName,
  SupportedLock,
  LockDiscovery,
  QuotaAvailable,
  QuotaUsed,
};

// The live property of that name, if it is one (they are all protected:
// PROPPATCH cannot change them).
std::optional<LiveProp> live_prop(const PropName& name);

struct PropQuery {
  enum Kind { AllProp, PropNames, Prop } kind = AllProp;
  // Prop: the properties asked for; AllProp: those of DAV:include.
  std::vector<PropName> props;
};

// What one entry is written from.
struct EntryInfo {
  Ctx& ctx;
  const DavPath& path;
  const Metadata& meta;
  bool have_props;
  const std::optional<Quota>& quota;
  // Dead properties the listing brought along, if any.
  const std::optional<std::vector<DavProp>>* props = nullptr;
};

// Appends the value element of a live property; false when the resource
// has no such property (a collection has no getcontentlength).
bool write_live(std::string& out, LiveProp p, EntryInfo& e);
void write_prop_name(std::string& out, const PropName& name);
void write_dead_prop(std::string& out, const DavProp& prop);
// Whether answering `query` reads dead properties.
bool needs_dead_props(const PropQuery& query);
// Appends one <D:response> for the resource.
Task<void> write_entry(const PropQuery& query, EntryInfo& e, std::string& out);

}  // namespace tarn::dav
