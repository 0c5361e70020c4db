// update_handlers -- the management operations on update runs, the event
// collection, the commit, the update schedule and the mirrored products.
#include <string>
#include <vector>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "foundation/service_records.h"
#include "management/management_session.h"
#include "management/qem_async_handler.h"
#include "management/record_mapping.h"
#include "mirror/mirror_mgr.h"
#include "platform/code_set.h"
#include "platform/exception.h"
#include "platform/socket.h"
#include "service/qem_serv.h"
#include "soapH.h"

namespace {

QemServ& Service() { return QemServ::Instance(); }

void BroadcastKind(int kind) {
  Service().GetAsyncHandler().Broadcast(AsyncEvent(kind, "", "", "", "", "", "", "", "", ""));
}

// Message 3082 outside test mode.
void RequireTestMode() {
  if (!Service().GetQemConfig().IsTestMode()) {
    throw Exception(CQXMsg(g_msgTable, kMsgTestModeOff).str(), -1);
  }
}

// Message 3066 with `which` for a type that names neither state.
[[noreturn]] void ThrowUnknownType(const char* which) {
  throw Exception(CQXMsg(g_msgTable, kMsgNotInState, which).str(), -1);
}

// The release records of `name` in `state`; null when the release state
// lacks the product (or there is none).
const std::vector<VersionInfoRecord>* ReleaseVersions(const MirrorStateSnapshot& state,
                                                      const std::string& name) {
  if (!state.hasRelease) return nullptr;
  const auto found = state.release.find(name);
  return found == state.release.end() ? nullptr : &found->second;
}

// One item per product of `products` that the catalogue knows, in the map's
// order. With `compareRelease` a product is dirty when the release state of
// `state` lacks it or holds other records.
void FillMirroredProducts(MirrorMgr& mgr, const MirrorStateSnapshot& state,
                          const ProductVersionMap& products, bool compareRelease,
                          QEM__MirroredProducts& out) {
  for (const auto& [name, versions] : products) {
    const ProductEntry* entry = mgr.GetProductConfig().FindProduct(name);
    if (entry == nullptr) continue;
    QEM__MirroredProduct item{};
    item.name = ToUtf8(name);
    item.displayName = ToUtf8(entry->displayname);
    item.hozID = static_cast<unsigned int>(entry->hozid);
    item.dirty = false;
    // The oldest record tells since when the product is as it is.
    for (size_t i = 0; i < versions.size(); ++i) {
      const auto time = static_cast<unsigned int>(versions[i].lastupdate);
      if (i == 0 || time < item.lastUpdate) item.lastUpdate = time;
    }
    if (compareRelease) {
      const std::vector<VersionInfoRecord>* released = ReleaseVersions(state, name);
      item.dirty = released == nullptr || MirrorMgr::VersionsDiffer(versions, *released);
    }
    out.push_back(item);
  }
}

bool SameRecord(const VersionInfoRecord& a, const VersionInfoRecord& b) {
  return !MirrorMgr::VersionsDiffer({a}, {b});
}

}  // namespace

int QEM__updateMirror(struct soap* soap, struct empty&) {
  checkSession(soap);
  Service().UpdateMirror();
  return SOAP_OK;
}

int QEM__updateMirrorAsync(struct soap* soap, struct empty&) {
  checkSession(soap);
  Service().UpdateMirrorAsync();
  return SOAP_OK;
}

int QEM__updateMirrorProduct(struct soap* soap, std::string productName, struct empty&) {
  checkSession(soap);
  Service().UpdateMirrorProduct(FromUtf8(productName));
  return SOAP_OK;
}

int QEM__updateMirrorProductAsync(struct soap* soap, std::string productName, struct empty&) {
  checkSession(soap);
  Service().UpdateMirrorProductAsync(FromUtf8(productName));
  return SOAP_OK;
}

int QEM__cancelUpdate(struct soap* soap, struct empty&) {
  checkSession(soap);
  Service().CancelUpdate();
  return SOAP_OK;
}

int QEM__isUpdateRunning(struct soap* soap, bool& updateRunning) {
  checkSession(soap);
  // Busy, or no manager: nothing may start now.
  updateRunning = Service().FindMirrorMgr() == nullptr || MirrorMgr::IsMarkerHeld();
  return SOAP_OK;
}

int QEM__getAsyncData(struct soap* soap, QEM__AsyncDataList& ret) {
  checkSession(soap);
  CQemAsyncHandler& handler = Service().GetAsyncHandler();
  AsyncEvent event;  // kind -1 until a pop fills it
  const uint32_t id = getSessionId(soap);
  QEM__AsyncData data{};
  // Waits without a time-out for the first event, as long as the client is
  // there to take it; the rest that are queued then come in the same
  // answer, oldest first.
  const int connection = soap->socket;
  const auto gone = [connection] { return PeerHasHungUp(connection); };
  const bool popped = handler.PopEvent(id, event, gone);
  if (!popped && gone()) {
    // The client closed the connection while it waited: end the collection
    // as a broken connection, which closes the session (serveConnection).
    setCollectedSession(soap, id);
    return SOAP_EOF;
  }
  if (popped) {
    AsyncEventToSoap(event, data);
    ret.push_back(data);
    const size_t pending = handler.GetPendingCount(id);
    for (size_t i = 0; i < pending; ++i) {
      if (handler.PopEvent(id, event)) {
        AsyncEventToSoap(event, data);
        ret.push_back(data);
      }
    }
  }
  setCollectedSession(soap, id);
  return SOAP_OK;
}

int QEM__commitTestFiles(struct soap* soap, struct empty&) {
  checkSession(soap);
  Service().CommitTestFiles();
  return SOAP_OK;
}

int QEM__getCommitPending(struct soap* soap, bool& pending) {
  checkSession(soap);
  pending = Service().IsCommitPending();
  return SOAP_OK;
}

int QEM__getAutoCommitPending(struct soap* soap, bool& pending) {
  checkSession(soap);
  pending = Service().IsAutoCommitPending();
  return SOAP_OK;
}

int QEM__cancelPendingAutoCommit(struct soap* soap, struct empty&) {
  checkSession(soap);
  Service().CancelAutoCommit(true);
  return SOAP_OK;
}

int QEM__getUpdateSchedule(struct soap* soap, Task& result) {
  checkSession(soap);
  TaskToSoap(Service().GetUpdateSchedule(), result);
  return SOAP_OK;
}

int QEM__setUpdateSchedule(struct soap* soap, Task* schedule, struct empty&) {
  checkSession(soap);
  MirrorMgr::CheckNotRunning();
  if (schedule == nullptr) {
    throw Exception(CQXMsg(g_msgTable, kMsgNoScheduleInRequest).str(), -1);
  }
  TaskRecord record;
  TaskFromSoap(*schedule, record);
  Service().SetUpdateSchedule(record);
  BroadcastKind(28);
  return SOAP_OK;
}

int QEM__GetEnableScheduler(struct soap*, bool& enabled) {
  enabled = Service().IsSchedulerEnabled();
  return SOAP_OK;
}

int QEM__SetEnableScheduler(struct soap* soap, bool enabled, struct empty&) {
  checkSession(soap);
  Service().EnableScheduler(enabled);
  BroadcastKind(28);
  return SOAP_OK;
}

int QEM__UpdateProduct(struct soap* soap, struct empty&) {
  checkSession(soap);
  Service().SelfUpdate();
  return SOAP_OK;
}

int QEM__addProduct(struct soap* soap, unsigned int productID, struct empty&) {
  checkSession(soap);
  Service().GetMirrorMgr().AddProduct(static_cast<int>(productID));
  return SOAP_OK;
}

int QEM__addProductByName(struct soap* soap, std::string productName, struct empty&) {
  checkSession(soap);
  Service().GetMirrorMgr().AddProductByName(FromUtf8(productName));
  return SOAP_OK;
}

int QEM__removeProduct(struct soap* soap, unsigned int productID, struct empty&) {
  checkSession(soap);
  Service().GetMirrorMgr().RemoveProduct(static_cast<int>(productID));
  return SOAP_OK;
}

int QEM__removeProductByName(struct soap* soap, std::string productName, struct empty&) {
  checkSession(soap);
  Service().GetMirrorMgr().RemoveProductByName(FromUtf8(productName));
  return SOAP_OK;
}

int QEM__mergeProductList(struct soap* soap, std::vector<unsigned int>* packageIDs, struct empty&) {
  checkSession(soap);
  std::vector<uint32_t> ids;
  if (packageIDs != nullptr) ids.assign(packageIDs->begin(), packageIDs->end());
  Service().GetMirrorMgr().MergeProductList(ids);
  return SOAP_OK;
}

int QEM__getProducts(struct soap* soap, struct QEM__getProductsResponse& result) {
  checkSession(soap);
  std::vector<ProductInfo> selected;
  Service().GetMirrorMgr().GetProductConfig().GetSelectedProducts(selected);
  FillProductList(selected, result.products);
  return SOAP_OK;
}

int QEM__getAllProducts(struct soap*, struct QEM__getAllProductsResponse& result) {
  std::vector<ProductInfo> all;
  Service().GetMirrorMgr().GetProductConfig().GetAllProducts(all);
  FillProductList(all, result.products);
  return SOAP_OK;
}

// The three views read one snapshot of the states each, so an update run,
// a commit or a change of test mode never changes what they walk.

int QEM__getMirroredProducts(struct soap* soap, enum EMirroredProductsType type,
                             QEM__MirroredProducts& ret) {
  checkSession(soap);
  MirrorMgr& mgr = Service().GetMirrorMgr();
  if (type == eMirroredProducts) {
    const bool compare = Service().GetQemConfig().IsTestMode();
    const MirrorStateSnapshot state = mgr.GetStateSnapshot();
    FillMirroredProducts(mgr, state, state.mirror, compare, ret);
  } else if (type == eMirroredProductsRelease) {
    RequireTestMode();
    const MirrorStateSnapshot state = mgr.GetStateSnapshot();
    if (state.hasRelease) FillMirroredProducts(mgr, state, state.release, false, ret);
  } else {
    ThrowUnknownType("1");
  }
  return SOAP_OK;
}

int QEM__getSelMirroredProducts(struct soap* soap, enum EMirroredProductsType type,
                                QEM__MirroredProducts& ret) {
  checkSession(soap);
  MirrorMgr& mgr = Service().GetMirrorMgr();
  if (type != eMirroredProducts && type != eMirroredProductsRelease) ThrowUnknownType("1");
  if (type == eMirroredProductsRelease) RequireTestMode();
  // The selection and the release it is compared with come from one moment.
  const MirrorStateSnapshot state = mgr.GetStateSnapshot();
  if (type == eMirroredProductsRelease) {
    FillMirroredProducts(mgr, state, mgr.SelectedProducts(state.release), false, ret);
  } else {
    const bool compare = Service().GetQemConfig().IsTestMode();
    FillMirroredProducts(mgr, state, mgr.SelectedProducts(state.mirror), compare, ret);
  }
  return SOAP_OK;
}

int QEM__getMirroredProductInfo(struct soap* soap, enum EMirroredProductsType type,
                                std::string productName, QEM__MirroredProductInfo& result) {
  checkSession(soap);
  MirrorMgr& mgr = Service().GetMirrorMgr();
  if (type != eMirroredProducts && type != eMirroredProductsRelease) ThrowUnknownType("2");
  if (type == eMirroredProductsRelease) RequireTestMode();
  const MirrorStateSnapshot state = mgr.GetStateSnapshot();
  if (type == eMirroredProductsRelease && !state.hasRelease) {
    throw Exception(CQXMsg(g_msgTable, kMsgTestModeOff).str(), -1);
  }
  const ProductVersionMap& products = type == eMirroredProducts ? state.mirror : state.release;
  const std::string name = FromUtf8(productName);
  std::vector<VersionInfoRecord> records;
  const auto found = products.find(name);
  if (found != products.end()) {
    records = found->second;
  } else {
    // Not a product of the state: the records that other products hold
    // under this product name.
    for (const auto& [product, versions] : products) {
      for (const VersionInfoRecord& record : versions) {
        if (record.productname == name) records.push_back(record);
      }
    }
  }
  const bool compare = type == eMirroredProducts && Service().GetQemConfig().IsTestMode();
  const std::vector<VersionInfoRecord>* released = compare ? ReleaseVersions(state, name) : nullptr;
  for (const VersionInfoRecord& record : records) {
    QEM__MirroredProductVersion item{};
    item.productName = ToUtf8(record.productname);
    item.versionName = ToUtf8(record.name);
    item.version = ToUtf8(record.value);
    item.lastUpdate = static_cast<unsigned int>(record.lastupdate);
    item.dirty = false;
    if (compare) {
      item.dirty = true;  // also when the release state lacks the product
      if (released != nullptr) {
        for (const VersionInfoRecord& other : *released) {
          if (other.name == record.name) {  // the first of that name decides
            item.dirty = !SameRecord(other, record);
            break;
          }
        }
      }
    }
    result.versions.push_back(item);
  }
  return SOAP_OK;
}
