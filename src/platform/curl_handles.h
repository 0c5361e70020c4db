// Owners of libcurl handles: an easy handle (one transfer), a multi handle
// (a connection cache and its transfers) and a string list, each freed by
// its own cleanup call when the owner ends.
#pragma once

#include <memory>

// libcurl's handle types are void (CURL, CURLM), so this header needs none
// of its headers.
struct CurlEasyCleanup {
  void operator()(void* easy) const;  // curl_easy_cleanup
};
struct CurlMultiCleanup {
  void operator()(void* multi) const;  // curl_multi_cleanup
};
struct curl_slist;
struct CurlListFree {
  void operator()(curl_slist* list) const;  // curl_slist_free_all
};

// A CURL* (curl_easy_init); empty when the handle could not be made.
using CurlEasy = std::unique_ptr<void, CurlEasyCleanup>;
// A CURLM* (curl_multi_init). Free it only after its easy handles are
// removed from it or freed.
using CurlMulti = std::unique_ptr<void, CurlMultiCleanup>;
// A curl_slist* (curl_slist_append), for lists such as mail recipients.
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;
