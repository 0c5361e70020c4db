// IDXFile: parsing of index files and the check of their closing checksum.
#include "mirror/idx_file.h"

#include <cstring>
#include <memory>

#include "foundation/md5.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/tokenizer.h"
#include "platform/logger.h"
#include "platform/simple_file.h"
#include "platform/string_util.h"

// Name of the section for lines before any "[name]" header; Parse stores it lower-cased like every
// section name, and GetValue lower-cases the lookup too, so GetGlobalValue finds those lines.
const char* const kIdxGlobalSection = "#$EMPTY$#";

namespace {

// Opens `path` or throws QEMException, so that every failure of the reader
// lets the caller try another server.
void OpenOrThrow(CSimpleFile& file, const CPathString& path, const char* mode) {
  try {
    file.Open(path.str(), mode);
  } catch (const Exception& e) {
    // The reader's error text is kept as the message; only the type changes, so the open failure
    // becomes retryable.
    throw QEMException(e.what(), -1);
  }
}

// `line` with its ends trimmed and everything from the first ";" cut off.
std::string Significant(std::string line) {
  // Example: "  a=b ; note " trims to "a=b ; note", is cut to "a=b " and trims again to "a=b"; the
  // second trim removes blanks left before the ";".
  trim(line, kTrimBoth);
  const size_t comment = line.find(';');
  if (comment != std::string::npos) line.erase(comment);
  return trim(line, kTrimBoth);
}

bool Bracketed(const std::string& line, char open, char close) {
  // Needs at least two characters, so a lone "<" or "[" is not a header; "<>" does count and gives
  // an empty stored checksum.
  return line.size() >= 2 && line.front() == open && line.back() == close;
}

}  // namespace

IDXFile::IDXFile(const CPathString& path) {
  // Parse must come first: VerifyChecksum compares against the storedChecksum_ that Parse fills.
  // The file is opened twice, in text mode for lines and in binary mode for the digest.
  Parse(path);
  VerifyChecksum(path);
}

IDXFile::~IDXFile() = default;

void IDXFile::Parse(const CPathString& path) {
  CSimpleFile file;
  OpenOrThrow(file, path, "rt");
  QEM_LOG(kLogTrace, "Parse idx file");
  std::string section = kIdxGlobalSection;
  std::string raw;
  while (file.ReadLine(raw, true)) {
    const std::string line = Significant(raw);
    if (line.empty()) continue;
    if (Bracketed(line, '<', '>')) {
      storedChecksum_ = line.substr(1, line.size() - 2);
      QEM_LOG(kLogTrace, "Found checksum in idx file : " << storedChecksum_);
      return;  // nothing after the checksum line is read
    }
    if (Bracketed(line, '[', ']')) {
      section = line.substr(1, line.size() - 2);
      QEM_LOG(kLogTrace, "Found section in idx file : " << section);
      continue;
    }
    std::vector<std::string> tokens;
    StringTokenizer(tokens, line, "=", true, true);
    if (tokens.size() != 2)
      throw QEMException(CQXMsg(g_msgTable, kMsgIndexLineMalformed, path.str()).str(), -1);
    QEM_LOG(kLogTrace, "Found a key value pair in idx file : " << tokens[0] << "=" << tokens[1]);
    // The map insert replaces an earlier value of the same lower-cased key, and repeated sections
    // merge into one inner map.
    sections_[getLower(section)][getLower(tokens[0])] = tokens[1];
  }
}

void IDXFile::VerifyChecksum(const CPathString& path) {
  CSimpleFile file;
  OpenOrThrow(file, path, "rb");
  MD5Context context;
  MD5Init(&context);
  QEM_LOG(kLogTrace, "Compute MD5 checksum");
  // Buffered reads; only the byte range (everything before the first "<")
  // matters, not how it is read.
  constexpr size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  // Left empty when no "<" is found, which matches the empty stored checksum of a file without a
  // checksum line.
  computedChecksum_.clear();
  for (;;) {
    const size_t got = file.Read(buffer.get(), kPiece);
    if (got == 0) break;
    // The search covers only this piece; earlier pieces were already hashed whole. A "<" anywhere
    // counts, even inside a comment or a value.
    const void* bracket = std::memchr(buffer.get(), '<', got);
    if (bracket == nullptr) {
      MD5Update(&context, buffer.get(), got);
      continue;
    }
    // Only the bytes before the bracket are hashed: a bracket at offset 10 of the third piece
    // hashes 2*65536+10 bytes.
    MD5Update(&context, buffer.get(), static_cast<const char*>(bracket) - buffer.get());
    unsigned char digest[16];
    MD5Final(digest, &context);
    computedChecksum_ = DigestToHexString(digest);
    break;
  }
  // A file with neither a "<" nor a checksum line passes because both strings are empty.
  if (computedChecksum_ != storedChecksum_) {
    throw QEMException(CQXMsg(g_msgTable, kMsgChecksumWrong, path.str()).str(), -1);
  }
}

std::string IDXFile::GetValue(const std::string& section, const std::string& key) const {
  const auto found = sections_.find(getLower(section));
  if (found != sections_.end()) {
    const auto value = found->second.find(getLower(key));
    if (value != found->second.end()) return value->second;
  }
  // The message names the section and key as passed, not lower-cased.
  throw QEMException(CQXMsg(g_msgTable, kMsgIndexValueMissing, section, key).str(), -1);
}

std::string IDXFile::GetGlobalValue(const std::string& key) const {
  return GetValue(kIdxGlobalSection, key);
}

std::vector<CURLString> IDXFile::GetServers() const {
  std::vector<CURLString> servers;
  StringTokenizer(servers, GetGlobalValue("SERVERS"), ",", false, true);
  return servers;
}
