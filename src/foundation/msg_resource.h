// msg_resource -- reader of the message-resource file (qem_msg.qxr): opens it,
// keeps the decompressed message block and formats one message by number.
#pragma once

#include <cstddef>
#include <cstdint>

// File layout (all numbers unsigned 32-bit little-endian):
//   header, 36 bytes: magic "\0QXR", unused, highest message number,
//     block 1 offset/stored size/unpacked size, block 2 offset/stored/unpacked;
//   block 1 (one zlib stream): an index of 16-byte entries (text offset,
//     unused, text length, unused) for numbers 0..highest, then per message
//     its UTF-8 text followed by (argument number, byte position) pairs ended
//     by a single 0 word.
// Every offset, length and position read from the file is checked against the
// block before use: a damaged file gives a negative result, never a read
// outside the block.

// Result codes shared by every function below. A positive result n means the
// caller's buffer is too small and n bytes (terminating zero included) are
// needed; nothing was written.
enum QxmresResult : int {
  kQxmresOk = 0,
  kQxmresNoMemory = -1,       // also: conversion failed or output did not fit
  kQxmresCannotOpen = -2,     // the file cannot be opened
  kQxmresBadFile = -3,        // header or block 1 unreadable or damaged
  kQxmresNoMessage = -4,      // number unknown, or its entry is damaged
  kQxmresBadArgument = -5,    // unsupported argument type
  kQxmresArgCount = -6,       // argument count differs; text formatted anyway
  kQxmresBadHandle = -7,      // null handle, other kind, or no block
};

// Argument type words of qxmres_getMessageA_mf; each is followed by one value
// of the type named, except the unsupported words (0, 5, 7, above 8), which
// take no value word and make the call fail with -5.
enum QxmresArgType : int {
  kQxmresInt = 1,            // int, "%d"
  kQxmresLong = 2,           // long, "%ld"
  kQxmresUnsignedLong = 3,   // unsigned long, "%lu"
  kQxmresChar = 4,           // int whose low 8 bits are the character, "%c"
  kQxmresText = 6,           // const char*, zero-terminated; null = empty text
  kQxmresUnsignedInt = 8,    // unsigned int, "%u"
};

// An open message-resource file. Made only by qxmres_initA_mf and released
// only by qxmres_cleanupA_mf; never changed in between, so one handle serves
// any number of threads at once.
struct qxmres_handle {
  int kind;             // kQxmresHandleKind for a handle made by the open
  unsigned char* block; // decompressed block 1 (malloc), owned
  size_t blockSize;     // bytes in block
  uint32_t highest;     // highest message number in the index
  char* codeSet;        // target code set of formatted texts; null = none
};

constexpr int kQxmresHandleKind = 1;

// Opens the file at `path`, loads block 1 and stores a new handle (target
// code set "UTF-8") in *handle. Returns 0, -1, -2 or -3; on failure *handle
// is left unchanged and nothing stays allocated.
int qxmres_initA_mf(const char* path, qxmres_handle** handle);

// Formats message `id` with `count` argument pairs (a type word from
// QxmresArgType, then its value) that follow `size`.
// With size 0 the result is allocated with exactly the needed size and its
// address stored in *buffer (release it with qxmres_free, also when the
// result is not 0). With size > 0, *buffer must point to `size` bytes.
// Returns 0; the needed size when `size` is too small; -6 with a complete
// text when the count differs from the message's argument count; or -1, -4,
// -5, -7. Never throws; safe from any thread.
int qxmres_getMessageA_mf(qxmres_handle* handle, unsigned long id, unsigned count, char** buffer,
                          unsigned size, ...);

// Releases the handle with its block and code-set text. Returns 0, or -7 for
// a bad handle (null, other kind, no block), which is left alone.
int qxmres_cleanupA_mf(qxmres_handle* handle);

// Releases a result allocated by qxmres_getMessageA_mf; null is ignored.
void qxmres_free(const char* buffer);
