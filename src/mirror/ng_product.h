// NGProduct -- the download of a product-file unit (kind 1) or a
// product-information unit (kind 2) in one session of our update library,
// which checks the unit, lists its files and fetches them.
#pragma once

#include <string>
#include <vector>

#include "mirror/update_lib_product.h"

class BasicXmlTree;

// A product mirrored from a product file or product-information file ("NG" unit format).
class NGProduct : public UpdateLibProduct {
 public:
  NGProduct(const ProductEntry& entry, MirrorMgr& mgr);
  ~NGProduct() override;

  // One library session for the unit from `server`: check, notification
  // (event 12 or 13), version infos, download. Throws TransferFailure 3043
  // (check) or 3044 (download), 3451 or 3452 through a proxy, when another
  // server may help, LocalFailure
  // when a file of the unit cannot be written here, Exception 3042
  // for a failing library set-up, 3145 for a product-file path without a
  // directory part, 3086 for a malformed version key, and the cancel
  // Exception (3081, 3110) when the run is to stop.
  void Mirror(const CURLString& server) override;

  // Connection settings, then the product-file fields for `server`.
  void FillNGSettings(UpdateData& data, const CURLString& server);

  // Opens a session, runs CheckAndDownload and always closes it.
  void RunSession(const UpdateCallbacks& callbacks, const UpdateData& data);

  // Check, notification, version infos and download in an open session.
  void CheckAndDownload(UpdateSessionHandle session);

  // One version info per key, found in `tree`.
  void GenerateVersionInfos(const std::vector<UpdateTypeBase::VersionKey>& keys,
                            const BasicXmlTree* tree, bool changed);

  // The version of lookup key `key` ("#version", or "module#file" looked up
  // case-insensitively in `tree`) into `version`; the text of message 3088
  // when nothing is found. Throws Exception 3086 for a malformed key.
  static void FindModuleVersion(const std::string& key, const BasicXmlTree* tree,
                                std::string& version);

 private:
  StringKeeper ngKeeper_;  // the product-file texts of the settings
};
