// qxrc -- build-time compiler from readable message sources to the
// message-resource file (qem_msg.qxr) that the daemon loads.
//
// Usage: qxrc -o OUTPUT [--names HEADER] [--require LIST]... SOURCE...
//
// Source syntax (UTF-8, one message per line):
//   # a comment; blank lines are ignored
//   3062 DownloadFailed "Could not download from the update server %1."
// A line is a message number (decimal), white space, optionally a name
// (a capital letter, then letters and digits) and white space, and the text
// in double quotes; nothing but white space or a comment may follow the
// closing quote. The name never reaches OUTPUT: a source with names compiles
// to the same bytes as one without.
// In the text:  %1 .. %9  insert parameter 1 to 9 (a parameter may appear
// several times),  %%  is a percent sign,  \"  a quote,  \\  a backslash,
// \n  a line end,  \t  a tab. A text uses every parameter from %1 up to its
// highest; its highest placeholder is the message's parameter count. Every
// number appears once over all sources.
//
// Required list (--require): lines "NUMBER COUNT", '#' comments. Each listed
// number must be defined with exactly COUNT parameters.
//
// Names header (--names): a C++ header with one constant kMsgNAME = NUMBER
// for each message; then every message must have a name, and no two the same.
//
// Any error is reported as FILE:LINE: text, every error of the run is shown,
// the exit status is 1 and no output is written. The output is written to a
// temporary name beside OUTPUT and renamed into place; so is HEADER.
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/utf8.h"

namespace {

constexpr uint32_t kMaxNumber = 1000000;  // keeps the index (16 bytes a number) small
constexpr int kMaxParams = 9;

struct Message {
  std::string name;                                 // "" when the source gives none
  std::string text;                                 // UTF-8, placeholders removed
  std::vector<std::pair<uint32_t, uint32_t>> args;  // (argument number, byte position)
  int params = 0;                                   // highest argument number
  std::string where;                                // FILE:LINE of the definition
};

int g_errors = 0;

void Error(const std::string& where, const std::string& text) {
  std::cerr << where << ": error: " << text << "\n";
  ++g_errors;
}

// Parses the quoted text starting at line[pos] (the opening quote) into msg.
// Returns false (after reporting) on a syntax error.
bool ParseText(const std::string& line, size_t pos, const std::string& where, Message* msg) {
  bool used[kMaxParams + 1] = {};
  size_t i = pos + 1;
  bool closed = false;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      closed = true;
      ++i;
      break;
    }
    if (c == '\\') {
      if (i + 1 >= line.size()) break;
      const char e = line[i + 1];
      switch (e) {
        case '"':
          msg->text += '"';
          break;
        case '\\':
          msg->text += '\\';
          break;
        case 'n':
          msg->text += '\n';
          break;
        case 't':
          msg->text += '\t';
          break;
        default:
          Error(where, std::string("unknown escape \\") + e);
          return false;
      }
      i += 2;
      continue;
    }
    if (c == '%') {
      if (i + 1 < line.size() && line[i + 1] == '%') {
        msg->text += '%';
        i += 2;
        continue;
      }
      if (i + 1 < line.size() && line[i + 1] >= '1' && line[i + 1] <= '9') {
        const int n = line[i + 1] - '0';
        msg->args.emplace_back(n, static_cast<uint32_t>(msg->text.size()));
        used[n] = true;
        if (n > msg->params) msg->params = n;
        i += 2;
        continue;
      }
      Error(where, "a '%' must be followed by a digit 1-9 or another '%'");
      return false;
    }
    msg->text += c;
    ++i;
  }
  if (!closed) {
    Error(where, "text has no closing quote");
    return false;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  if (i < line.size() && line[i] != '#') {
    Error(where, "unexpected characters after the closing quote");
    return false;
  }
  for (int n = 1; n <= msg->params; ++n) {
    if (!used[n]) {
      Error(where, "parameter %" + std::to_string(n) + " is never used but %" +
                       std::to_string(msg->params) + " is");
      return false;
    }
  }
  if (!IsUtf8(reinterpret_cast<const unsigned char*>(msg->text.data()), msg->text.size())) {
    Error(where, "text is not valid UTF-8");
    return false;
  }
  return true;
}

// Reads "NUMBER" at line[*pos]; false when there is no number in range.
bool ParseNumber(const std::string& line, size_t* pos, uint32_t* out) {
  size_t i = *pos;
  uint64_t value = 0;
  const size_t start = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + static_cast<uint64_t>(line[i] - '0');
    if (value > kMaxNumber) return false;
    ++i;
  }
  if (i == start) return false;
  *pos = i;
  *out = static_cast<uint32_t>(value);
  return true;
}

size_t SkipBlanks(const std::string& line, size_t i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  return i;
}

bool IsBlankOrComment(const std::string& line, size_t i) {
  i = SkipBlanks(line, i);
  return i == line.size() || line[i] == '#';
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsNameChar(char c) { return IsUpper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Reads an optional message name at line[*pos] into *name, then the white
// space after it. False when a name is malformed or not followed by blanks.
bool ParseName(const std::string& line, size_t* pos, std::string* name) {
  size_t i = *pos;
  if (i >= line.size() || !IsUpper(line[i])) return true;  // no name
  while (i < line.size() && IsNameChar(line[i])) ++i;
  const size_t end = i;
  i = SkipBlanks(line, i);
  if (i == end) return false;
  *name = line.substr(*pos, end - *pos);
  *pos = i;
  return true;
}

void ReadSource(const std::string& path, std::map<uint32_t, Message>* messages) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Error(path, "cannot open the source file");
    return;
  }
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    const std::string where = path + ":" + std::to_string(lineNo);
    if (IsBlankOrComment(line, 0)) continue;
    size_t i = SkipBlanks(line, 0);
    uint32_t number = 0;
    if (!ParseNumber(line, &i, &number)) {
      Error(where, "expected a message number from 0 to " + std::to_string(kMaxNumber));
      continue;
    }
    const size_t afterNumber = i;
    i = SkipBlanks(line, i);
    Message msg;
    if (i == afterNumber || !ParseName(line, &i, &msg.name) || i >= line.size() || line[i] != '"') {
      Error(where, "expected white space, an optional name and a quoted text after the number");
      continue;
    }
    msg.where = where;
    if (!ParseText(line, i, where, &msg)) continue;
    auto [it, inserted] = messages->emplace(number, std::move(msg));
    if (!inserted) {
      Error(where,
            "message " + std::to_string(number) + " is already defined at " + it->second.where);
    }
  }
}

void CheckRequired(const std::string& path, const std::map<uint32_t, Message>& messages) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Error(path, "cannot open the required list");
    return;
  }
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    const std::string where = path + ":" + std::to_string(lineNo);
    if (IsBlankOrComment(line, 0)) continue;
    size_t i = SkipBlanks(line, 0);
    uint32_t number = 0, count = 0;
    bool ok = ParseNumber(line, &i, &number);
    i = SkipBlanks(line, i);
    ok = ok && ParseNumber(line, &i, &count) && IsBlankOrComment(line, i);
    if (!ok || count > kMaxParams) {
      Error(where, "expected NUMBER COUNT");
      continue;
    }
    auto it = messages.find(number);
    if (it == messages.end()) {
      Error(where, "required message " + std::to_string(number) + " is missing");
    } else if (it->second.params != static_cast<int>(count)) {
      Error(it->second.where, "message " + std::to_string(number) + " has " +
                                  std::to_string(it->second.params) + " parameters, " +
                                  std::to_string(count) + " are required (" + where + ")");
    }
  }
}

void PutU32(std::string* out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out->push_back(static_cast<char>(v >> (8 * k) & 0xff));
}

void SetU32(std::string* out, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*out)[at + k] = static_cast<char>(v >> (8 * k) & 0xff);
}

// Block 1: the index for 0..highest, then each text with its position table.
std::string BuildBlock(const std::map<uint32_t, Message>& messages, uint32_t highest) {
  std::string block(16 * (static_cast<size_t>(highest) + 1), '\0');
  for (const auto& [number, msg] : messages) {
    const size_t entry = 16 * static_cast<size_t>(number);
    SetU32(&block, entry, static_cast<uint32_t>(block.size()));
    SetU32(&block, entry + 8, static_cast<uint32_t>(msg.text.size()));
    block += msg.text;
    for (const auto& [arg, position] : msg.args) {
      PutU32(&block, arg);
      PutU32(&block, position);
    }
    PutU32(&block, 0);
  }
  return block;
}

// A file is replaced only by a complete one: written under a temporary name
// beside `path`, then renamed into place.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) {
    Error(temp, std::string("cannot create: ") + std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    Error(path, std::string("cannot write: ") + std::strerror(errno));
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& block, uint32_t highest) {
  uLongf packedSize = compressBound(block.size());
  std::vector<unsigned char> packed(packedSize);
  if (compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(block.data()),
                block.size(), Z_BEST_COMPRESSION) != Z_OK) {
    Error(path, "compression failed");
    return false;
  }
  std::string file;
  PutU32(&file, 0x52585100);  // "\0QXR"
  PutU32(&file, 0);
  PutU32(&file, highest);
  PutU32(&file, 36);  // block 1 right after the header
  PutU32(&file, static_cast<uint32_t>(packedSize));
  PutU32(&file, static_cast<uint32_t>(block.size()));
  PutU32(&file, 0);  // no block 2
  PutU32(&file, 0);
  PutU32(&file, 0);
  file.append(reinterpret_cast<const char*>(packed.data()), packedSize);

  return ReplaceFile(path, file);
}

// Every message has a name and no name is used twice (reported otherwise).
void CheckNames(const std::map<uint32_t, Message>& messages) {
  std::map<std::string, const Message*> byName;
  for (const auto& [number, msg] : messages) {
    if (msg.name.empty()) {
      Error(msg.where, "message " + std::to_string(number) + " has no name");
      continue;
    }
    auto [it, inserted] = byName.emplace(msg.name, &msg);
    if (!inserted) {
      Error(msg.where, "the name " + msg.name + " is already used at " + it->second->where);
    }
  }
}

std::string NamesHeader(const std::map<uint32_t, Message>& messages) {
  std::string out =
      "// message_names -- the names of the numbered messages, generated by qxrc\n"
      "// from data/messages/*.msg; edit the sources, not this file.\n"
      "#pragma once\n\n"
      "// kMsgNAME is the number of message NAME; the comment gives how many\n"
      "// parameters its text takes (a call with another count gives no text).\n";
  for (const auto& [number, msg] : messages) {
    out += "inline constexpr int kMsg" + msg.name + " = " + std::to_string(number) + ";  // " +
           std::to_string(msg.params) + (msg.params == 1 ? " parameter\n" : " parameters\n");
  }
  return out;
}

int Usage() {
  std::cerr << "usage: qxrc -o OUTPUT [--names HEADER] [--require LIST]... SOURCE...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, names;
  std::vector<std::string> required, sources;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "--names" && i + 1 < argc) {
      names = argv[++i];
    } else if (a == "--require" && i + 1 < argc) {
      required.push_back(argv[++i]);
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      sources.push_back(a);
    }
  }
  if (output.empty() || sources.empty()) return Usage();

  std::map<uint32_t, Message> messages;
  for (const auto& s : sources) ReadSource(s, &messages);
  for (const auto& r : required) CheckRequired(r, messages);
  if (!names.empty()) CheckNames(messages);
  if (messages.empty()) Error(output, "no messages defined");
  if (g_errors > 0) {
    std::cerr << "qxrc: " << g_errors << " error(s); " << output << " not written\n";
    return 1;
  }
  const uint32_t highest = messages.rbegin()->first;
  if (!WriteFile(output, BuildBlock(messages, highest), highest)) return 1;
  if (!names.empty() && !ReplaceFile(names, NamesHeader(messages))) return 1;
  return 0;
}
