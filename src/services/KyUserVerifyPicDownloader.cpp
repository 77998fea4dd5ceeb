#include "services/KyUserVerifyPicDownloader.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "data/KyStringConv.h"
#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "protocol/KyUserProtocol.h"

namespace ky {

namespace {

constexpr std::size_t kMaxPath = 260;

// Numbers the downloads of the process; only touched on owner threads.
std::int32_t g_nDownloadCounter = 0;

// A new, empty "jpgXXXX.jpg" in `folder` (the unique temporary name, with "jpg" for its
// extension), created private to the user. Empty when none can be made.
std::string NewPictureFile(const std::string& folder) {
    // The random number only picks where the search starts, so concurrent callers rarely try the
    // same names. Uniqueness comes from CreateNewFile refusing a name that exists.
    static thread_local std::minstd_rand rng(static_cast<unsigned>(::getpid()) ^
                                             static_cast<unsigned>(std::random_device{}()));
    const unsigned start = static_cast<unsigned>(rng()) % 0xFFFFu;
    for (unsigned i = 0; i < 0xFFFFu; ++i) {
        char name[16];
        // The number stays within 1 to FFFF and wraps: a sum of 0xFFFE gives "jpgFFFF.jpg", the
        // next one, 0xFFFF, gives "jpg1.jpg". The longest name takes 12 bytes with its terminator.
        std::snprintf(name, sizeof name, "jpg%X.jpg", (start + i) % 0xFFFFu + 1);
        const std::string path = folder + name;
        int err = 0;
        const int fd = platform::CreateNewFile(path, 0600, &err);
        if (fd >= 0) {
            platform::CloseFile(fd);
            return path;
        }
        // Only a taken name is worth another try; other errors would likely repeat for every name.
        if (err != platform::kErrFileExists && err != platform::kErrAlreadyExists) break;
    }
    return {};
}

}  // namespace

CKyUserVerifyPicDownloader::CKyUserVerifyPicDownloader(CKyUserProtocol* pOwner)
    : m_pOwner(pOwner), m_fileDownload(this) {
    m_fileDownload.set_timeout(kVerifyPicTimeoutMs);
    m_fileDownload.set_deadline(kVerifyPicDeadlineMs);
    m_fileDownload.set_max_bytes(kVerifyPicMaxBytes);
}

CKyUserVerifyPicDownloader::~CKyUserVerifyPicDownloader() {
    m_fileDownload.reset();
    // The picture of an abandoned download is never reported: nothing of it stays behind.
    if (m_bBusy && !m_strPicPath.empty()) platform::DeleteFileAt(m_strPicPath);
}

std::string CKyUserVerifyPicDownloader::PictureFolder() {
    return platform::TempFolder() + "kyaccount-" + std::to_string(::geteuid()) + "/";
}

std::string CKyUserVerifyPicDownloader::VerifyKeyFromCookie(const std::string& strSetCookie) {
    const std::size_t eq = strSetCookie.find('=');
    const std::size_t semi = strSetCookie.find(';');
    // "k=abc; Path=/" gives "abc", while "k" and "a;b=c" give nothing. "k=;" passes this test but
    // also yields an empty key, which the ready callback treats as a failure.
    if (strSetCookie.empty() || eq == std::string::npos || semi == std::string::npos || eq > semi)
        return {};
    return strSetCookie.substr(eq + 1, semi - eq - 1);
}

int CKyUserVerifyPicDownloader::DownloadVerifyPic(const std::string& strVerifyType) {
    if (m_bBusy) return 1;
    const std::string folder = PictureFolder();
    if (folder.size() > kMaxPath || !platform::EnsurePrivateFolder(folder)) return 1;
    const std::string path = NewPictureFile(folder);
    if (path.empty()) return 1;

    const std::string url = GetSettings().pictureHost.Url(false, "/image?t=" + strVerifyType);
    KY_TRACE("strUrl %s", url.c_str());
    if (!m_fileDownload.download(++g_nDownloadCounter, url, {}, path)) {
        m_fileDownload.reset();
        platform::DeleteFileAt(path);
        return 1;
    }
    m_strPicPath = path;
    m_bBusy = 1;
    return 0;
}

void CKyUserVerifyPicDownloader::on_asyn_http_file_ready(int, const std::string&,
                                                         const std::string& path, int result) {
    // The header is read before the reset below, which gives up the request it belongs to.
    std::string key = VerifyKeyFromCookie(m_fileDownload.response_header("Set-Cookie"));
    // Only a picture that arrived now is one the key belongs to (304 or a kept file is not).
    if (result != win32::net::kFileDownloaded) key.clear();
    m_fileDownload.reset();
    KY_TRACE("wstrPicPath %s", path.c_str());
    Finish(!key.empty(), key);
}

void CKyUserVerifyPicDownloader::on_asyn_http_file_error(int, const std::string&, int code) {
    KY_TRACE("download failed, err %d", code);
    m_fileDownload.reset();
    Finish(false, {});
}

void CKyUserVerifyPicDownloader::Finish(bool bSuccess, const std::string& strKey) {
    const std::string path = m_strPicPath;
    m_strPicPath.clear();
    m_bBusy = 0;
    KY_TRACE("%s", bSuccess ? "true" : "false");
    if (!bSuccess) platform::DeleteFileAt(path);  // never reported, so never left behind
    CKyUserProtocolEvent* sink = m_pOwner ? m_pOwner->GetEvent() : nullptr;
    if (!sink) return;
    if (bSuccess)
        sink->OnVerifyPicResult(true, Utf8ToUtf16(path), strKey);
    else
        sink->OnVerifyPicResult(false, std::u16string(), std::string());
}

}  // namespace ky
