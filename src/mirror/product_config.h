// ProductConfig -- the product catalogue "qemproducts.xml": every product the
// daemon can mirror, with its update kind, checked when it is read.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/xml_parser.h"

class MirrorMgr;
class MirrorProduct;

// Update kinds of a catalogue entry.
enum UpdateTypeId : int {
  kUpdateTypeIdx = 0,                // index file
  kUpdateTypeNGProductFile = 1,      // product file
  kUpdateTypeNGProductInfoFile = 2,  // product-information file
  kUpdateTypeFiles = 3,              // plain files
};

// How a product is fetched: the kind and its parameters, plus the version
// keys (pairs of a version name and a lookup key) from "versiondata".
class UpdateTypeBase {
 public:
  using VersionKey = std::pair<std::string, std::string>;

  virtual ~UpdateTypeBase();

  // The kind id (UpdateTypeId).
  virtual int GetTypeId() const = 0;

  // Sets the parameter named `name` (lower case) to `value`; false when the
  // kind has no parameter of that name. Used by the catalogue reader.
  virtual bool SetParameter(const std::string& name, const std::string& value) = 0;

  const std::vector<VersionKey>& GetVersionKeys() const { return versionKeys_; }
  void AddVersionKey(const VersionKey& key) { versionKeys_.push_back(key); }

 private:
  std::vector<VersionKey> versionKeys_;
};

// Kind 0: the product's index file below the update root and its section.
class UpdateTypeIdx : public UpdateTypeBase {
 public:
  int GetTypeId() const override { return kUpdateTypeIdx; }
  bool SetParameter(const std::string& name, const std::string& value) override;
  const std::string& GetIdxPath() const { return idxpath_; }
  const std::string& GetSection() const { return section_; }

 private:
  std::string idxpath_;
  std::string section_;
};

// Kind 1: the product file, a relative path of at least two elements.
class UpdateTypeNGProductFile : public UpdateTypeBase {
 public:
  int GetTypeId() const override { return kUpdateTypeNGProductFile; }
  bool SetParameter(const std::string& name, const std::string& value) override;
  const std::string& GetProductFile() const { return productfile_; }

 private:
  std::string productfile_;
};

// Kind 2: the product-information file and the root its files are below.
class UpdateTypeNGProductInfoFile : public UpdateTypeBase {
 public:
  int GetTypeId() const override { return kUpdateTypeNGProductInfoFile; }
  bool SetParameter(const std::string& name, const std::string& value) override;
  const std::string& GetProductInfoFile() const { return productinfofile_; }
  const std::string& GetUpdateRoot() const { return updateroot_; }

 private:
  std::string productinfofile_;
  std::string updateroot_;
};

// Kind 3: plain files, in document order.
class UpdateTypeFiles : public UpdateTypeBase {
 public:
  int GetTypeId() const override { return kUpdateTypeFiles; }
  bool SetParameter(const std::string& name, const std::string& value) override;
  const std::vector<std::string>& GetFiles() const { return files_; }

 private:
  std::vector<std::string> files_;
};

// The descriptive part of an entry, as the product lists hand it out.
struct ProductInfo {
  std::string name;           // unique in the catalogue without regard to case
  int hozid = -1;             // product number in the catalogue and the management interface
  std::string productname;    // product text
  std::string displayname;    // used in messages and logs
  std::string processortype;  // lower case
  std::string languageid;     // lower case
  std::string platformid;     // lower case
};

// One catalogue entry. It owns its update kind.
struct ProductEntry : ProductInfo {
  bool b_sel = false;               // offered by the selected-products list
  bool update_notification = true;  // named when updated products are reported
  std::vector<std::string> depends;  // products mirrored with this one
  std::unique_ptr<UpdateTypeBase> updateType;  // none: listed, but nothing is fetched
  bool dirtycheck = true;           // an update of its files counts as a change
  std::list<std::string> sharing;   // sharing names

  // The update kind, or null.
  const UpdateTypeBase* GetUpdateType() const { return updateType.get(); }

  // A new download object for this entry's kind (index file, product file
  // or plain files) for a run of `mgr`, owned by the caller; null for an
  // entry without kind. Defined with the product download classes.
  std::unique_ptr<MirrorProduct> CreateDownload(MirrorMgr& mgr) const;
};

// The catalogue. Complete when the constructor returns; afterwards only
// read, from any thread, without a lock.
class ProductConfig : public BasicXMLParser {
 public:
  // Reads and checks the catalogue at `path`. Throws Exception (code -1)
  // with the text of a numbered message: a missing or malformed file
  // (naming the file and the reason), misplaced elements and attributes
  // (3032 to 3035), an entry without name (3055), two names that differ only
  // in case (3174 with the name), unresolved dependencies (3057) and
  // dependency cycles.
  explicit ProductConfig(const std::string& path);
  ~ProductConfig() override;

  // The checks of a read catalogue (see the constructor).
  void Validate();

  // The first entry whose name equals `name` ignoring case, or null. The
  // entry lives as long as the catalogue.
  const ProductEntry* FindProduct(const std::string& name) const;

  // The first entry with management id `hozid`, or null.
  const ProductEntry* FindProductById(int hozid) const;

  // Appends the ProductInfo of every entry, in catalogue order, to `out`
  // (which is not cleared first).
  void GetAllProducts(std::vector<ProductInfo>& out) const;

  // The same for the entries whose b_sel is set.
  void GetSelectedProducts(std::vector<ProductInfo>& out) const;

  // Every entry in catalogue order.
  const std::vector<std::unique_ptr<ProductEntry>>& GetEntries() const { return entries_; }

 protected:
  void onAttribute(unsigned level, const std::string& name, const std::string& value) override;
  void onLeafElementStart(unsigned level, const std::string& name) override;
  void onParentElementStart(unsigned level, const std::string& name) override;
  void onParentElementEnd(unsigned level, const std::string& name) override;
  void onLeafElementEnd(unsigned level, const std::string& name) override;

 private:
  void ApplyProperty(const std::string& value);
  void CheckCycles() const;

  std::unique_ptr<ProductEntry> current_;  // the entry being read
  std::string currentElement_;  // lower-cased name of the element whose attributes arrive
  std::vector<UpdateTypeBase::VersionKey> pendingPairs_;  // "versiondata" of the element read
  std::vector<std::unique_ptr<ProductEntry>> entries_;
  bool walking_ = false;  // a callback ran: failures from here on are the reader's
};
