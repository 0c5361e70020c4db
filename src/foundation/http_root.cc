// HttpRoot -- set-up and wipe of the served trees.
#include "foundation/http_root.h"

#include <vector>

#include "foundation/http_root_trust.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/logger.h"

namespace {

std::string WithoutTrailingSlash(const std::string& root) {
  if (root.size() > 1 && root.back() == '/') return root.substr(0, root.size() - 1);
  return root;
}

}  // namespace

HttpRoot::HttpRoot(const std::string& root) : root_(WithoutTrailingSlash(root)) {
  if (!IsCleanRoot(root)) {
    throw Exception(MessageText(kMsgHttpRootNotAbsolute) + " (\"" + root + "\")");
  }
}

bool HttpRoot::IsCleanRoot(const std::string& root) {
  const std::string path = WithoutTrailingSlash(root);
  if (path.size() < 2 || path[0] != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::string> HttpRoot::SetUp(const std::string& indexPage) const {
  try {
    // Made and judged one folder at a time, so that nothing is made where
    // others could change it; from here on nothing below the root is
    // reached through a symbolic link.
    ConfineHttpRoot(root_);
  } catch (const Exception& e) {
    if (e.code() == static_cast<int>(kMsgHttpRootUntrusted)) throw;
    throw Exception(std::string(e.twhat()) + MessageText(kMsgMirrorDirsNotSetUp), e.code());
  }
  std::vector<std::string> made;
  for (const char* tree : {kRelease, kTest, kTemp, kBackup}) {
    if (!IsDirectory(Tree(tree))) made.emplace_back(tree);
    CreateDir(Tree(tree));
  }
  for (const char* tree : {kRelease, kTest}) {
    const CPathString page = Tree(tree).getExtend(kIndexPage);
    if (FileExists(page)) continue;
    try {
      CopyFile(indexPage, page);
    } catch (const Exception& e) {
      throw Exception(MessageText(kMsgIndexPageNotCopied, {Tree(tree).str(), e.twhat()}));
    }
  }
  return made;
}

bool HttpRoot::HoldsOnlyIndexPage(const std::string& dir) {
  if (!IsDirectory(dir)) return true;
  if (!GetDirs(dir).empty()) return false;
  for (const std::string& file : GetFiles(dir)) {
    if (file != kIndexPage) return false;
  }
  return true;
}

std::optional<uint64_t> HttpRoot::TreeInode(const std::string& path) const {
  FileStamp tree;
  FileStamp root;
  // Both device numbers are read now, in this boot: only their equality
  // counts, never the number a record kept.
  if (!GetFileStamp(path, tree) || !GetFileStamp(root_.str(), root)) return std::nullopt;
  if (tree.device != root.device) return std::nullopt;
  return tree.inode;
}

void HttpRoot::ClearTemp() const { RemoveDir(Tree(kTemp), true, true); }

void HttpRoot::Wipe() const {
  // A commit's trees go before the release tree: a start without a release
  // tree takes "release_old" in its place, so a wipe cut short between the
  // two would serve that older tree.
  const std::string release = std::string(kRelease) + kStagingSuffix;
  const std::string test = std::string(kTest) + kStagingSuffix;
  for (const std::string name : {kCommitOld, kCommitNew, kBackup, kRelease, kTemp, "tempdown",
                                 kTest, kSwitchAside, kSwitchNew, release.c_str(), test.c_str()}) {
    // A wipe cut short (a kill, a file that will not go) must not leave a
    // tree half-removed under its name, where the next start would serve
    // an index whose files are gone: each tree leaves its name in one
    // rename first. What an earlier wipe left aside goes as well.
    const CPathString aside = Tree(kWipedPrefix + name);
    RemoveDir(aside, true, false);
    if (IsDirectory(Tree(name))) {
      RenameDir(Tree(name), aside);
      RemoveDir(aside, true, false);
    } else {
      RemoveDir(Tree(name), true, false);
    }
  }
  RemoveFile(Tree(kTreeRecord), true);
  // Only an empty root goes: entries that are not ours stay with it.
  RemoveEmptyDir(root_);
}
