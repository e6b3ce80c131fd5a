// TqzConfigManager: the registry of service instances kept in the store. Every service has a key
// below "/kesta/Software/kesta module15 daemon/Services", with one key per cluster node and one
// per instance below it; instances publish their token, process id, port and address there, and
// later their ready state. Also: the address and token of a service instance, the registration
// for change events at the main daemon over HTTP, and the mirror of a tree of permission objects.
#include <unistd.h>

#include <algorithm>

#include "CodePage.h"
#include "Exceptions.h"
#include "Module.h"
#include "SysUtils.h"
#include "qzConfigManager.h"
#include "qzConversion.h"
#include "qzKesta.h"
#include "qzNet.h"
#include "qzTools.h"
#include "qzToolsEvo2.h"

namespace {

constexpr char16_t kServicesKey[] = u"/kesta/Software/kesta module15 daemon/Services";
// Instance counts read from the store are clamped to this bound in InstanceRange, so a damaged
// "Instances" value cannot make the ready-state loops run almost endlessly.
constexpr int64_t kMaxInstances = 1024;
constexpr int32_t kMainDaemonPort = 4040;

// An empty or null value, or one that fails to convert, gives 0. A missing or non-numeric NodeId,
// Instances or RootPort therefore counts as 0 instead of throwing out of the caller.
int64_t AsNumber(const Variant& v) {
  try {
    return v.IsEmptyOrNull() ? 0 : v.AsInt64();
  } catch (...) {
    return 0;
  }
}

// The file name part of a path (either separator), lower-cased.
UnicodeString ProgramName(const UnicodeString& path) {
  // Both separators are searched, so a stored path written with either kind of slash yields its
  // file name. Lower-casing makes the comparisons below ignore case: "C:\Bin\Svc.EXE" and
  // "/opt/bin/svc.exe" both give "svc.exe".
  const std::size_t slash = path.find_last_of(u"/\\");
  return LowerCaseStr(slash == UnicodeString::npos ? path : path.substr(slash + 1));
}

// The running program's name is compared with each service's "ServicePath" to find the services
// this process is an instance of.
UnicodeString RunningProgram() { return ProgramName(platform::Utf8ToWide(platform::ProcessExecutableName())); }

// Instance numbers of a cluster node: 0 .. n-1 on the node whose "NodeId" is 0, else 1 .. n.
std::pair<int64_t, int64_t> InstanceRange(int64_t nodeId, int64_t instances) {
  // Example: nodeId 0 with 3 instances gives 0..2, and nodeId 2 with 3 gives 1..3. On node 0, an
  // instance count of 0 gives (0, -1), so loops over the range run zero times.
  instances = std::clamp<int64_t>(instances, 0, kMaxInstances);
  return nodeId == 0 ? std::make_pair(int64_t{0}, instances - 1) : std::make_pair(int64_t{1}, instances);
}

UnicodeString Number(int64_t n) { return platform::ToU16(std::to_string(n)); }

}  // namespace

// Each service whose ServicePath names this program gets this process's token and pid under this
// cluster node's instance key. So does another program's service whose RootPort + InstanceId
// equals InstancePort (RootPort 5000, InstanceId 2, port 5002 matches). The result is true if at
// least one service was written; write failures are not checked.
bool TqzConfigManager::PublishInstanceToken(const TIdType& Token, int32_t InstanceId, int32_t InstancePort) {
  const UnicodeString program = RunningProgram();
  const bool ssl = ValueIsTrue(GetConfigValue(u"/kesta/Software/Basics/HTTP/SSL", u"Active", Variant(false), false));
  const bool manual =
      ValueIsTrue(GetConfigValue(u"/kesta/Software/Basics/Common", u"ManualServiceUrlConfig", Variant(false), false));
  const int32_t node = TqzKesta::GetClusterNode();
  TConfigNodes services;
  // If the services cannot be listed, nothing is written and the result is false.
  if (!GetChildNodes(kServicesKey, services, true)) return false;
  bool result = false;
  for (const TConfigNode& service : services) {
    const UnicodeString serviceKey = Convert2VisKey(service.Key);
    const UnicodeString path = TqzTypes::VarToStrExt(GetConfigValue(serviceKey, u"ServicePath", Variant(u""), false));
    if (ProgramName(path) != program) {
      // Another program's entry matches by port only where it names a root port.
      if (InstancePort <= 0 || !ConfigValueExists(serviceKey, u"RootPort")) continue;
      const int64_t rootPort = AsNumber(GetConfigValue(serviceKey, u"RootPort", Variant(int32_t{0}), false));
      if (int64_t{InstancePort} != rootPort + InstanceId) continue;
    }
    const UnicodeString key = TqzKesta::GetN7ClusterNodeServicePath(service.Name, node, InstanceId);
    SetConfigValue(key, u"InstanceToken", Variant::FromAnsi(Token.str()));
    SetConfigValue(key, u"InstanceHandle", Variant::FromInteger(varLongWord, static_cast<int64_t>(::getpid())));
    // Port and URL are published only when a port is given and manual URL configuration is off.
    // Otherwise an "InstanceUrl" already in the store stays as it was.
    if (InstancePort > 0 && !manual) {
      const AnsiString url =
          TqzNet::BuildUrl(ssl, TqzTools::GetComputerNameEx(3), InstancePort, UnicodeString(), {}, qzENC_None);
      SetConfigValue(key, u"InstancePort", Variant(InstancePort));
      SetConfigValue(key, u"InstanceUrl", Variant(platform::AnsiToWide(url)));
    }
    result = true;
  }
  return result;
}

// Only the first service whose ServicePath names this program is marked ready. Unlike
// PublishInstanceToken, there is no RootPort match here, so an instance found only by port is
// never marked.
bool TqzConfigManager::PublishReadyState(int32_t InstanceId) {
  const UnicodeString program = RunningProgram();
  TConfigNodes services;
  if (!GetChildNodes(kServicesKey, services, true)) return false;
  for (const TConfigNode& service : services) {
    const UnicodeString path =
        TqzTypes::VarToStrExt(GetConfigValue(Convert2VisKey(service.Key), u"ServicePath", Variant(u""), false));
    if (ProgramName(path) != program) continue;
    SetConfigValue(TqzKesta::GetN7ClusterNodeServicePath(service.Name, TqzKesta::GetClusterNode(), InstanceId),
                   u"InstanceReady", Variant(true));
    return true;
  }
  return false;
}

// Sets "InstanceReady" to false for every instance of every active service on the given cluster
// node. It returns true even when the services cannot be listed.
bool TqzConfigManager::ResetReadyStates(int32_t ClusterNode) {
  TConfigNodes services;
  if (!GetChildNodes(kServicesKey, services, true)) return true;
  for (const TConfigNode& service : services) {
    const UnicodeString serviceKey = Convert2VisKey(service.Key);
    if (!ValueIsTrue(GetConfigValue(serviceKey, u"Active", Variant(false), false))) continue;
    // On cluster node 0 the "Node 0" key is first given NodeId 0 and the service's own "Instances"
    // (default 1). The reads just below then find these values.
    if (ClusterNode == 0) {
      const UnicodeString zero = service.Key + u"Cluster/Node 0";
      SetConfigValue(zero, u"NodeId", Variant::FromInteger(varByte, 0));
      SetConfigValue(zero, u"Instances", GetConfigValue(serviceKey, u"Instances", Variant(int32_t{1}), false));
    }
    const UnicodeString nodeKey = service.Key + u"Cluster/Node " + Number(ClusterNode) + u"/";
    const int64_t nodeId = AsNumber(GetConfigValue(nodeKey, u"NodeId", Variant(int32_t{0}), false));
    const int64_t instances = AsNumber(GetConfigValue(nodeKey, u"Instances", Variant(int32_t{0}), false));
    // A cluster node whose own node path has "Active" false is skipped; a missing value counts as
    // active.
    if (!ValueIsTrue(GetConfigValue(TqzKesta::GetN7ClusterNodePath(static_cast<int32_t>(nodeId)), u"Active",
                                    Variant(true), false))) {
      continue;
    }
    const auto [first, last] = InstanceRange(nodeId, instances);
    for (int64_t i = first; i <= last; ++i) {
      SetConfigValue(nodeKey + u"Instance " + Number(i), u"InstanceReady", Variant(false));
    }
  }
  return true;
}

// Counts the instances of active services on this cluster node that have published a token but are
// not ready yet. Instances that never published a token are not counted, so 0 means every
// registered instance is ready. Unlike ResetReadyStates, the "Node 0" values are not seeded here.
int32_t TqzConfigManager::CheckReadyStates(int32_t ClusterNode) {
  int32_t count = 0;
  TConfigNodes services;
  if (!GetChildNodes(kServicesKey, services, true)) return 0;
  for (const TConfigNode& service : services) {
    if (!ValueIsTrue(GetConfigValue(Convert2VisKey(service.Key), u"Active", Variant(false), false))) continue;
    const UnicodeString nodeKey = service.Key + u"Cluster/Node " + Number(ClusterNode) + u"/";
    const int64_t nodeId = AsNumber(GetConfigValue(nodeKey, u"NodeId", Variant(int32_t{0}), false));
    if (!ValueIsTrue(GetConfigValue(TqzKesta::GetN7ClusterNodePath(static_cast<int32_t>(nodeId)), u"Active",
                                    Variant(true), false))) {
      continue;
    }
    const int64_t instances = AsNumber(GetConfigValue(nodeKey, u"Instances", Variant(int32_t{0}), false));
    const auto [first, last] = InstanceRange(nodeId, instances);
    for (int64_t i = first; i <= last; ++i) {
      const UnicodeString instanceKey = nodeKey + u"Instance " + Number(i);
      if (ValueIsTrue(GetConfigValue(instanceKey, u"InstanceReady", Variant(false), false))) continue;
      if (!TqzTypes::VarToStrExt(GetConfigValue(instanceKey, u"InstanceToken", Variant(u""), false)).empty()) ++count;
    }
  }
  return count;
}

// The main daemon's URL is read from the cluster node path, defaulting to plain http on localhost
// port 4040 without a trailing slash. Any other service takes the instance URL of the first
// service entry whose ServicePath names that service's program, passed through CheckRootUrlSuffix.
UnicodeString TqzConfigManager::GetServiceUrl(TqzEnterpriseService Service, int32_t ClusterNode, int32_t InstanceId) {
  UnicodeString result;
  if (Service == qzESVC_Module15) {
    result = TqzTypes::VarToStrExt(GetConfigValue(TqzKesta::GetN7ClusterNodePath(ClusterNode), u"InstanceUrl",
                                                  Variant(u"http://localhost:" + Number(kMainDaemonPort)), false));
  } else {
    const UnicodeString program = TqzTypes::GetEnterpriseServiceStr(Service);
    TConfigNodes services;
    if (GetChildNodes(kServicesKey, services, true)) {
      for (const TConfigNode& service : services) {
        const UnicodeString path =
            TqzTypes::VarToStrExt(GetConfigValue(Convert2VisKey(service.Key), u"ServicePath", Variant(u""), false));
        if (ProgramName(path) != program) continue;
        result = TqzNet::CheckRootUrlSuffix(TqzTypes::VarToStrExt(
            GetConfigValue(TqzKesta::GetN7ClusterNodeServicePath(service.Name, ClusterNode, InstanceId), u"InstanceUrl",
                           Variant(u""), false)));
        break;
      }
    }
  }
  // The fallback also applies when a stored URL is an empty string. The scheme follows the SSL
  // setting, and a service with no default port keeps an empty result.
  if (result.empty()) {
    const int32_t port = TqzKesta::GetDefaultServicePort(Service);
    if (port > 0) {
      const bool ssl = ValueIsTrue(GetConfigValue(u"/kesta/Software/Basics/HTTP/SSL", u"Active", Variant(false), false));
      result = (ssl ? u"https://" : u"http://") + UnicodeString(u"localhost:") + Number(port) + u"/";
    }
  }
  return result;
}

// The main daemon's token comes from the cluster node path. For other services the first entry
// whose program matches is used. If no entry matches, or the services cannot be listed, the result
// is empty.
UnicodeString TqzConfigManager::GetServiceToken(TqzEnterpriseService Service, int32_t ClusterNode, int32_t InstanceId) {
  if (Service == qzESVC_Module15) {
    return TqzTypes::VarToStrExt(
        GetConfigValue(TqzKesta::GetN7ClusterNodePath(ClusterNode), u"InstanceToken", Variant(u""), true));
  }
  const UnicodeString program = TqzTypes::GetEnterpriseServiceStr(Service);
  TConfigNodes services;
  if (!GetChildNodes(kServicesKey, services, true)) return {};
  for (const TConfigNode& service : services) {
    const UnicodeString path =
        TqzTypes::VarToStrExt(GetConfigValue(Convert2VisKey(service.Key), u"ServicePath", Variant(u""), false));
    if (ProgramName(path) != program) continue;
    return TqzTypes::VarToStrExt(GetConfigValue(
        TqzKesta::GetN7ClusterNodeServicePath(service.Name, ClusterNode, InstanceId), u"InstanceToken", Variant(u""),
        false));
  }
  return {};
}

bool TqzConfigManager::RegisterServiceToChangeEvent(const UnicodeString& ChangeEvent, const UnicodeString& InstanceToken) {
  // On success, Message is put back as it was, so nothing the HTTP exchange left there remains.
  // Only a thrown exception replaces it, with the exception's text.
  const UnicodeString before = Message;  // kept unless the exchange fails
  try {
    const UnicodeString root = GetServiceUrl(qzESVC_Module15, 0, 0);
    const AnsiString url = TqzNet::BuildUrl(root, u"qzRegisterToChangeEvent",
                                            {u"InstanceToken=" + InstanceToken, u"EventFlag=" + ChangeEvent}, qzENC_Mega);
    int32_t status = 0;
    TqzIndy::HTTPGet(platform::AnsiToWide(url), status);
    Message = before;
    // Only an HTTP 200 counts as registered; any other status returns false without a message.
    return status == 200;
  } catch (const Exception& e) {
    Message = e.Message;
    return false;
  }
}

// Runs in two passes. First, every object whose RelKey has no source, or only an inactive one, is
// deleted unless it carries a non-blank SessionToken. Then every active source writes its Roles
// and SingleInstance below the object key. A source's own "SingleInstance" value overrides the
// parameter. The result is true once both trees are listed, whatever the deletes and writes
// return.
bool TqzConfigManager::PublishPermissionObjects(const UnicodeString& SourcePath, const UnicodeString& PermissionObject,
                                                bool SingleInstance, bool CheckActiveState) {
  const UnicodeString objectKey = u"/kesta/Permissions/Objects/" + PermissionObject;
  TConfigNodes sources;
  TConfigNodes objects;
  if (!GetRecursiveChildNodes(SourcePath, sources, true, true, false)) return false;
  if (!GetRecursiveChildNodes(objectKey, objects, true, true, false)) return false;
  auto active = [&](const TConfigNode& source) {
    // When CheckActiveState is false, every source counts as active; a source without an "Active"
    // value also counts as active.
    return !CheckActiveState || ValueIsTrue(GetConfigValue(Convert2VisKey(source.Key), u"Active", Variant(true), false));
  };
  // Objects without an (active) source go, unless a session holds them.
  for (const TConfigNode& object : objects) {
    // Objects are paired with sources by exact RelKey equality, with a linear search for each
    // object.
    const auto source = std::find_if(sources.begin(), sources.end(),
                                     [&](const TConfigNode& s) { return s.RelKey == object.RelKey; });
    if (source != sources.end() && active(*source)) continue;
    // The token is trimmed, so one of only blanks counts as no session and the object is deleted.
    const AnsiString session = platform::Trim(std::string_view(platform::WideToAnsi(
        TqzTypes::VarToStrExt(GetConfigValue(Convert2VisKey(object.Key), u"SessionToken", Variant(u""), false)))));
    if (session.empty()) DeleteConfigTree(object.Key);
  }
  for (const TConfigNode& source : sources) {
    if (!active(source)) continue;
    const UnicodeString sourceKey = Convert2VisKey(source.Key);
    const bool single = ValueIsTrue(GetConfigValue(sourceKey, u"SingleInstance", Variant(SingleInstance), false));
    const UnicodeString target = objectKey + u"/" + source.RelKey;
    SetConfigValue(target, u"Roles",
                   Variant::FromOleStr(TqzTypes::VarToStrExt(GetConfigValue(sourceKey, u"Roles", Variant(u""), false))));
    SetConfigValue(target, u"SingleInstance", Variant(single));
  }
  return true;
}
