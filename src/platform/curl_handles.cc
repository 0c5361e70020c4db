// Owners of libcurl handles -- the cleanup calls.
#include "platform/curl_handles.h"

#include <curl/curl.h>

void CurlEasyCleanup::operator()(void* easy) const { curl_easy_cleanup(easy); }

void CurlMultiCleanup::operator()(void* multi) const { curl_multi_cleanup(multi); }

void CurlListFree::operator()(curl_slist* list) const { curl_slist_free_all(list); }
