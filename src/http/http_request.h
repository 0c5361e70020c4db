// HttpRequest -- what one request header asks for, and the mapping of its path into a served tree.
#pragma once

#include <string>

// The result of parsing one request header.
struct HttpRequest {
  // The kinds of request.
  static constexpr int kFile = 1;      // a GET of a file
  static constexpr int kQuery = 2;     // a GET whose path holds '?'
  static constexpr int kCustom = 3;    // a GET of "/custom"
  static constexpr int kInvalid = 5;   // anything else

  int kind = kInvalid;
  std::string method;  // first word of the request line
  std::string path;    // second word; for kFile with every "%20" turned into a space
  // True when the client lets the connection carry a further request:
  // HTTP/1.1 (and later) unless it asks for "Connection: close", HTTP/1.0
  // only with "Connection: keep-alive"; never for a request line without a
  // version.
  bool keep_alive = false;
};

// Fills `request` from the header text: the request line is the first
// non-empty line, its words are split at spaces (double quotes protect
// spaces). A GET (any case) of "/custom" (any case) is kCustom, a GET whose
// path holds '?' is kQuery, any other GET is kFile; everything else is
// kInvalid, and so is any request that announces a body (a Content-Length
// other than 0, or any Transfer-Encoding; names in any case): no request
// has one, and its bytes must never be read as a request. So is a header
// that holds a NUL anywhere, or a line after the request line that is no
// header field (no colon, or a name before it that is not an RFC 9110
// token: a blank, a control character or a separator in it), which a looser
// reader might take for a body's length. The protocol version (the third
// word) and the "Connection" lines (any case, comma-separated options)
// decide keep_alive; every other header line is ignored.
void ParseHttpRequest(const std::string& header, HttpRequest& request);

// The file path that the request path `path` names below `root`: "/" names
// root/index.htm, anything else is appended to root as it stands (so
// "/etc/passwd" is root/etc/passwd, never /etc/passwd itself).
std::string MapRequestPath(const std::string& root, const std::string& path);

// The file that the request path `path` names, relative to the served tree
// (what MapRequestPath appends to the root): "index.htm" for "/", anything
// else without its leading "/"s. Opened with OpenFileBelow, so that neither
// a symbolic link nor a climb out of the tree is ever followed.
std::string RequestedFile(const std::string& path);

// True when a request path may be served: it contains no ".." and no NUL
// byte. Only the request's own part is checked, never the root.
bool IsServablePath(const std::string& path);

// `text` as a log line may carry it: cut to the outside-text limit
// (CapOutsideText) and with every control character (and DEL) written as an
// escape ("\r", "\n", "\t", "\xNN"), so a client can neither forge log
// lines nor fill the log with one request.
std::string EscapeControlChars(const std::string& text);
