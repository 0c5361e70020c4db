// http_root_trust -- the HTTP root judged along its path, its trees judged
// beside it, and the confinement of the root.
#include "foundation/http_root_trust.h"

#include <vector>

#include "foundation/http_root.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/confined_tree.h"
#include "platform/exception.h"
#include "platform/trusted_dir.h"

namespace {

// The trees whose own entries must pass too: a link or a foreign folder in
// their place would take the daemon's reads and writes elsewhere.
const std::vector<std::string>& Trees() {
  static const std::vector<std::string> trees = {HttpRoot::kRelease, HttpRoot::kTest,
                                                 HttpRoot::kTemp, HttpRoot::kBackup};
  return trees;
}

// The problem of `root` and its trees, empty when none. `trust.dir` is left
// open when the root exists.
std::string Judge(const std::string& root, bool create, DirTrust& trust) {
  if (!HttpRoot::IsCleanRoot(root)) {
    throw Exception(CQXMsg(g_msgTable, kMsgHttpRootNotAbsolute)
                            .strOr("The HTTP root directory must be an absolute path") +
                        " (\"" + root + "\")",
                    -1);
  }
  const std::string path = HttpRoot(root).path().str();
  trust = CheckTrustedDir(path, create);
  if (!trust.problem.empty() || !trust.dir.valid()) return trust.problem;
  return CheckTrustedEntries(trust, path, Trees());
}

[[noreturn]] void Refuse(const std::string& root, const std::string& problem) {
  throw Exception(CQXMsg(g_msgTable, kMsgHttpRootUntrusted, root, problem)
                      .strOr("The HTTP root " + root + " is refused: " + problem),
                  static_cast<int>(kMsgHttpRootUntrusted));
}

// `root` judged (its missing folders made as the walk meets them, with
// `create`), refused when it has a problem; the root is left open in the
// result when it exists.
DirTrust TrustedRoot(const std::string& root, bool create) {
  DirTrust trust;
  const std::string problem = Judge(root, create, trust);
  if (!problem.empty()) Refuse(root, problem);
  return trust;
}

}  // namespace

void CheckHttpRootTrust(const std::string& root) { TrustedRoot(root, false); }

void ConfineHttpRoot(const std::string& root) {
  ConfineTree(HttpRoot(root).path().str(), std::move(TrustedRoot(root, true).dir));
}

bool ConfineExistingHttpRoot(const std::string& root) {
  DirTrust trust = TrustedRoot(root, false);
  if (!trust.dir.valid()) return false;
  ConfineTree(HttpRoot(root).path().str(), std::move(trust.dir));
  return true;
}
