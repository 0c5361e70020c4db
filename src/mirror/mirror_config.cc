// MirrorConfig -- reading and writing the mirror state files.
#include "mirror/mirror_config.h"

#include <climits>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "mirror/product_config.h"
#include "platform/exception.h"
#include "platform/string_util.h"

namespace {

// Every parse-time refusal goes through here. The Exception carries only the message text of `id`.
[[noreturn]] void Fail(unsigned long id) { throw Exception(CQXMsg(g_msgTable, id).str()); }

}  // namespace

// `catalogue` may be null; then "hozid" attributes leave the product name unchanged.
MirrorConfig::MirrorConfig(const std::string& path, const ProductConfig* catalogue)
    : path_(path), catalogue_(catalogue) {}

// The parser base is default-constructed and the read-time state (walking_, recordOpen_, loaded_)
// starts fresh. pending_ is copied deeply, so the copy never shares the record list being built.
MirrorConfig::MirrorConfig(const MirrorConfig& other)
    : BasicXMLParser(),
      path_(other.path_),
      catalogue_(other.catalogue_),
      currentProductName_(other.currentProductName_),
      currentElement_(other.currentElement_),
      products_(other.products_),
      converted_(other.converted_) {
  if (other.pending_) pending_ = std::make_unique<std::vector<VersionInfoRecord>>(*other.pending_);
}

MirrorConfig::~MirrorConfig() = default;

// Clears only per-read state; products_ and converted_ are left alone.
void MirrorConfig::ResetReader() {
  pending_.reset();
  currentProductName_.clear();
  currentElement_.clear();
  recordOpen_ = false;
  walking_ = false;
  loaded_.clear();
}

void MirrorConfig::Load() {
  LoadWith([&] { parse(path_); });  // false: no file yet, which is an empty state
  // A "hozid" resolved during the read sets converted_, so the file is written back at once with
  // product names.
  if (converted_) {
    Save();
    converted_ = false;
  }
}

void MirrorConfig::LoadText(const std::string& text) {
  // With no path, the label stands in for it in messages. LoadText never saves, so any conversion
  // flag is dropped.
  LoadWith([&] { parseString(text, path_.empty() ? "a mirror state" : path_); });
  converted_ = false;
}

void MirrorConfig::LoadWith(const std::function<void()>& read) {
  ResetReader();
  converted_ = false;
  try {
    read();
  } catch (const Exception& e) {
    // walking_ becomes true once any element callback has run. A failure after that is rethrown
    // unchanged; one before it is wrapped with the path and the reader's text.
    const bool fromReader = walking_;
    ResetReader();
    converted_ = false;
    if (fromReader) throw;
    throw Exception(CQXMsg(g_msgTable, kMsgStateUnreadable, path_, e.what()).str());
  }
  // Only a whole file is taken over, so a damaged one can never be saved
  // back in place of the good state it should have held.
  for (auto& [name, records] : loaded_) products_.emplace(name, std::move(records));
  ResetReader();
}

std::unique_ptr<BasicXmlTree> MirrorConfig::ToTree() const {
  auto tree = std::make_unique<BasicXmlTree>("MirrorConfig");
  for (const auto& [name, records] : products_) {
    BasicXmlElement* product = tree->getRoot()->addChild("product");
    product->addAttribute("name", name);
    // A product with no records is written without a "versions" element.
    if (records.empty()) continue;
    BasicXmlElement* versions = product->addChild("versions");
    for (const VersionInfoRecord& record : records) {
      BasicXmlElement* version = versions->addChild("version");
      version->addAttribute("productname", record.productname);
      version->addAttribute("name", record.name);
      version->addAttribute("value", record.value);
      version->addAttribute("lastupdate", Num2Str(record.lastupdate));
    }
  }
  return tree;
}

std::string MirrorConfig::ToText() const { return ToTree()->ToString(); }

void MirrorConfig::Save() {
  // A state with no path, such as one built by LoadText, is never written.
  if (path_.empty()) return;
  try {
    BasicXMLParser::save(*ToTree(), path_);
  } catch (const Exception& e) {
    throw Exception(CQXMsg(g_msgTable, kMsgStateUnwritable, path_, e.what()).str());
  }
}

void MirrorConfig::AddProduct(const std::string& name) {
  if (products_.count(name)) {
    throw Exception(CQXMsg(g_msgTable, kMsgAlreadyMirrored, name).str());
  }
  // Added first and erased again if Save throws.
  products_.emplace(name, std::vector<VersionInfoRecord>());
  try {
    Save();
  } catch (...) {
    products_.erase(name);  // memory and file stay in step
    throw;
  }
}

void MirrorConfig::RemoveProduct(const std::string& name) {
  auto it = products_.find(name);
  if (it == products_.end()) {
    // The message id is also the code, so callers can tell this case apart.
    throw Exception(CQXMsg(g_msgTable, kMsgNotMirrored, name).str(), kMsgNotMirrored);
  }
  // The records are moved out so they can be put back if Save fails.
  std::vector<VersionInfoRecord> records = std::move(it->second);
  products_.erase(it);
  try {
    Save();
  } catch (...) {
    products_.emplace(name, std::move(records));
    throw;
  }
}

std::vector<VersionInfoRecord>& MirrorConfig::GetVersions(const std::string& name) {
  auto it = products_.find(name);
  // The parameter "4" tells this overload's failure apart from the const one's "3".
  if (it == products_.end()) throw Exception(CQXMsg(g_msgTable, kMsgNotInState, "4").str());
  return it->second;
}

const std::vector<VersionInfoRecord>& MirrorConfig::GetVersions(const std::string& name) const {
  auto it = products_.find(name);
  if (it == products_.end()) throw Exception(CQXMsg(g_msgTable, kMsgNotInState, "3").str());
  return it->second;
}

void MirrorConfig::SetVersions(const std::string& name,
                               const std::vector<VersionInfoRecord>& records) {
  // Replaces the whole list; an unknown name throws from GetVersions.
  GetVersions(name) = records;
}

MirrorConfig& MirrorConfig::AssignProducts(const MirrorConfig& other) {
  // Copies only the products; path and catalogue stay this object's own.
  if (&other != this) products_ = other.products_;
  return *this;
}

void MirrorConfig::StartProduct() {
  currentElement_ = "product";
  currentProductName_.clear();
  // A fresh list per product; a list left unfinished by an earlier product is dropped.
  pending_ = std::make_unique<std::vector<VersionInfoRecord>>();
}

void MirrorConfig::onParentElementStart(unsigned level, const std::string& name) {
  walking_ = true;
  recordOpen_ = false;
  if (level == 1) {
    if (name == "product") {
      StartProduct();
    } else {
      // onAttribute at level 1 requires "product", so attributes on this element fail.
      currentElement_.clear();  // ignored; attributes on it are misplaced
    }
  } else if (level == 2) {
    // Under a product, the only parent element allowed is "versions".
    if (name != "versions") Fail(kMsgUnknownKind);
    currentElement_ = "versions";
  } else if (level == 3) {
    currentElement_.clear();  // no part of the format: its attributes are refused
  }
}

void MirrorConfig::onLeafElementStart(unsigned level, const std::string& name) {
  walking_ = true;
  recordOpen_ = false;
  switch (level) {
    case 0:
      return;
    case 1:
      if (name != "product") Fail(kMsgMisplaced);
      StartProduct();
      return;
    case 2:
      // Any leaf name is accepted at level 2, but onAttribute refuses every level-2 attribute
      // through its default case.
      currentElement_ = getLower(name);
      return;
    case 3:
      currentElement_ = getLower(name);
      // The element name is compared case-sensitively here, though currentElement_ is lower-cased;
      // only an exact "version" opens a record.
      if (name == "version") {
        // A record needs a product to belong to.
        if (!pending_) Fail(kMsgBadAttribute);
        pending_->emplace_back();
        recordOpen_ = true;
      }
      return;
    default:
      Fail(kMsgMisplaced);
  }
}

void MirrorConfig::onAttribute(unsigned level, const std::string& attrName,
                               const std::string& value) {
  // Attribute names ignore case; values are kept as given.
  const std::string name = getLower(attrName);
  switch (level) {
    case 0:
      return;
    case 1:
      if (currentElement_ != "product") Fail(kMsgMisplaced);
      if (name == "name") {
        currentProductName_ = value;
      } else if (name == "hozid") {
        // The catalogue comes with the state: the mirror manager that is
        // loading it is not reachable through the service yet.
        const ProductEntry* entry = catalogue_ ? catalogue_->FindProductById(Str2Int32(value)) : nullptr;
        if (entry) {
          currentProductName_ = entry->name;
          converted_ = true;
        }
      } else {
        Fail(kMsgBadAttribute);
      }
      return;
    case 3: {
      // Only the record this very element started takes attributes.
      if (currentElement_ != "version" || !recordOpen_) Fail(kMsgBadAttribute);
      // back() exists because recordOpen_ is set only right after emplace_back.
      VersionInfoRecord& record = pending_->back();
      if (name == "productname") {
        record.productname = value;
      } else if (name == "name") {
        record.name = value;
      } else if (name == "value") {
        record.value = value;
      } else if (name == "lastupdate") {
        record.lastupdate = Str2Int32(value);
      } else {
        Fail(kMsgBadAttribute);
      }
      return;
    }
    default:
      Fail(kMsgMisplaced);
  }
}

void MirrorConfig::EndElement(unsigned level, const std::string& name) {
  currentElement_.clear();
  recordOpen_ = false;
  if (level == 1 && name == "product" && pending_) {
    // emplace keeps the first product of a name. A product that never received a name is stored
    // under the empty string.
    loaded_.emplace(currentProductName_, *pending_);  // the first of one name wins
    pending_.reset();
    currentProductName_.clear();
  }
}

void MirrorConfig::onParentElementEnd(unsigned level, const std::string& name) {
  // Parent and leaf ends share EndElement, so both close a product the same way.
  EndElement(level, name);
}

void MirrorConfig::onLeafElementEnd(unsigned level, const std::string& name) {
  EndElement(level, name);
}
