// IdxPatcher -- server-list rewrite of index files with a fresh checksum line.
#include "mirror/idx_patcher.h"

#include <algorithm>

#include "foundation/md5.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/tokenizer.h"
#include "mirror/product_config.h"
#include "platform/atomic_file_writer.h"
#include "platform/exception.h"
#include "platform/file_io.h"
#include "platform/logger.h"
#include "platform/path_string.h"
#include "platform/string_util.h"

namespace {

// Splits `text` into lines that keep their line ends.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

// The whole index file at `path`, read as the file helpers read (never
// through a link below the HTTP root).
std::string ReadIndexFile(const std::string& path) {
  UniqueFd file;
  int64_t size = 0;
  int error = 0;
  if (OpenFileForReading(path, file, size, error) != OpenFileStatus::kOpened) {
    throw Exception(CQXMsg(g_msgTable, kMsgIndexFileUnopened, path).str(), -1);
  }
  std::string text;
  if (!ReadToEnd(file.get(), text, error)) {
    throw Exception(CQXMsg(g_msgTable, kMsgIndexFileUnread, path).str(), -1);
  }
  return text;
}

}  // namespace

IdxPatcher::IdxPatcher(const std::string& serverList) {
  StringTokenizer(servers_, serverList, ",", false, true);
}

std::vector<std::string> IdxPatcher::IndexFilesOf(const std::vector<const ProductEntry*>& units,
                                                  const std::string& dir) {
  std::vector<std::string> out;
  const CPathString base(dir);
  for (const ProductEntry* unit : units) {
    const UpdateTypeBase* kind = unit->GetUpdateType();
    if (kind == nullptr) continue;
    switch (kind->GetTypeId()) {
      case kUpdateTypeIdx:
        out.push_back(base.getExtend(static_cast<const UpdateTypeIdx*>(kind)->GetIdxPath()));
        break;
      case kUpdateTypeNGProductFile:
        out.push_back(
            base.getExtend(static_cast<const UpdateTypeNGProductFile*>(kind)->GetProductFile()));
        break;
      case kUpdateTypeFiles:
        for (const std::string& file : static_cast<const UpdateTypeFiles*>(kind)->GetFiles()) {
          if (getLower(CPathString(file).GetExt()) == ".idx") out.push_back(base.getExtend(file));
        }
        break;
      default:
        break;
    }
  }
  return out;
}

std::string IdxPatcher::PathPart(const std::string& server) {
  for (size_t i = 0; i + 1 < server.size(); ++i) {
    if (server[i] != '/') continue;
    if (server[i + 1] == '/') {
      ++i;  // a "//" pair is skipped as a whole
      continue;
    }
    return server.substr(i);
  }
  return "";
}

bool IdxPatcher::PatchServers(const std::string& path) const {
  if (servers_.empty()) {
    // An empty "SERVERS=" would leave clients without any server to fetch
    // from: keep what the update server sent.
    QEM_LOG(kLogWarning,
            "The configured index server list is empty; " << path << " keeps its servers");
    return false;
  }
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgRewritingServerList, path).str());
  std::string out;
  bool patched = false;
  for (const std::string& line : SplitLines(ReadIndexFile(path))) {
    std::vector<std::string> pieces;
    StringTokenizer(pieces, line, "=", false, true);
    if (pieces.size() == 2 && getLower(pieces[0]) == "servers") {
      std::string value = pieces[1];
      // "\r" too: a file with CRLF line ends must not keep it inside the
      // last server's name.
      erase_trails(value, "\r\n", 2);
      std::vector<std::string> old;
      StringTokenizer(old, value, ",", false, true);
      const bool allConfigured = std::all_of(old.begin(), old.end(), [&](const std::string& s) {
        return std::find(servers_.begin(), servers_.end(), s) != servers_.end();
      });
      if (allConfigured) return false;
      const std::string pathPart = old.empty() ? "" : PathPart(old.front());
      std::string next = "SERVERS=";
      for (size_t i = 0; i < servers_.size(); ++i) {
        if (i > 0) next += ",";
        next += servers_[i] + pathPart;
      }
      out += next + "\n";
      patched = true;
    } else if (pieces.size() == 1 && !pieces[0].empty() && pieces[0][0] == '<') {
      continue;  // an old checksum line; a fresh one closes the file
    } else {
      out += line;
    }
  }
  if (!patched) return false;
  out += '<' + getMD5Hex(out) + '>';
  AtomicFileWriter::WriteFile(path, out);
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgRewroteServerList, path).str());
  return true;
}
