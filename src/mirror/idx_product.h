// IDXProduct -- the download of an index-file unit: its index file from the
// run's server, then the product file that the index names, chosen among the
// index file's own servers and checked against the index's digest.
#pragma once

#include <string>

#include "mirror/update_lib_product.h"

class IDXFile;

class IDXProduct : public UpdateLibFileDownloadProduct {
 public:
  IDXProduct(const ProductEntry& entry, MirrorMgr& mgr);

  // DownloadIdx, then ProcessIdx, both with `server`.
  void Mirror(const CURLString& server) override;

  // Fetches the entry's "idxpath" from `server` into the temp tree (nothing
  // for an empty path). Throws QEMException 3136 when it fails.
  void DownloadIdx(const CURLString& server);

  // Reads the index file (QEMException when damaged), fetches the product
  // file when needed, records the version infos.
  void ProcessIdx(const CURLString& server);

  // Fetches the section's "FILE" unless the local copy already matches
  // "CRC"; `changed` tells which. The file is downloaded under a temporary
  // name and takes its final name only once its digest matches, so a file
  // that fails the check never reaches clients. With "override_server_list"
  // off, every server of the index file is tried once (Exception 3041 with
  // the last server's failure and cause beside it when none is left); on, a
  // failure is rethrown for the manager's fail-over.
  void DownloadProductFile(const CURLString& server, const IDXFile& idx, bool& changed);

  // One version info per version key of the entry, read from the section.
  void GenerateVersionInfos(const IDXFile& idx, bool changed);

 private:
  const UpdateTypeIdx& Kind() const;
};
