// Shared by the benchmark programs: the bare-libcurl baseline of one HTTPS POST, with the
// options the component's client sets (same pin, same verification against the one CA bundle,
// same header and body), so that a ratio compares the component with libcurl alone.
#pragma once

#include <curl/curl.h>

#include <string>

namespace ky::bench {

struct BareTarget {
    std::string url;     // https://host:port/path
    std::string pin;     // host:port:address
    std::string caFile;  // the only trusted bundle
};

inline std::size_t BareDiscard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Sets the client's options on `h`. `headers` and `pins` (one line each) and `body` must
// outlive the transfer.
inline void SetBareOptions(CURL* h, const BareTarget& t, const std::string& body,
                           curl_slist* headers, curl_slist* pins, long timeoutSeconds = 25) {
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BareDiscard);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, t.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_RESOLVE, pins);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
}

// One POST on a fresh handle (sharing `share` when given). True for a 200 answer; `rc` gets
// libcurl's code.
inline bool BarePost(const BareTarget& t, const std::string& body, CURLSH* share = nullptr,
                     long timeoutSeconds = 25, CURLcode* rc = nullptr) {
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type:application/json;charset=UTF-8");
    curl_slist* pins = curl_slist_append(nullptr, t.pin.c_str());
    CURL* h = curl_easy_init();
    SetBareOptions(h, t, body, headers, pins, timeoutSeconds);
    if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    curl_slist_free_all(pins);
    if (rc) *rc = code;
    return code == CURLE_OK && status == 200;
}

}  // namespace ky::bench
