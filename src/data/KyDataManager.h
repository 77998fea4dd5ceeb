// Per-user login keys and message-channel positions, kept in the encrypted file
// "accountdata.dat" of the configuration folder.
//
// The file is AES-128-ECB (PKCS#7) of the styled JSON text of both tables; it is loaded whole
// at Init and rewritten whole (atomically, readable by its owner only) after every change.
// Results are 0 for success and 1 for failure or "not found".
//
// Thread-safe: account objects on several owner threads share the one instance; both tables and
// the path are read and changed under its lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ky {

struct UserLoginInfo {
    std::string strUserName;
    unsigned long long ullUserID = 0;
    std::string strLoginKey;
};

struct UserSequenceInfo {
    unsigned long long ullUserID = 0;
    int nLastSequence = 0;
};

class CKyDataManager {
public:
    // The process-wide instance, created on first use.
    static CKyDataManager& GetInstance();

    CKyDataManager();
    ~CKyDataManager();
    CKyDataManager(const CKyDataManager&) = delete;
    CKyDataManager& operator=(const CKyDataManager&) = delete;

    // The file becomes `strConfigDir` + "accountdata.dat" (no separator is inserted); loads it.
    // On a failed load the tables keep what they held. Returns LoadFromFile's result.
    int Init(const std::string& strConfigDir);

    // Sets the key of the first entry with this name and ID (names compare byte for byte),
    // else appends one; then saves.
    int SaveUserLoginKey(const std::string& strUserName, const std::string& strLoginKey,
                         unsigned long long ullUserID);
    // As SaveUserLoginKey, but the file's encoding and its durable write (an fsync'd atomic
    // replace: milliseconds) run on the store's writer thread, so a login does not wait for the
    // disk: the table changes at once and a snapshot of it is handed over; the file follows in
    // the order of the saves, and a failure to encode or write is traced there. When the key is
    // already the stored one and the file holds the tables, nothing is written. Returns 0.
    // Every synchronous save, Init and the library's unload wait for the deferred writes first.
    int SaveUserLoginKeyDeferred(const std::string& strUserName, const std::string& strLoginKey,
                                 unsigned long long ullUserID);
    // Blocks until every deferred write has reached the file (or failed).
    void FlushDeferredWrites();

    // First entry with this name, whatever its ID. Outputs untouched when none (result 1).
    int GetUserLoginKey(const std::string& strUserName, unsigned long long& ullUserID,
                        std::string& strLoginKey);

    // First entry with this ID. Output untouched when none (result 1).
    int GetLastSequence(unsigned long long ullUserID, int& nLastSequence);
    int SaveLastSequence(unsigned long long ullUserID, int nLastSequence);
    // As SaveLastSequence, with the durable write behind it as SaveUserLoginKeyDeferred does
    // (the message channel stores a sequence with every answer).
    int SaveLastSequenceDeferred(unsigned long long ullUserID, int nLastSequence);

    // Failures leave the tables (load) or the file (save) as they were.
    int LoadFromFile();
    int SaveToFile();

    std::string GetConfigFilePath() const;
    std::vector<UserLoginInfo> GetLoginInfos() const;
    std::vector<UserSequenceInfo> GetSequenceInfos() const;

    // The file codec without the file, for tests and fuzzing.
    enum class DecodeResult { kOk, kDecryptError, kNotJson };
    // File bytes to tables; the tables are replaced only on kOk.
    static DecodeResult DecodeAccountData(const std::string& fileBytes,
                                          std::vector<UserLoginInfo>& logins,
                                          std::vector<UserSequenceInfo>& sequences);
    // Styled JSON text of the tables (holds the login keys: never traced).
    static std::string BuildAccountJson(const std::vector<UserLoginInfo>& logins,
                                        const std::vector<UserSequenceInfo>& sequences);
    // Ciphertext of `text` under the account file key. False when the cipher refuses it.
    static bool EncryptAccountText(const std::string& text, std::string& cipherText);

private:
    struct CWriter;

    // REQUIRES: m_lock held (up to SaveToFileLocked). The updates return whether the table
    // changed.
    bool UpdateLoginKey(const std::string& strUserName, const std::string& strLoginKey,
                        unsigned long long ullUserID);
    bool UpdateLastSequence(unsigned long long ullUserID, int nLastSequence);
    // Ciphertext of both tables; false (traced "encrypt error") when the cipher refuses it.
    static bool EncodeFileBytes(const std::vector<UserLoginInfo>& logins,
                                const std::vector<UserSequenceInfo>& sequences,
                                std::string& cipherText);
    // Hands a snapshot of the tables to the writer thread, unless nothing `changed` and the
    // file is known to hold them. Under the lock, so the images of saves from several threads
    // land in their order.
    int QueueFileImage(bool changed);
    int LoadFromFileLocked();
    int SaveToFileLocked();

    std::shared_ptr<CWriter> m_writer;
    // Guards the four below. The writer's own lock may be taken under it, never the reverse.
    mutable std::mutex m_lock;
    // The file holds the tables, or the image queued last will write them (until it fails).
    bool m_bFileCurrent = false;
    std::string m_strConfigFilePath;
    std::vector<UserLoginInfo> m_vecUserLoginInfo;
    std::vector<UserSequenceInfo> m_vecUserSequenceInfo;
};

}  // namespace ky
