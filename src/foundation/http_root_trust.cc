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

}  // namespace

void CheckHttpRootTrust(const std::string& root) {
  DirTrust trust;
  const std::string problem = Judge(root, false, trust);
  if (!problem.empty()) Refuse(root, problem);
}

void ConfineHttpRoot(const std::string& root) {
  DirTrust trust;
  const std::string problem = Judge(root, true, trust);
  if (!problem.empty()) Refuse(root, problem);
  ConfineTree(HttpRoot(root).path().str(), std::move(trust.dir));
}
