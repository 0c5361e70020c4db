// safe_path -- the check every path from a server passes before the update
// library uses it to build a URL or a local file name.
#pragma once

#include <string>

// True when `path` is a relative "/"-separated path that stays below the
// directory it is joined to: not empty, no leading "/", no empty, "." or ".."
// segment, no backslash, no control character (nor DEL) and no ":" in the
// first segment (so it cannot read as a URL scheme or drive). A single
// trailing "/" is not allowed either.
bool IsSafeRelativePath(const std::string& path);

// True when `path` (a local path the caller chose, absolute or relative)
// holds no "." or ".." segment and no control character, so that joining it
// cannot climb out of the directory it names.
bool IsSafeLocalPath(const std::string& path);

// `path` with its segments percent-encoded for use in a URL: unreserved
// characters and "/" stay, every other byte becomes %XX.
std::string EncodeUrlPath(const std::string& path);

// The URL without user name and password ("http://u:p@h/x" gives
// "http://h/x"), for log messages.
std::string RedactUrl(const std::string& url);

// True when `url` starts with "http://" or "https://" (any case) and has a
// host part.
bool IsHttpUrl(const std::string& url);

// The lower-cased scheme of `url` ("http"), empty when it has none.
std::string UrlScheme(const std::string& url);
