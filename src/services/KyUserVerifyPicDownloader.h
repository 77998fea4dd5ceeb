// CKyUserVerifyPicDownloader: fetches the verification picture a login answer asked for, into a
// "jpg" file of the user's private temporary folder, and takes the verification key from the
// answer's first cookie. The result goes to the engine's callback sink as OnVerifyPicResult.
//
// Owner-thread only (the engine's). One download at a time: a call while one runs is refused and
// the running one goes on. Every started download ends in exactly one OnVerifyPicResult
// (success with the picture's path and the key, or failure with both empty); destruction
// abandons a running one with no result and removes its files.
#pragma once

#include <cstdint>
#include <string>

#include "net/asyn/asyn_http_file.h"

namespace ky {

class CKyUserProtocol;

// The inactivity time-out of a picture download (ms): a stalled picture host frees the
// downloader for the next request.
constexpr int kVerifyPicTimeoutMs = 30000;
// The most a whole picture download may take (ms): a host that trickles its answer is cut off.
constexpr std::uint32_t kVerifyPicDeadlineMs = 60000;
// The largest picture taken (bytes); a verification picture is a few KiB.
constexpr std::uint64_t kVerifyPicMaxBytes = 512 * 1024;

class CKyUserVerifyPicDownloader : public win32::net::asyn_http_file_event {
public:
    // Results are raised on the owner engine's callback sink (GetEvent(), read at each result).
    explicit CKyUserVerifyPicDownloader(CKyUserProtocol* pOwner);
    ~CKyUserVerifyPicDownloader() override;
    CKyUserVerifyPicDownloader(const CKyUserVerifyPicDownloader&) = delete;
    CKyUserVerifyPicDownloader& operator=(const CKyUserVerifyPicDownloader&) = delete;

    // 0 when the download of "http://<picture host>/image?t=<strVerifyType>" started; 1 when busy,
    // without a private temporary folder or a file name in it, or when the download cannot start.
    int DownloadVerifyPic(const std::string& strVerifyType);

    // The value of the first cookie of a "Set-Cookie" value: the text between its first '=' and
    // its first ';', when '=' comes first; empty otherwise.
    static std::string VerifyKeyFromCookie(const std::string& strSetCookie);
    // The folder pictures go to: the temporary folder's "kyaccount-<uid>/", private to the user.
    static std::string PictureFolder();

    bool IsBusy() const { return m_bBusy != 0; }

private:
    void on_asyn_http_file_ready(int id, const std::string& url, const std::string& path,
                                 int result) override;
    void on_asyn_http_file_error(int id, const std::string& url, int code) override;
    void Finish(bool bSuccess, const std::string& strKey);

    CKyUserProtocol* m_pOwner;
    win32::net::asyn_http_file m_fileDownload;
    unsigned char m_bBusy = 0;
    std::string m_strPicPath;  // the running download's picture file
};

}  // namespace ky
