// HttpReplyHeader -- the header of a file reply, the HTTP date, and the fixed refusals.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The data of a "200 OK" header.
struct HttpReplyHeader {
  time_t time = 0;             // time of the request, for the Date line
  int64_t content_length = 0;  // the file's size
  int binary = 1;              // 0: "Content-Type: text", 1: "application/binary"
  // "Connection: Keep-Alive" when true; "Connection: close" when the
  // session closes the connection after this reply.
  bool keep_alive = true;

  // Replaces `out` with the whole header, blank line included.
  void Format(std::string& out) const;
};

// `time` as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), always with the
// English names whatever the process locale; empty when it cannot be
// converted. Safe from any thread.
std::string FormatHttpDate(time_t time);

// 1 unless `path` ends in ".htm", ".html" or ".txt" (case-sensitive), the
// files the clients read as text.
int IsBinaryPath(const std::string& path);

// The fixed replies, sent exactly as they stand.
extern const std::string_view kHttpReply400;
extern const std::string_view kHttpReply403;
extern const std::string_view kHttpReply404;
extern const std::string_view kHttpReply500;
extern const std::string_view kHttpReply501;
