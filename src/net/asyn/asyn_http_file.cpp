#include "net/asyn/asyn_http_file.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "services/TimeChecker.h"

namespace ky::win32::net {

namespace {

constexpr std::uintptr_t kDeadlineTimer = 1;

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The scanf conversions the date format uses, without scanf's undefined overflow.
struct Scanner {
    const char* p;
    void SkipSpace() {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    }
    // Takes everything up to the next blank, so punctuation stays attached: "Sun, 06" gives
    // "Sun,". False only at the end of the text.
    bool Word(std::string& out) {
        SkipSpace();
        const char* b = p;
        while (*p && !(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')) ++p;
        out.assign(b, p);
        return p != b;
    }
    bool Int(std::int64_t& out) {
        SkipSpace();
        bool neg = false;
        if (*p == '+' || *p == '-') neg = *p++ == '-';
        if (*p < '0' || *p > '9') return false;
        std::int64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            // Tested before each multiplication, so v stays below about 2.2e10 and cannot overflow
            // 64 bits. For 2147483648 the loop ends with that value and the test after it refuses
            // it.
            if (v > 2147483647) return false;
            v = v * 10 + (*p++ - '0');
        }
        if (v > 2147483647) return false;
        out = neg ? -v : v;
        return true;
    }
    bool Lit(char c) {
        if (*p != c) return false;
        ++p;
        return true;
    }
};

int IndexOf(const char* const* table, int n, const std::string& s) {
    for (int i = 0; i < n; ++i)
        if (s == table[i]) return i;
    return -1;
}

}  // namespace

std::string format_http_date(std::int64_t t) {
    const CTimeChecker::NetTime d = CTimeChecker::FromUnixTime(t);
    std::int64_t days = t / 86400;
    // Division rounds toward zero, so times before 1970 need one day less: t = -1 gives 0,
    // corrected to -1.
    if (t % 86400 < 0) --days;
    // Index 4 is Thu, and 11 is 4 plus 7, which keeps the sum positive when days % 7 is negative.
    // Day 0 gives 11 % 7 = 4 (Thu), day -1 gives 10 % 7 = 3 (Wed).
    const int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[wday], d.day,
                  kMonths[d.month - 1], d.year, d.hour, d.minute, d.second);
    return buf;
}

bool parse_http_date(const std::string& text, std::int64_t& unixSeconds) {
    Scanner s{text.c_str()};
    std::string wday, month, zone;
    std::int64_t day, year, hour, minute, second;
    if (!s.Word(wday) || !s.Int(day) || !s.Word(month) || !s.Int(year) || !s.Int(hour) ||
        !s.Lit(':') || !s.Int(minute) || !s.Lit(':') || !s.Int(second) || !s.Word(zone))
        return false;
    if (zone != "GMT" || wday.size() != 4 || wday[3] != ',') return false;
    // The weekday only has to be a known name; it is not compared with the date.
    if (IndexOf(kWeekdays, 7, wday.substr(0, 3)) < 0) return false;
    const int mon = IndexOf(kMonths, 12, month);
    if (mon < 0) return false;
    if (day < 1 || day > 31 || hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 ||
        second >= 60)
        return false;
    CTimeChecker::NetTime d;
    d.year = static_cast<int>(year);
    d.month = mon + 1;
    d.day = static_cast<int>(day);
    d.hour = static_cast<int>(hour);
    d.minute = static_cast<int>(minute);
    d.second = static_cast<int>(second);
    unixSeconds = CTimeChecker::ToUnixTime(d);
    return true;
}

asyn_http_file::asyn_http_file(asyn_http_file_event* event) : m_event(event), m_http(this) {}

asyn_http_file::~asyn_http_file() { reset(); }

bool asyn_http_file::download(int id, const std::string& url, const std::vector<http_header>& headers,
                              const std::string& path) {
    if (path.empty() || url.empty() || busy()) return false;
    std::vector<http_header> all = headers;
    std::int64_t mtime = 0;
    if (platform::FileLastWriteTime(path, mtime)) all.emplace_back("If-Modified-Since", format_http_date(mtime));
    // The state is in place before the request goes out, so even an early callback finds it.
    m_id = id;
    m_strUrl = url;
    m_strPath = path;
    m_strTempPath = path + ".tmp";
    m_file = -1;
    m_bytesReceived = 0;
    m_contentLength = 0;
    m_contentLengthRead = false;
    m_responseHeaders.items.clear();
    if (!m_http.get(id, url, all)) {
        m_id = 0;
        m_strUrl.clear();
        m_strPath.clear();
        m_strTempPath.clear();
        return false;
    }
    if (m_deadlineMs > 0) {
        m_deadline = std::make_unique<platform::OwnedWindow>(this, &asyn_http_file::on_window_message);
        platform::SetTimer(*m_deadline, kDeadlineTimer, m_deadlineMs);
    }
    return true;
}

void asyn_http_file::reset() {
    m_deadline.reset();
    m_http.close();
    m_id = 0;
    m_strUrl.clear();
    m_bytesReceived = 0;
    m_contentLength = 0;
    m_contentLengthRead = false;
    if (m_file >= 0) {
        platform::CloseFile(m_file);
        m_file = -1;
        platform::DeleteFileAt(m_strTempPath);
    }
    m_strPath.clear();
    m_strTempPath.clear();
}

void asyn_http_file::read_content_length(const http_response& response) {
    if (m_contentLengthRead) return;
    m_contentLengthRead = true;
    m_contentLength = std::strtoll(response.headers.find("Content-Length").c_str(), nullptr, 10);
}

int asyn_http_file::on_asyn_http_data(int id, http_response& response, const char* data, int len,
                                      std::uint64_t offset, bool& keep) {
    // No body is kept in memory, of any status: an error page cannot grow without bound.
    keep = false;
    if (response.status != 200 || len <= 0 || !busy()) return 0;
    read_content_length(response);
    m_bytesReceived += static_cast<std::uint64_t>(len);
    if (m_maxBytes > 0 && (m_bytesReceived > m_maxBytes ||
                           (m_contentLength > 0 && static_cast<std::uint64_t>(m_contentLength) > m_maxBytes))) {
        report_error(kErrFileTooLarge);
        return 1;
    }
    int err = 0;
    if (m_file < 0) {
        m_file = platform::CreateFileForWrite(m_strTempPath, &err);
        if (m_file < 0) {
            report_error(err);
            return 1;
        }
    }
    if (!platform::WriteAll(m_file, data, static_cast<std::size_t>(len), &err)) {
        report_error(err);
        return 1;
    }
    return 0;
}

bool asyn_http_file::finish_file(int& error) {
    if (m_file < 0) {
        // An empty body: an empty target, put in place the same way.
        m_file = platform::CreateFileForWrite(m_strTempPath, &error);
        if (m_file < 0) return false;
    }
    // A failed flush prevents the rename, and the file is closed either way. With m_file back at
    // -1, reset() will not delete the temporary file, so the failure path below does it.
    const bool flushed = platform::FlushFile(m_file, &error);
    platform::CloseFile(m_file);
    m_file = -1;
    if (!flushed || !platform::ReplaceFile(m_strTempPath, m_strPath, &error)) {
        platform::DeleteFileAt(m_strTempPath);
        return false;
    }
    return true;
}

int asyn_http_file::on_asyn_http_response(int id, http_response& response) {
    int result;
    if (response.status == 200) {
        read_content_length(response);
        int err = 0;
        if (!finish_file(err)) {
            report_error(err ? err : platform::GetLastError());
            return 0;
        }
        std::int64_t t = 0;
        const std::string& lm = response.headers.find("Last-Modified");
        // Set after the rename, on the final path; the next download() sends this time back as
        // If-Modified-Since.
        if (!lm.empty() && parse_http_date(lm, t)) platform::SetFileLastWriteTime(m_strPath, t);
        result = kFileDownloaded;
    } else if (response.status == 304) {
        result = kFileCurrent;
    } else {
        report_error(response.status);
        return 0;
    }
    // Copied before report_ready(), since the event may read them through response_header().
    m_responseHeaders = response.headers;
    report_ready(result);
    return 0;
}

int asyn_http_file::on_asyn_http_error(int id, int code) {
    // Only failures reported by the client come here; HTTP error statuses and file errors go
    // straight to report_error() even when a target exists.
    if (platform::FileExists(m_strPath))
        report_ready(kFileKeptAfterFailure);
    else
        report_error(code);
    return 0;
}

bool asyn_http_file::on_window_message(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM) {
    if (msg != platform::WM_TIMER || wParam != kDeadlineTimer) return false;
    // The deadline ends the transfer as a time-out of the connection would.
    if (busy()) on_asyn_http_error(m_id, kErrTimeout);
    return true;
}

void asyn_http_file::report_ready(int result) {
    // Copied because reset() clears the members, and reset() has to come before the event so that
    // download() is accepted from inside the callback.
    const int id = m_id;
    const std::string url = m_strUrl;
    const std::string path = m_strPath;
    reset();
    m_event->on_asyn_http_file_ready(id, url, path, result);
}

void asyn_http_file::report_error(int code) {
    const int id = m_id;
    const std::string url = m_strUrl;
    reset();
    m_event->on_asyn_http_file_error(id, url, code);
}

}  // namespace ky::win32::net
