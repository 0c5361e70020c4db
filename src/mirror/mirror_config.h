// MirrorConfig -- the mirror state files "mirrorconfig.xml" and
// "ReleaseMirrorConfig.xml": the mirrored products and the version records
// of what was last fetched for each.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mirror/version_info_record.h"
#include "platform/xml_parser.h"

class ProductConfig;

// Product name (case-sensitive, byte order) to its version records.
using ProductVersionMap = std::map<std::string, std::vector<VersionInfoRecord>>;

// One state file. No lock of its own: the mirror manager serialises the
// changes (one update at a time; product changes refuse while it runs).
class MirrorConfig : public BasicXMLParser {
 public:
  // A state over `path` with no products; nothing is read yet. `catalogue`
  // (may be null, must outlive this object) resolves products that the file
  // names by management id ("hozid"); without it such ids stay unresolved.
  explicit MirrorConfig(const std::string& path, const ProductConfig* catalogue = nullptr);
  // Copies path, catalogue, products and the converted flag.
  MirrorConfig(const MirrorConfig& other);
  MirrorConfig& operator=(const MirrorConfig&) = delete;
  ~MirrorConfig() override;

  // Reads the file and adds its products to those held (a product held
  // already keeps its records; of two elements of one name the first
  // counts). A missing file adds nothing. The file is read whole or not at
  // all: a malformed file throws Exception (the file and the reason) and
  // misplaced elements or attributes throw 3033, 3034 or 3035, each leaving
  // the products as they were. When ids were resolved to names, the file is
  // saved at once in the by-name form.
  void Load();

  // The same for `text`, the content of a state file; never saves.
  void LoadText(const std::string& text);

  // Writes the products to the path (temporary file, flush, rename: the old
  // file stays whole until the new one is complete). Does nothing when the
  // path is empty. Throws Exception naming the file when it cannot be
  // written.
  void Save();

  // The text Save writes: the products as the state file holds them.
  std::string ToText() const;

  const ProductVersionMap& GetProducts() const { return products_; }

  // Adds `name` with no records and saves. Throws Exception 3071 (code -1)
  // when it is present. When the save fails the product is not added.
  void AddProduct(const std::string& name);

  // Removes `name` with its records and saves. Throws Exception 3072 (code
  // 3072) when it is absent. When the save fails the product stays.
  void RemoveProduct(const std::string& name);

  // The records of `name`. Throws Exception 3066 with "4" (the read-only
  // form: "3"), code -1, when it is absent.
  std::vector<VersionInfoRecord>& GetVersions(const std::string& name);
  const std::vector<VersionInfoRecord>& GetVersions(const std::string& name) const;

  // Replaces the records of `name` with a copy of `records`; no save.
  // Throws as GetVersions ("4").
  void SetVersions(const std::string& name, const std::vector<VersionInfoRecord>& records);

  // Replaces the products with a copy of `other`'s; path, catalogue and
  // converted flag stay; no save.
  MirrorConfig& AssignProducts(const MirrorConfig& other);

  const std::string& GetPath() const { return path_; }

 protected:
  void onAttribute(unsigned level, const std::string& name, const std::string& value) override;
  void onLeafElementStart(unsigned level, const std::string& name) override;
  void onParentElementStart(unsigned level, const std::string& name) override;
  void onParentElementEnd(unsigned level, const std::string& name) override;
  void onLeafElementEnd(unsigned level, const std::string& name) override;

 private:
  // The products as the state file's document.
  std::unique_ptr<BasicXmlTree> ToTree() const;
  void StartProduct();
  void EndElement(unsigned level, const std::string& name);
  void ResetReader();
  // Load's work, with `read` parsing the source.
  void LoadWith(const std::function<void()>& read);

  std::string path_;
  const ProductConfig* catalogue_;
  // Reader state between callbacks.
  std::unique_ptr<std::vector<VersionInfoRecord>> pending_;  // records of the product read
  std::string currentProductName_;
  std::string currentElement_;  // lower-cased name of the element whose attributes arrive
  bool recordOpen_ = false;     // the current "version" element started a record
  bool walking_ = false;        // a callback ran during this load
  ProductVersionMap loaded_;    // products read so far in this load
  ProductVersionMap products_;
  bool converted_ = false;      // an id was replaced by a name in this load
};
