// MirrorProduct -- the base of every product download: one unit of the
// catalogue mirrored from one server into the temp tree, with its version
// infos, its updated flag and its progress events.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/service_records.h"
#include "mirror/engine_host.h"
#include "mirror/product_config.h"
#include "mirror/version_info_record.h"
#include "platform/noncopyable.h"
#include "platform/path_string.h"

class MirrorMgr;

class MirrorProduct : private noncopyable {
 public:
  // A download of `entry` for a run of `mgr`; both must outlive this object.
  MirrorProduct(const ProductEntry& entry, MirrorMgr& mgr);
  virtual ~MirrorProduct();

  // Mirrors the unit from `server` into the temp tree. Throws QEMException
  // when another server may help, Exception otherwise (also for a cancel).
  virtual void Mirror(const CURLString& server) = 0;

  const ProductEntry& GetEntry() const { return entry_; }
  // The manager whose run this download serves, and the program around it.
  MirrorMgr& GetMgr() const { return mgr_; }
  EngineHost& Host() const;
  const std::vector<VersionInfoRecord>& GetVersionInfos() const { return versionInfos_; }
  bool IsUpdated() const { return updated_; }

  // Appends a record (entry name, `name`, `value`, `changed`) made now.
  void AddVersionInfo(const std::string& name, const std::string& value, bool changed);

  // Notifications; each logs (see the .cc) and posts one event whose first
  // three strings are the entry's name, management id and display name.
  void OnProductUpdated();   // kUnitUpdated; sets the updated flag last
  void OnProductUpToDate();  // kUnitUpToDate
  // kDownloadBegins and kDownloadDone with the file and its destination.
  void OnDownloadFile(const std::string& source, const std::string& destination);
  void OnDownloadFileDone(const std::string& source, const std::string& destination);
  // kDownloadProgress with the bytes so far and the total ("?" for 0),
  // posted only when more than 100 ms of processor time passed since this
  // object's last one.
  void OnDownloadChunk(const std::string& source, const std::string& destination, int64_t done,
                       int64_t total);

 protected:
  // Broadcasts `kind` with the entry's three strings and `extra` after them.
  void Post(EventKind kind, const std::vector<std::string>& extra = {}) const;

 private:
  const ProductEntry& entry_;
  MirrorMgr& mgr_;
  std::vector<VersionInfoRecord> versionInfos_;
  bool updated_ = false;
  clock_t lastProgress_ = 0;  // processor time of the last progress event
};
