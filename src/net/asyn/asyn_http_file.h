// asyn_http_file: downloads one "http://" URL into a file, asynchronously on the owner thread.
//
// Usage (owner thread, which pumps messages):
//
//   class MyUpdate : public asyn_http_file_event { ... };
//   asyn_http_file file(&myEvent);
//   if (!file.download(id, "http://host:port/KyAccount.so", {}, "/path/KyAccount.so"))
//       file.reset();                    // nothing started, no callback will come
//   ... later exactly one of on_asyn_http_file_ready / on_asyn_http_file_error.
//
// - The body goes to "<target>.tmp" beside the target. Only when the whole 200 response has
//   arrived is it flushed and renamed over the target in one step, so the target always holds
//   its old or its new content, never a partial file and never nothing.
// - When the target exists, the request is conditional ("If-Modified-Since" with the target's
//   last-write time); a 304 answer leaves it untouched (result 1).
// - A 200 answer's "Last-Modified" becomes the target's last-write time.
// - A transfer failure while a file already lies at the target is softened to result 2; the
//   whole-download deadline (set_deadline) counts as one, with 995.
// - A body beyond set_max_bytes ends the download with kErrFileTooLarge as soon as it shows
//   (its "Content-Length" or the bytes received), before more is written.
// - Files are created private to the user (0600); the folder is synced after the rename.
// - The callbacks run after the object is idle again, so they may start the next download;
//   reset() (and destruction) abandons a download without any callback and removes its
//   temporary file. The response's headers stay readable with response_header() after ready.
// Not thread-safe: one owner thread for every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/asyn/asyn_http.h"
#include "platform/errors.h"
#include "platform/owned_window.h"

namespace ky::win32::net {

class asyn_http_file_event {
public:
    virtual ~asyn_http_file_event() = default;
    // result: 0 downloaded, 1 the server reported the file on disk current (304), 2 the download
    // failed but a file exists at `path`.
    virtual void on_asyn_http_file_ready(int id, const std::string& url, const std::string& path,
                                         int result) = 0;
    // code: a socket number, 995 (time-out), a client code of asyn_http.h, an HTTP status other
    // than 200 and 304, or a file error number (creating, writing, renaming).
    virtual void on_asyn_http_file_error(int id, const std::string& url, int code) = 0;
};

constexpr int kFileDownloaded = 0;
constexpr int kFileCurrent = 1;
constexpr int kFileKeptAfterFailure = 2;
// The error of a body larger than the download's bound.
constexpr int kErrFileTooLarge = platform::kErrFileTooLarge;

// "%a, %d %b %Y %H:%M:%S GMT" (RFC 1123), independent of the locale.
std::string format_http_date(std::int64_t unixSeconds);
// Reads a "Last-Modified" value in that form: eight fields, zone "GMT", the weekday's three
// letters and ',' (Sun..Sat), day 1-31, month Jan..Dec, hour < 24, minute and second < 60, any
// year. False for anything else.
bool parse_http_date(const std::string& text, std::int64_t& unixSeconds);

class asyn_http_file : public asyn_http_event {
public:
    explicit asyn_http_file(asyn_http_file_event* event);
    ~asyn_http_file() override;
    asyn_http_file(const asyn_http_file&) = delete;
    asyn_http_file& operator=(const asyn_http_file&) = delete;

    // Starts downloading `url` into `path` (UTF-8), sending `headers` after "Host" (and
    // "If-Modified-Since" when the target exists). False, with nothing started, for an empty
    // path or URL, a URL asyn_http refuses, or while a download is in progress.
    bool download(int id, const std::string& url, const std::vector<http_header>& headers,
                  const std::string& path);
    // Abandons the download in progress, without a callback; removes its temporary file.
    void reset();
    // Inactivity time-out of a download's connection (ms; -1, the default: none).
    void set_timeout(int ms) { m_http.set_response_timeout(ms); }
    // The most a whole download may take, from download() to its outcome (ms; 0, the default:
    // no deadline). Applies to the downloads started afterwards.
    void set_deadline(std::uint32_t ms) { m_deadlineMs = ms; }
    // The most body bytes a download may bring (0, the default: no bound).
    void set_max_bytes(std::uint64_t bytes) { m_maxBytes = bytes; }
    // Redirects only within the URL's own host and port (see asyn_http).
    void set_same_origin_redirects(bool on) { m_http.set_same_origin_redirects(on); }

    bool busy() const { return !m_strPath.empty(); }
    // A header of the last successful response (ready with result 0 or 1), by exact name.
    const std::string& response_header(const std::string& name) const {
        return m_responseHeaders.find(name);
    }

private:
    int on_asyn_http_response(int id, http_response& response) override;
    int on_asyn_http_error(int id, int code) override;
    int on_asyn_http_data(int id, http_response& response, const char* data, int len,
                          std::uint64_t offset, bool& keep) override;

    void read_content_length(const http_response& response);
    bool finish_file(int& error);
    void report_ready(int result);
    void report_error(int code);
    bool on_window_message(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam);

    asyn_http_file_event* m_event;
    asyn_http m_http;
    int m_id = 0;
    std::string m_strUrl;
    std::string m_strPath;
    std::string m_strTempPath;
    int m_file = -1;
    std::uint64_t m_bytesReceived = 0;
    std::int64_t m_contentLength = 0;
    bool m_contentLengthRead = false;
    http_headers m_responseHeaders;
    std::uint64_t m_maxBytes = 0;
    std::uint32_t m_deadlineMs = 0;
    // The deadline's timer, only while a download runs: an idle object holds no window, so it
    // may be destroyed on another thread than the one it ran on.
    std::unique_ptr<platform::OwnedWindow> m_deadline;
};

}  // namespace ky::win32::net
