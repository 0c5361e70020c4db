// msg_test_support -- helpers of the message tests: running the real message
// compiler and rewriting the block of a compiled file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"

extern char** environ;

namespace msgtest {

// The compiler built beside the tests (build/tools/qxrc).
inline std::string CompilerPath() { return std::string(QEM_BIN_DIR) + "/../tools/qxrc"; }

struct RunResult {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string errors;  // what it wrote to standard error
};

// Runs the compiler with `args`; its standard error goes to `errPath`.
inline RunResult RunCompiler(const std::vector<std::string>& args, const std::string& errPath) {
  std::vector<std::string> all{CompilerPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid;
  RunResult r;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.errors = testsupport::ReadAll(errPath);
  return r;
}

// Compiles `source` (one .msg text) into `dir`/name.qxr; returns the path,
// or "" when the compiler failed.
inline std::string Compile(const testsupport::TempDir& dir, const std::string& source,
                           const std::string& name = "test") {
  const std::string src = dir.File(name + ".msg");
  const std::string out = dir.File(name + ".qxr");
  testsupport::WriteText(src, source);
  RunResult r = RunCompiler({"-o", out, src}, dir.File(name + ".err"));
  return r.status == 0 ? out : "";
}

inline uint32_t GetU32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

inline void PutU32(std::string* s, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*s)[at + k] = static_cast<char>(v >> (8 * k) & 0xff);
}

// Block 1 of a compiled file, decompressed.
inline std::string UnpackBlock(const std::string& file) {
  const uint32_t offset = GetU32(file, 12), stored = GetU32(file, 16), size = GetU32(file, 20);
  std::string block(size, '\0');
  uLongf length = size;
  if (uncompress(reinterpret_cast<Bytef*>(block.data()), &length,
                 reinterpret_cast<const Bytef*>(file.data()) + offset, stored) != Z_OK ||
      length != size) {
    throw std::runtime_error("cannot unpack block 1");
  }
  return block;
}

// A well-formed file around `block` with the header of `file` (its highest
// number kept): the block is recompressed and its sizes set to match.
inline std::string PackBlock(const std::string& file, const std::string& block) {
  uLongf length = compressBound(block.size());
  std::string packed(length, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &length,
           reinterpret_cast<const Bytef*>(block.data()), block.size());
  packed.resize(length);
  std::string out = file.substr(0, 36);
  PutU32(&out, 12, 36);
  PutU32(&out, 16, static_cast<uint32_t>(packed.size()));
  PutU32(&out, 20, static_cast<uint32_t>(block.size()));
  return out + packed;
}

// Location of message `id` in a block: text offset and length.
inline uint32_t TextOffset(const std::string& block, uint32_t id) { return GetU32(block, 16 * id); }
inline uint32_t TextLength(const std::string& block, uint32_t id) {
  return GetU32(block, 16 * id + 8);
}

}  // namespace msgtest
