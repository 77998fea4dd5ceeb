#include "data/KyDataManager.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "data/KyCipher.h"
#include "data/KyJson.h"
#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "platform/files.h"
#include "platform/message_loop.h"
#include "services/ServiceWorkers.h"

namespace ky {
namespace {

constexpr char kFileName[] = "accountdata.dat";
constexpr unsigned kFileMode = 0600;  // login keys: the owner only
constexpr int kCipherAttempts = 4;

void SetAccountKey(CAesFileCipher& cipher) {
    // The key is derived from the current settings on each call, so writing a file and reading it
    // back must see the same accountFileKey setting.
    const auto key = CAesFileCipher::Key128FromText(GetSettings().accountFileKey);
    cipher.SetKey(key.data(), 128);
}

constexpr std::size_t kMaxCipherInput = kMaxFileCipherInput;

// A text member: string or number; missing or null is "".
bool ReadText(const Json::Value& obj, const char* name, std::string& out) {
    const Json::Value& v = obj[name];
    if (v.isNull()) {
        out.clear();
        return true;
    }
    if (!v.isString() && !v.isNumeric()) return false;
    return JsonScalarText(v, out);
}

bool ReadUserId(const Json::Value& obj, unsigned long long& out) {
    const Json::Value& v = obj["userid"];
    if (v.isNull()) {
        out = 0;
        return true;
    }
    // A negative number, a fraction or a quoted number is refused rather than converted: -1, 1.5
    // and "7" all fail.
    if (!v.isUInt64()) return false;
    out = v.asUInt64();
    return true;
}

bool ReadSequence(const Json::Value& obj, int& out) {
    const Json::Value& v = obj["lastsequence"];
    if (v.isNull()) {
        out = 0;
        return true;
    }
    // The number must fit an int: 2147483648 is refused instead of wrapping round.
    if (!v.isInt()) return false;
    out = v.asInt();
    return true;
}

// The tables of a parsed root. False when its shape is not the one this component writes.
bool ReadTables(const Json::Value& root, std::vector<UserLoginInfo>& logins,
                std::vector<UserSequenceInfo>& sequences) {
    // This check must precede the lookups by name, which JsonCpp allows only on objects and null.
    // An absent or null array counts as an empty table, so {} is accepted and yields two empty
    // tables.
    if (!root.isObject()) return false;
    const Json::Value& loginArray = root["userlogininfoarray"];
    const Json::Value& sequenceArray = root["usersequenceinfoarray"];
    if (!(loginArray.isNull() || loginArray.isArray()) ||
        !(sequenceArray.isNull() || sequenceArray.isArray()))
        return false;
    for (Json::ArrayIndex i = 0; loginArray.isArray() && i < loginArray.size(); ++i) {
        const Json::Value& e = loginArray[i];
        UserLoginInfo info;
        // One bad entry rejects the whole file. Entries read before it are already in the output
        // by then, so the caller passes scratch vectors.
        if (!e.isObject() || !ReadText(e, "username", info.strUserName) ||
            !ReadText(e, "loginkey", info.strLoginKey) || !ReadUserId(e, info.ullUserID))
            return false;
        logins.push_back(std::move(info));
    }
    for (Json::ArrayIndex i = 0; sequenceArray.isArray() && i < sequenceArray.size(); ++i) {
        const Json::Value& e = sequenceArray[i];
        UserSequenceInfo info;
        if (!e.isObject() || !ReadUserId(e, info.ullUserID) ||
            !ReadSequence(e, info.nLastSequence))
            return false;
        sequences.push_back(info);
    }
    return true;
}

}  // namespace

CKyDataManager& CKyDataManager::GetInstance() {
    static CKyDataManager instance;
    return instance;
}

// Encodes and writes the newest handed-over snapshot of the tables on a service worker (so
// unloading waits for it): the owner thread only copies the tables. Only the snapshot and its
// path cross threads.
struct CKyDataManager::CWriter : std::enable_shared_from_this<CWriter> {
    struct Image {
        std::string path;
        std::vector<UserLoginInfo> logins;
        std::vector<UserSequenceInfo> sequences;
    };

    std::mutex lock;
    std::condition_variable idle;
    std::optional<Image> pending;
    bool busy = false;     // an image is queued or being written
    bool draining = false;  // a drain (on a worker or a flushing caller) has been started
    bool lastFailed = false;  // the last image handled did not reach the file
    std::shared_ptr<CServiceWorkers> workers = CServiceWorkers::Create("ky-data-writer");

    void Queue(Image image) {
        {
            std::lock_guard<std::mutex> guard(lock);
            pending = std::move(image);  // a newer image replaces an older
            // An image is already on its way to a drain, which will pick up this newer one. Three
            // saves in quick succession may therefore cause a single write, that of the third.
            if (busy) return;
            busy = true;
        }
        // The worker is woken once the caller's pass is done (waking it costs the caller more
        // than the copy); a flush in the meantime writes the image itself.
        platform::RunAfterPass([self = shared_from_this()] {
            // A flush may have taken the drain before this callback runs; the claim then fails and
            // nothing is left to do here. The captured self keeps the writer alive until then.
            if (!self->ClaimDrain()) return;
            if (!self->workers->Start([self] { self->Drain(); })) self->Drain();  // no thread
        });
    }

    // True when a drain is due and nobody has started it: the caller must run it.
    bool ClaimDrain() {
        // With busy alone, an image waits for someone to take it; with draining as well, someone
        // has. Testing and setting under one lock lets just one of the callback and the flushing
        // threads win.
        std::lock_guard<std::mutex> guard(lock);
        if (!busy || draining) return false;
        draining = true;
        return true;
    }

    bool LastFailed() {
        std::lock_guard<std::mutex> guard(lock);
        return lastFailed;
    }

    void Drain() {
        for (;;) {
            Image job;
            {
                std::lock_guard<std::mutex> guard(lock);
                // The test for more work and the reset of busy share one lock hold. A concurrent
                // Queue therefore either leaves its image in time for this loop or finds busy
                // false and schedules a new drain.
                if (!pending) {
                    busy = false;
                    draining = false;
                    idle.notify_all();
                    return;
                }
                // The image is taken out so that encoding and disk work run without the lock and a
                // save can queue the next image meanwhile. The reset is needed because a
                // moved-from optional still counts as filled.
                job = std::move(*pending);
                pending.reset();
            }
            bool written = false;
            try {
                std::string cipherText;
                if (EncodeFileBytes(job.logins, job.sequences, cipherText)) {
                    written = platform::WriteFileAtomic(job.path, cipherText, kFileMode);
                    if (written)
                        KY_TRACE_AS("CKyDataManager::SaveToFile", "write data");
                    else
                        KY_TRACE_AS("CKyDataManager::SaveToFile", "write error");
                }
            } catch (...) {
                // Out of memory: this image is lost, but the writer must not stay busy forever.
            }
            std::lock_guard<std::mutex> guard(lock);
            lastFailed = !written;
        }
    }

    // Running a due drain here avoids waiting for the end of a pass that may belong to this very
    // thread. When another thread holds the drain, the wait lasts until that thread has found
    // nothing pending, so images queued meanwhile are included.
    void Flush() {
        if (ClaimDrain()) Drain();  // queued during a pass that has not ended yet
        std::unique_lock<std::mutex> guard(lock);
        idle.wait(guard, [this] { return !busy; });
    }
};

CKyDataManager::CKyDataManager() : m_writer(std::make_shared<CWriter>()) {}

CKyDataManager::~CKyDataManager() { FlushDeferredWrites(); }

// Takes no m_lock, because Init and SaveToFileLocked call it with that non-recursive mutex held.
// The drain works on the image alone, so it cannot block on m_lock either.
void CKyDataManager::FlushDeferredWrites() { m_writer->Flush(); }

int CKyDataManager::Init(const std::string& strConfigDir) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Queued images carry their own path and must land before the load below, in case it reads the
    // same file. The flush also has to precede the removal of temporaries, which could otherwise
    // hit a write in progress.
    FlushDeferredWrites();
    // The folder needs its trailing separator: "/home/u/cfg" would give
    // "/home/u/cfgaccountdata.dat".
    m_strConfigFilePath = strConfigDir + kFileName;
    KY_TRACE("m_strConfigFilePath: %s", m_strConfigFilePath.c_str());
    platform::RemoveStaleTemporaries(m_strConfigFilePath);  // left by a writer that was killed
    return LoadFromFileLocked();
}

std::string CKyDataManager::GetConfigFilePath() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strConfigFilePath;
}

std::vector<UserLoginInfo> CKyDataManager::GetLoginInfos() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_vecUserLoginInfo;
}

std::vector<UserSequenceInfo> CKyDataManager::GetSequenceInfos() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_vecUserSequenceInfo;
}

// Both saves trace their table update as the save of the key.
bool CKyDataManager::UpdateLoginKey(const std::string& strUserName,
                                    const std::string& strLoginKey,
                                    unsigned long long ullUserID) {
    static constexpr const char* kSave = "CKyDataManager::SaveUserLoginKey";
    KY_TRACE_AS(kSave, "wstrUserName: %s, ullUserID: %lld", strUserName.c_str(),
                static_cast<long long>(ullUserID));
    for (auto& info : m_vecUserLoginInfo) {
        // Both name and ID must match, so a name stored under ID 5 and then saved under ID 6 gets
        // a second entry. GetUserLoginKey goes by name alone and returns the earlier one.
        if (info.strUserName == strUserName && info.ullUserID == ullUserID) {
            KY_TRACE_AS(kSave, "find old data, update");
            // An unchanged key reports false, which lets a deferred save skip the write.
            if (info.strLoginKey == strLoginKey) return false;
            info.strLoginKey = strLoginKey;
            return true;
        }
    }
    m_vecUserLoginInfo.push_back({strUserName, ullUserID, strLoginKey});
    KY_TRACE_AS(kSave, "insert new data");
    return true;
}

int CKyDataManager::SaveUserLoginKey(const std::string& strUserName,
                                     const std::string& strLoginKey,
                                     unsigned long long ullUserID) {
    std::lock_guard<std::mutex> guard(m_lock);
    UpdateLoginKey(strUserName, strLoginKey, ullUserID);
    return SaveToFileLocked();
}

int CKyDataManager::SaveUserLoginKeyDeferred(const std::string& strUserName,
                                             const std::string& strLoginKey,
                                             unsigned long long ullUserID) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Update and hand-over happen in one hold of m_lock; otherwise two threads could queue their
    // snapshots in reverse order and leave the older table in the file.
    return QueueFileImage(UpdateLoginKey(strUserName, strLoginKey, ullUserID));
}

int CKyDataManager::QueueFileImage(bool changed) {
    // Nothing to write when the file already holds (or a queued image will hold) these tables.
    if (!changed && m_bFileCurrent && !m_writer->LastFailed()) return 0;
    m_writer->Queue({m_strConfigFilePath, m_vecUserLoginInfo, m_vecUserSequenceInfo});
    // Set before the write has happened. If that write fails, LastFailed turns true and the next
    // deferred save queues the tables again even when they are unchanged.
    m_bFileCurrent = true;
    return 0;
}

int CKyDataManager::GetUserLoginKey(const std::string& strUserName, unsigned long long& ullUserID,
                                    std::string& strLoginKey) {
    KY_TRACE("wstrUserName: %s, ullUserID: %lld", strUserName.c_str(),
             static_cast<long long>(ullUserID));
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& info : m_vecUserLoginInfo) {
        if (info.strUserName == strUserName) {
            ullUserID = info.ullUserID;
            strLoginKey = info.strLoginKey;
            KY_TRACE("find loginkey, ullUserID: %lld", static_cast<long long>(ullUserID));
            return 0;
        }
    }
    KY_TRACE("not find loginkey");
    return 1;
}

int CKyDataManager::GetLastSequence(unsigned long long ullUserID, int& nLastSequence) {
    KY_TRACE("ullUserID: %lld", static_cast<long long>(ullUserID));
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& info : m_vecUserSequenceInfo) {
        if (info.ullUserID == ullUserID) {
            nLastSequence = info.nLastSequence;
            KY_TRACE("find nLastSequence: %d", nLastSequence);
            return 0;
        }
    }
    KY_TRACE("not find");
    return 1;
}

bool CKyDataManager::UpdateLastSequence(unsigned long long ullUserID, int nLastSequence) {
    KY_TRACE("ullUserID: %lld, nLastSequence: %d", static_cast<long long>(ullUserID),
             nLastSequence);
    for (auto& info : m_vecUserSequenceInfo) {
        if (info.ullUserID == ullUserID) {
            KY_TRACE("update old data");
            if (info.nLastSequence == nLastSequence) return false;
            info.nLastSequence = nLastSequence;
            return true;
        }
    }
    m_vecUserSequenceInfo.push_back({ullUserID, nLastSequence});
    KY_TRACE("insert new data");
    return true;
}

int CKyDataManager::SaveLastSequence(unsigned long long ullUserID, int nLastSequence) {
    std::lock_guard<std::mutex> guard(m_lock);
    UpdateLastSequence(ullUserID, nLastSequence);
    return SaveToFileLocked();
}

int CKyDataManager::SaveLastSequenceDeferred(unsigned long long ullUserID, int nLastSequence) {
    std::lock_guard<std::mutex> guard(m_lock);
    return QueueFileImage(UpdateLastSequence(ullUserID, nLastSequence));
}

std::string CKyDataManager::BuildAccountJson(const std::vector<UserLoginInfo>& logins,
                                             const std::vector<UserSequenceInfo>& sequences) {
    Json::Value root(Json::objectValue);
    Json::Value& loginArray = root["userlogininfoarray"] = Json::Value(Json::arrayValue);
    for (const auto& info : logins) {
        Json::Value e(Json::objectValue);
        e["username"] = info.strUserName;
        // The ID goes in as unsigned 64-bit, the type ReadUserId asks for, so one above
        // 9223372036854775807 does not turn negative and get refused on the next load.
        e["userid"] = Json::Value(static_cast<Json::UInt64>(info.ullUserID));
        e["loginkey"] = info.strLoginKey;
        loginArray.append(e);
    }
    Json::Value& sequenceArray = root["usersequenceinfoarray"] = Json::Value(Json::arrayValue);
    for (const auto& info : sequences) {
        Json::Value e(Json::objectValue);
        e["userid"] = Json::Value(static_cast<Json::UInt64>(info.ullUserID));
        e["lastsequence"] = Json::Value(info.nLastSequence);
        sequenceArray.append(e);
    }
    return WriteStyledJson(root);
}

bool CKyDataManager::EncryptAccountText(const std::string& text, std::string& cipherText) {
    // The limit comes before the casts to int further down, which a larger size might not fit.
    if (text.size() > kMaxCipherInput) return false;
    CAesFileCipher cipher;
    SetAccountKey(cipher);
    // PKCS#7 padding lengthens the text by 1 to 16 bytes, so twice the size is enough from 16
    // bytes up. A text of 1 byte needs 16: the tries offer 2, 4, 8 and then 16.
    std::size_t room = text.size() * 2;
    for (int attempt = 0; attempt < kCipherAttempts; ++attempt, room *= 2) {
        std::string out(room + 1, '\0');
        // Going in, this is the room offered, one byte less than the buffer holds; coming out, it
        // is the length produced, to which the string is then cut.
        int outLen = static_cast<int>(room);
        if (cipher.Encrypt(reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<int>(text.size()), 0,
                           reinterpret_cast<unsigned char*>(out.data()), outLen)) {
            out.resize(static_cast<std::size_t>(outLen));
            cipherText = std::move(out);
            return true;
        }
    }
    return false;
}

CKyDataManager::DecodeResult CKyDataManager::DecodeAccountData(
    const std::string& fileBytes, std::vector<UserLoginInfo>& logins,
    std::vector<UserSequenceInfo>& sequences) {
    if (fileBytes.size() > kMaxCipherInput) return DecodeResult::kDecryptError;
    CAesFileCipher cipher;
    SetAccountKey(cipher);
    std::string plain;
    bool decrypted = false;
    std::size_t room = fileBytes.size() * 2;
    for (int attempt = 0; attempt < kCipherAttempts && !decrypted; ++attempt, room *= 2) {
        plain.assign(room + 1, '\0');
        int plainLen = static_cast<int>(room);
        if (cipher.Decrypt(reinterpret_cast<const unsigned char*>(fileBytes.data()),
                           static_cast<int>(fileBytes.size()), 0,
                           reinterpret_cast<unsigned char*>(plain.data()), plainLen)) {
            plain.resize(static_cast<std::size_t>(plainLen));
            decrypted = true;
        }
    }
    if (!decrypted) return DecodeResult::kDecryptError;
    plain.resize(std::strlen(plain.c_str()));  // text ends at the first NUL byte

    Json::Value root;
    // Scratch tables: a file that fails at its tenth login entry has already filled nine here, and
    // the caller's tables must stay as they were.
    std::vector<UserLoginInfo> newLogins;
    std::vector<UserSequenceInfo> newSequences;
    if (!ParseJsonAnswer(plain, root) || !ReadTables(root, newLogins, newSequences))
        return DecodeResult::kNotJson;
    logins = std::move(newLogins);
    sequences = std::move(newSequences);
    return DecodeResult::kOk;
}

int CKyDataManager::LoadFromFile() {
    std::lock_guard<std::mutex> guard(m_lock);
    return LoadFromFileLocked();
}

int CKyDataManager::LoadFromFileLocked() {
    m_bFileCurrent = false;  // a failed load keeps tables the file may not hold
    std::string bytes;
    // When the file cannot be read the tables stay and m_bFileCurrent remains false, so the next
    // deferred save writes even if it changes nothing.
    if (!platform::ReadWholeFile(m_strConfigFilePath, bytes)) {
        KY_TRACE_AS("CKyDataManager::LoadFromFile", "open file error");
        return 1;
    }
    switch (DecodeAccountData(bytes, m_vecUserLoginInfo, m_vecUserSequenceInfo)) {
        case DecodeResult::kOk:
            m_bFileCurrent = true;
            return 0;
        case DecodeResult::kDecryptError:
            KY_TRACE_AS("CKyDataManager::LoadFromFile", "decrypt error");
            return 1;
        case DecodeResult::kNotJson:
            KY_TRACE_AS("CKyDataManager::LoadFromFile", "not json");
            return 1;
    }
    return 1;
}

bool CKyDataManager::EncodeFileBytes(const std::vector<UserLoginInfo>& logins,
                                     const std::vector<UserSequenceInfo>& sequences,
                                     std::string& cipherText) {
    // Works on its arguments and touches no member tables, so the writer's drain can call it
    // without m_lock, as the synchronous save does with the lock held.
    if (!EncryptAccountText(BuildAccountJson(logins, sequences), cipherText)) {
        KY_TRACE_AS("CKyDataManager::SaveToFile", "encrypt error");
        return false;
    }
    return true;
}

int CKyDataManager::SaveToFile() {
    std::lock_guard<std::mutex> guard(m_lock);
    return SaveToFileLocked();
}

int CKyDataManager::SaveToFileLocked() {
    FlushDeferredWrites();  // an older deferred image must not land after this one
    // False until the write succeeds, so after a failed save even an unchanged deferred save
    // writes again.
    m_bFileCurrent = false;
    std::string cipherText;
    if (!EncodeFileBytes(m_vecUserLoginInfo, m_vecUserSequenceInfo, cipherText)) return 1;
    // Replaced atomically: a crash or a full disk mid-write leaves the previous keys intact.
    if (!platform::WriteFileAtomic(m_strConfigFilePath, cipherText, kFileMode)) return 1;
    KY_TRACE_AS("CKyDataManager::SaveToFile", "write data");
    m_bFileCurrent = true;
    return 0;
}

}  // namespace ky
