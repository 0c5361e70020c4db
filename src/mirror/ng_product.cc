// NGProduct -- product-file and product-information units over a session of
// our update library.
#include "mirror/ng_product.h"

#include <memory>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "foundation/tokenizer.h"
#include "mirror/idx_file.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/scope_exit.h"
#include "platform/string_util.h"
#include "platform/xml_tree.h"

// Downloads a product-file or product-information unit through one session of the update library.
// Mirror fills an UpdateData from the connection settings and the unit's kind, then RunSession
// opens the session. CheckAndDownload asks the library whether the unit changed, posts the
// matching notification, records one version info per version key and downloads the listed files
// only when the unit changed. Version values come from FindModuleVersion, which reads them from
// the XML tree the check returns. Every text handed to the library settings is stored through
// ngKeeper_, a member that lives as long as the product.
NGProduct::NGProduct(const ProductEntry& entry, MirrorMgr& mgr) : UpdateLibProduct(entry, mgr) {}

NGProduct::~NGProduct() = default;

void NGProduct::Mirror(const CURLString& server) {
  UpdateLibUse library(this);
  // The settings must be complete before the session opens, because RunSession hands them to the
  // library's init.
  FillNGSettings(library.data, server);
  RunSession(library.callbacks, library.data);
}

void NGProduct::FillNGSettings(UpdateData& data, const CURLString& server) {
  FillConnectionSettings(data, server);
  QemConfig& config = Host().GetQemConfig();
  data.forceDownload = false;
  data.createDirectories = true;
  data.verifyDigests = true;
  data.checkProductFileChecksum = true;
  data.verbose = false;
  // The settings hold C-string pointers, so each text is passed through ngKeeper_ rather than
  // pointing into a temporary string.
  data.masterIndexPath = ngKeeper_.KeepString("/idx/master.idx");
  if (config.GetOverrideServerList()) data.overrideServerList = true;

  const UpdateTypeBase* kind = GetEntry().GetUpdateType();
  // Without an update type, only the connection settings and the fixed flags above are filled.
  if (kind == nullptr) return;
  const CPathString temp = config.GetTempDir();
  if (kind->GetTypeId() == kUpdateTypeNGProductFile) {
    data.infoFileMode = kUpdateProductFile;
    std::string path = static_cast<const UpdateTypeNGProductFile*>(kind)->GetProductFile();
    // Slashes are trimmed at both ends and the path is split at the first remaining one.
    // "upd/prod/info.xml" gives head "upd", local directory temp prefix + "upd", server path
    // server + "/upd" and product file path "/prod/info.xml", which keeps its leading slash.
    erase_trails(path, "/", kTrimBoth);
    const size_t slash = path.find('/');
    if (slash == std::string::npos) {
      throw Exception(CQXMsg(g_msgTable, kMsgNoDirectoryPart, path).str(), -1);
    }
    const std::string head = path.substr(0, slash);
    const char* local = ngKeeper_.KeepString(temp.GetPrefixPath() + head);
    data.localDir = local;
    data.localDirSecond = local;
    data.productServerPath = ngKeeper_.KeepString(server.str() + "/" + head);
    data.productFilePath = ngKeeper_.KeepString(path.substr(slash));
  } else if (kind->GetTypeId() == kUpdateTypeNGProductInfoFile) {
    const auto* info = static_cast<const UpdateTypeNGProductInfoFile*>(kind);
    data.infoFileMode = kUpdateProductInfoFile;
    data.server = ngKeeper_.KeepString(server.str());
    data.productInfoFile = ngKeeper_.KeepString(info->GetProductInfoFile());
    data.updateRoot = ngKeeper_.KeepString(info->GetUpdateRoot());
    // Product-information units go to the temp tree's prefix itself, with the server, info file
    // and update root passed as given.
    const char* local = ngKeeper_.KeepString(temp.GetPrefixPath());
    data.localDir = local;
    data.localDirSecond = local;
  }
}

void NGProduct::RunSession(const UpdateCallbacks& callbacks, const UpdateData& data) {
  UpdateSessionHandle session = nullptr;
  if (UpdateSessionInit(&session, &callbacks, &data) != 0) {
    throw Exception(CQXMsg(g_msgTable, kMsgLibraryInitFailed).str(), -1);
  }
  // The guard is installed only after a successful init, so a failed init is not cleared. Once
  // installed, it clears and uninitialises the session whether CheckAndDownload returns or throws.
  ScopeExit closeSession([&session] {
    UpdateSessionClear(session);
    UpdateSessionUninit(&session);
  });
  CheckAndDownload(session);
}

void NGProduct::CheckAndDownload(UpdateSessionHandle session) {
  static const std::vector<UpdateTypeBase::VersionKey> kNoKeys;
  const UpdateTypeBase* kind = GetEntry().GetUpdateType();
  const auto& keys = kind != nullptr ? kind->GetVersionKeys() : kNoKeys;

  BasicXmlTree* raw = nullptr;
  bool upToDate = false;
  ClearTransferFailure();
  const int checked = UpdateSessionCheckForFiles(session, &raw, &upToDate);
  // The tree is owned before the result is tested, so it is freed also when ThrowFailure throws.
  std::unique_ptr<BasicXmlTree> tree(raw);
  if (checked != 0) {
    // The proxy variant of the message is chosen whenever proxy() is not empty.
    ThrowFailure(checked, proxy().empty()
                              ? CQXMsg(g_msgTable, kMsgCheckFailed).str()
                              : CQXMsg(g_msgTable, kMsgCheckFailedThroughProxy, proxy()).str());
  }
  // An unchanged unit still gets its version infos, marked unchanged, but nothing is downloaded.
  if (upToDate) {
    OnProductUpToDate();
    GenerateVersionInfos(keys, tree.get(), false);
    return;
  }
  // The notification and version infos come before the download, so the updated flag stays set
  // even when the download then fails.
  OnProductUpdated();
  GenerateVersionInfos(keys, tree.get(), true);
  const int downloaded = UpdateSessionDownloadFiles(session, tree.get());
  if (downloaded != 0) {
    ThrowFailure(downloaded,
                 proxy().empty()
                     ? CQXMsg(g_msgTable, kMsgDownloadFailed).str()
                     : CQXMsg(g_msgTable, kMsgDownloadFailedThroughProxy, proxy()).str());
  }
}

void NGProduct::GenerateVersionInfos(const std::vector<UpdateTypeBase::VersionKey>& keys,
                                     const BasicXmlTree* tree, bool changed) {
  for (const auto& key : keys) {
    std::string version;
    // version starts empty for each key, and that empty value is also what the empty-list message
    // receives.
    FindModuleVersion(key.second, tree, version);
    AddVersionInfo(key.first, version, changed);
  }
}

void NGProduct::FindModuleVersion(const std::string& key, const BasicXmlTree* tree,
                                  std::string& version) {
  // A key starting with '#' is a literal: "#5.1" yields "5.1" without looking at the tree.
  if (!key.empty() && key[0] == '#') {
    version = key.substr(1);
    return;
  }
  std::vector<std::string> parts;
  // Anything but exactly two parts is malformed; "Core#core.dll" gives module "core" and file
  // "core.dll", both matched in lower case.
  StringTokenizer(parts, key, "#", false, true);
  if (parts.size() != 2) throw Exception(CQXMsg(g_msgTable, kMsgBadVersionKey, key).str(), -1);
  const std::string module = getLower(parts[0]);
  const std::string fileName = getLower(parts[1]);

  const BasicXmlElement* root = tree != nullptr ? tree->getRoot() : nullptr;
  // An absent or childless root yields the empty-list message built from the key and the
  // still-empty version.
  if (root == nullptr || root->childCount() == 0) {
    version = CQXMsg(g_msgTable, kMsgVersionListEmpty, key, version).str();
    return;
  }
  for (const auto& m : root->getChildren()) {
    if (getLower(m->getName()) != "module") continue;
    // A module element without NAME ends the search, as does reaching the end of the first module
    // whose name matches.
    if (!m->hasAttribute("NAME")) break;
    if (getLower(m->getAttribute("NAME")) != module) continue;
    for (const auto& f : m->getChildren()) {
      for (const auto& e : f->getChildren()) {
        const std::string name = getLower(e->getName());
        // Within each child of the module, elements are read in order. A name element naming
        // another file skips to the next child, while a version element met before any name
        // element is taken as it is.
        if (name == "name" && e->hasAttribute("value") &&
            getLower(e->getAttribute("value")) != fileName) {
          break;  // another file: on to the next one
        }
        if (name == "version") {
          // The value attribute wins over the element's text; a version element with neither is
          // passed over.
          if (e->hasAttribute("value")) {
            version = e->getAttribute("value");
            return;
          }
          if (!e->getText().empty()) {
            version = e->getText();
            return;
          }
        }
      }
    }
    break;  // the module's files are exhausted: later modules are not looked at
  }
  // Reached when no matching module and file yield a version.
  version = CQXMsg(g_msgTable, kMsgVersionUnknown).str();
}
