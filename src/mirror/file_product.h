// FileProduct -- the download of a plain-files unit (also the master index):
// each file to a ".tmp" name, replacing its target only when it differs.
#pragma once

#include "mirror/update_lib_product.h"

class FileProduct : public UpdateLibFileDownloadProduct {
 public:
  // `kind` bounds each file's size (the master index is an index file).
  FileProduct(const ProductEntry& entry, MirrorMgr& mgr,
              DownloadKind kind = DownloadKind::kPlainFile);

  // Fetches every listed file from `server` to "<temp>/<file>.tmp"; a copy
  // whose MD5 differs from the target's replaces it in one checked rename
  // (event 12 once for the unit), an equal one is removed. Event 13 when
  // nothing changed; nothing for an empty list. Throws QEMException for a
  // failed download, Exception when a replacement fails or on cancel.
  void Mirror(const CURLString& server) override;

 private:
  DownloadKind kind_;
};
