// ProductConfig -- reader and checks of the product catalogue.
#include "mirror/product_config.h"

#include <climits>
#include <functional>
#include <map>
#include <set>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/tokenizer.h"
#include "platform/exception.h"
#include "platform/string_util.h"

namespace {

// Builds the product catalogue from the element callbacks that parse drives, then checks it. A
// level 1 product element opens a ProductEntry in current_. Level 2 holds either property leaves,
// whose value attribute ApplyProperty stores, or a kind element, whose level 3 leaves become
// parameters of the update type. A product's end moves the entry into entries_. currentElement_
// carries the lowered name of the element whose attributes come next, and pendingPairs_ holds
// versiondata pairs until their element ends. Validate and CheckCycles then reject missing or
// repeated names, unresolved dependencies and cycles.
[[noreturn]] void Fail(unsigned long id) { throw Exception(CQXMsg(g_msgTable, id).str()); }

bool IsKindElement(const std::string& name) {
  return name == "idxinfo" || name == "nginfo" || name == "nginfo_noidx" || name == "fileinfo";
}

std::unique_ptr<UpdateTypeBase> MakeKind(const std::string& name) {
  // Its only caller checks IsKindElement first, so any name not matched above is "fileinfo".
  if (name == "idxinfo") return std::make_unique<UpdateTypeIdx>();
  if (name == "nginfo") return std::make_unique<UpdateTypeNGProductFile>();
  if (name == "nginfo_noidx") return std::make_unique<UpdateTypeNGProductInfoFile>();
  return std::make_unique<UpdateTypeFiles>();
}

}  // namespace

UpdateTypeBase::~UpdateTypeBase() = default;

// Returning false for an unknown parameter lets onAttribute report it as a bad attribute.
bool UpdateTypeIdx::SetParameter(const std::string& name, const std::string& value) {
  if (name == "idxpath") {
    idxpath_ = value;
  } else if (name == "section") {
    section_ = value;
  } else {
    return false;
  }
  return true;
}

bool UpdateTypeNGProductFile::SetParameter(const std::string& name, const std::string& value) {
  if (name != "productfile") return false;
  productfile_ = value;
  return true;
}

bool UpdateTypeNGProductInfoFile::SetParameter(const std::string& name,
                                               const std::string& value) {
  if (name == "productinfofile") {
    productinfofile_ = value;
  } else if (name == "updateroot") {
    updateroot_ = value;
  } else {
    return false;
  }
  return true;
}

bool UpdateTypeFiles::SetParameter(const std::string& name, const std::string& value) {
  if (name != "file") return false;
  // Each file parameter appends, so a unit can list several files; the other kinds' parameters
  // overwrite on repeat.
  files_.push_back(value);
  return true;
}

ProductConfig::ProductConfig(const std::string& path) {
  // A catalogue that cannot be read must stop the start: read as empty, it
  // would make the start-up clean-up drop every mirrored product.
  bool found = false;
  try {
    found = parse(path);
  } catch (const Exception& e) {
    // Errors raised once the walk had begun already name their fault and pass through unchanged;
    // only failures before any callback are wrapped with the path.
    if (walking_) throw;
    throw Exception(CQXMsg(g_msgTable, kMsgCatalogueUnreadable, path, e.what()).str());
  }
  if (!found) {
    // A new installation has none yet: say where it goes.
    const std::string where = CQXMsg(g_msgTable, kMsgCatalogueMissing).str();
    throw Exception(CQXMsg(g_msgTable, kMsgCatalogueUnreadable, path, where).str());
  }
  Validate();
}

ProductConfig::~ProductConfig() = default;

void ProductConfig::onParentElementStart(unsigned level, const std::string& name) {
  walking_ = true;
  if (level == 1) {
    if (name == "product") {
      currentElement_ = "product";
      current_ = std::make_unique<ProductEntry>();
    } else {
      currentElement_.clear();  // ignored; attributes on it are misplaced
    }
  } else if (level == 2) {
    if (!IsKindElement(name)) Fail(kMsgUnknownKind);
    if (!current_) Fail(kMsgMisplaced);  // no entry to give the kind to
    currentElement_ = getLower(name);
    // A second kind element in the same product replaces the update type made by the first.
    current_->updateType = MakeKind(name);
  } else if (level == 3) {
    // Parameters and "versiondata" are leaves; a nested one is no part of
    // the format and must not pass its attributes to a stale element name.
    Fail(kMsgMisplaced);
  }
}

void ProductConfig::onLeafElementStart(unsigned level, const std::string& name) {
  walking_ = true;
  // A level 2 leaf names a property such as displayname; its value attribute is applied by
  // ApplyProperty.
  if (level == 2) {
    currentElement_ = getLower(name);
    return;
  }
  if (level == 3 && current_ && current_->updateType) {
    currentElement_ = getLower(name);
    // Each versiondata leaf opens an empty pair that its name and value attributes then fill.
    if (name == "versiondata") pendingPairs_.emplace_back();
    return;
  }
  // Leaves at levels 0 and 1, deeper than level 3, or at level 3 before a kind exists are refused.
  Fail(kMsgMisplaced);
}

void ProductConfig::onAttribute(unsigned level, const std::string& attrName,
                                const std::string& value) {
  const std::string name = getLower(attrName);
  switch (level) {
    // Attributes of the root element are ignored.
    case 0:
      return;
    case 1:
      if (currentElement_ != "product") Fail(kMsgMisplaced);
      if (name == "name") {
        current_->name = value;
      } else if (name == "hozid") {
        // hozid goes through Str2Int32; FindProductById later matches on this number.
        current_->hozid = Str2Int32(value);
      } else {
        Fail(kMsgBadAttribute);
      }
      return;
    case 2:
      // Only a value attribute is accepted on a level 2 element, and the element's name decides
      // which field it sets.
      if (name != "value" || !current_) Fail(kMsgMisplaced);
      ApplyProperty(value);
      return;
    case 3:
      if (!current_ || !current_->updateType) Fail(kMsgNoKind);
      // <versiondata name="Core" value="core#core.dll"/> fills the pair ("Core", "core#core.dll"),
      // which becomes a version key when the element ends.
      if (currentElement_ == "versiondata") {
        if (pendingPairs_.empty()) Fail(kMsgBadAttribute);
        if (name == "name") {
          pendingPairs_.back().first = value;
        } else if (name == "value") {
          pendingPairs_.back().second = value;
        } else {
          Fail(kMsgBadAttribute);
        }
        return;
      }
      // Other attributes of a parameter element are ignored; a value attribute that the kind does
      // not accept fails.
      if (name == "value" && !current_->updateType->SetParameter(currentElement_, value)) {
        Fail(kMsgBadAttribute);
      }
      return;
    default:
      Fail(kMsgMisplaced);
  }
}

void ProductConfig::ApplyProperty(const std::string& value) {
  ProductEntry& e = *current_;
  // processortype, languageid and platformid are stored in lower case, and the flags are true for
  // any nonzero number. sharing appends on each occurrence, while every other property overwrites.
  static const std::map<std::string, std::function<void(ProductEntry&, const std::string&)>>
      kProperties = {
          {"productname", [](ProductEntry& p, const std::string& v) { p.productname = v; }},
          {"displayname", [](ProductEntry& p, const std::string& v) { p.displayname = v; }},
          {"processortype",
           [](ProductEntry& p, const std::string& v) { p.processortype = getLower(v); }},
          {"languageid", [](ProductEntry& p, const std::string& v) { p.languageid = getLower(v); }},
          {"platformid", [](ProductEntry& p, const std::string& v) { p.platformid = getLower(v); }},
          {"b_sel", [](ProductEntry& p, const std::string& v) { p.b_sel = Str2Int32(v) != 0; }},
          {"update_notification",
           [](ProductEntry& p, const std::string& v) { p.update_notification = Str2Int32(v) != 0; }},
          {"depends",
           [](ProductEntry& p, const std::string& v) { StringTokenizer(p.depends, v, ",", true, true); }},
          {"dirtycheck", [](ProductEntry& p, const std::string& v) { p.dirtycheck = Str2Int32(v) != 0; }},
          {"sharing", [](ProductEntry& p, const std::string& v) { p.sharing.push_back(v); }},
      };
  auto it = kProperties.find(currentElement_);
  // A level 2 leaf that names no known property fails here.
  if (it == kProperties.end()) Fail(kMsgBadAttribute);
  it->second(e, value);
}

void ProductConfig::onLeafElementEnd(unsigned level, const std::string& name) {
  currentElement_.clear();
  if (level == 3 && current_ && current_->updateType) {
    currentElement_ = getLower(name);
    if (name == "versiondata") {
      // Pairs reach the update type only when the versiondata element ends, in the order they were
      // opened.
      for (const auto& pair : pendingPairs_) current_->updateType->AddVersionKey(pair);
      pendingPairs_.clear();
    }
  }
}

void ProductConfig::onParentElementEnd(unsigned level, const std::string& name) {
  currentElement_.clear();
  // Entries keep document order, which the lookups below follow.
  if (level == 1 && name == "product" && current_) entries_.push_back(std::move(current_));
}

void ProductConfig::Validate() {
  for (const auto& p : entries_) {
    // Names must be present and unique regardless of case.
    if (p->name.empty()) Fail(kMsgCatalogueNameMissing);
    // Dependencies are crossed off by exact match, case included, one occurrence per other entry.
    // depends "A,A" with one entry A leaves "A", and an entry listing its own name is never
    // matched because it skips itself.
    std::vector<std::string> working = p->depends;
    const std::string lowerName = getLower(p->name);
    for (const auto& q : entries_) {
      if (q == p) continue;
      if (getLower(q->name) == lowerName) {
        throw Exception(CQXMsg(g_msgTable, kMsgCatalogueNameTwice, p->name).str());
      }
      for (auto it = working.begin(); it != working.end(); ++it) {
        if (*it == q->name) {
          working.erase(it);
          break;
        }
      }
    }
    if (!working.empty()) {
      std::string joined;
      // The leftovers are joined with commas, giving for example "B,C".
      for (const std::string& name : working) joined += (joined.empty() ? "" : ",") + name;
      throw Exception(CQXMsg(g_msgTable, kMsgUnresolved, joined, p->name).str());
    }
  }
  // Runs only once every dependency names an existing entry, so byName.at cannot miss.
  CheckCycles();
}

void ProductConfig::CheckCycles() const {
  // The mirror manager follows dependencies recursively; a cycle would make
  // it recurse without end, so it is refused here. Names resolve exactly,
  // as Validate has just checked. The walk keeps its own stack, so a long
  // chain in a hostile file cannot overflow the thread's.
  std::map<std::string, const ProductEntry*> byName;
  for (const auto& p : entries_) byName[p->name] = p.get();
  // kOnPath marks entries on the current walk and kDone those whose dependencies are fully
  // explored; meeting a kOnPath dependency closes a cycle.
  enum class Mark { kNone, kOnPath, kDone };
  std::map<std::string, Mark> marks;
  struct Frame {
    const ProductEntry* entry;
    size_t next;  // index of the next dependency to follow
  };
  for (const auto& root : entries_) {
    if (marks[root->name] != Mark::kNone) continue;
    std::vector<Frame> stack{{root.get(), 0}};
    marks[root->name] = Mark::kOnPath;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.entry->depends.size()) {
        marks[top.entry->name] = Mark::kDone;
        stack.pop_back();
        continue;
      }
      const std::string& dep = top.entry->depends[top.next++];
      // operator[] inserts kNone for a name not seen yet.
      const Mark mark = marks[dep];
      if (mark == Mark::kOnPath) {
        std::string cycle;
        bool inCycle = false;
        // The cycle is printed from the frame that first holds the dependency, so A depending on B
        // and B on A gives "A -> B -> A".
        for (const Frame& frame : stack) {
          inCycle = inCycle || frame.entry->name == dep;
          if (inCycle) cycle += frame.entry->name + " -> ";
        }
        throw Exception(CQXMsg(g_msgTable, kMsgDependencyCycle, cycle + dep).str());
      }
      // A kDone dependency is skipped, so a shared dependency is explored only once.
      if (mark == Mark::kNone) {
        marks[dep] = Mark::kOnPath;
        stack.push_back({byName.at(dep), 0});
      }
    }
  }
}

const ProductEntry* ProductConfig::FindProduct(const std::string& name) const {
  // Names compare in lower case, and the first match in catalogue order wins.
  const std::string wanted = getLower(name);
  for (const auto& p : entries_) {
    if (getLower(p->name) == wanted) return p.get();
  }
  return nullptr;
}

const ProductEntry* ProductConfig::FindProductById(int hozid) const {
  // Linear search; the first entry with that hozid is returned.
  for (const auto& p : entries_) {
    if (p->hozid == hozid) return p.get();
  }
  return nullptr;
}

void ProductConfig::GetAllProducts(std::vector<ProductInfo>& out) const {
  // Appends the ProductInfo part of each entry without clearing out.
  for (const auto& p : entries_) out.push_back(static_cast<const ProductInfo&>(*p));
}

void ProductConfig::GetSelectedProducts(std::vector<ProductInfo>& out) const {
  for (const auto& p : entries_) {
    // Only entries whose b_sel flag was set are appended.
    if (p->b_sel) out.push_back(static_cast<const ProductInfo&>(*p));
  }
}
