/*
 * Turns calls into readable text, so a test can compare what happened with plain strings. The
 * event sink formats each callback and passes it to Record, which stores it and then runs an
 * optional hook. The fake engine writes its calls into an EngineRecord owned by the test and
 * answers with results preset there or with fixed values. Both sides share the same notation, a
 * name followed by its arguments in parentheses, which Names relies on to cut the arguments off
 * again.
 */
#include "support/account_fakes.h"

#include "data/KyStringConv.h"

namespace ky::testing {

namespace {

// A null BSTR becomes "<null>" while an empty one becomes "", so tests can tell them apart. The
// length is found by scanning to the first zero unit, so text after an embedded zero is left out.
std::string Text(BSTR b) {
    if (!b) return "<null>";
    std::size_t n = 0;
    while (b[n]) ++n;
    return Utf16ToUtf8(std::u16string_view(b, n));
}

// The separator goes only between parts: no parts give an empty string, and one part is returned
// unchanged.
std::string Join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Values are neither quoted nor escaped, so a comma inside a value looks like a separator: "a,b"
// and "c" give (a,b,c), the same as three values.
std::string Args(std::initializer_list<std::string> args) {
    return "(" + Join(std::vector<std::string>(args), ",") + ")";
}

// Common form of the three result events. Code 5 with null strings and no retry, reported by
// OnLoginResult, reads OnLoginResult(5,<null>,<null>,0).
std::string Result(const char* name, LONG code, BSTR desc, BSTR url, BOOL retry) {
    return std::string(name) +
           Args({std::to_string(code), Text(desc), Text(url), std::to_string(retry)});
}

}  // namespace

HRESULT RecordingUserEvents::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only the two interfaces this sink implements are answered; for others the caller gets
    // E_NOINTERFACE and the null already stored in ppv.
    if (riid != IID_IUnknown && riid != IID_IKyUserEvents) return E_NOINTERFACE;
    *ppv = static_cast<IKyUserEvents*>(this);
    // The returned pointer carries its own reference, which the caller gives back with Release.
    AddRef();
    return S_OK;
}

ULONG RecordingUserEvents::Release() {
    // The new count is kept in a local because the object may be gone by the return statement.
    // With deleteAtZero off, the object outlives its last reference, as one owned by the test
    // must.
    const ULONG r = --refs;
    if (r == 0 && deleteAtZero) delete this;
    return r;
}

// The event is stored before the hook runs, so the hook already finds it at the end of events. The
// hook receives the separate parameter, not the stored element, so the text stays valid even if
// the hook causes more events and the vector reallocates.
void RecordingUserEvents::Record(std::string event) {
    events.push_back(event);
    if (onEvent) onEvent(event);
}

HRESULT RecordingUserEvents::OnRequestError(LONG code) {
    Record("OnRequestError" + Args({std::to_string(code)}));
    return S_OK;
}
HRESULT RecordingUserEvents::OnLoginResult(LONG code, BSTR desc, BSTR url, BOOL retry) {
    Record(Result("OnLoginResult", code, desc, url, retry));
    return S_OK;
}
HRESULT RecordingUserEvents::OnUserInfoResult(LONG code, BSTR desc, BSTR url, BOOL retry) {
    Record(Result("OnUserInfoResult", code, desc, url, retry));
    return S_OK;
}
HRESULT RecordingUserEvents::OnLogoutResult(LONG code, BSTR desc, BSTR url, BOOL retry) {
    Record(Result("OnLogoutResult", code, desc, url, retry));
    return S_OK;
}
HRESULT RecordingUserEvents::OnVerifyCodePicture(BOOL ok, BSTR path) {
    // The flag is printed as a number, so TRUE appears as 1.
    Record("OnVerifyCodePicture" + Args({std::to_string(ok), Text(path)}));
    return S_OK;
}
HRESULT RecordingUserEvents::OnKickOut() {
    Record("OnKickOut()");
    return S_OK;
}
HRESULT RecordingUserEvents::OnChannelOffline() {
    Record("OnChannelOffline()");
    return S_OK;
}
HRESULT RecordingUserEvents::OnSessionTimeout() {
    Record("OnSessionTimeout()");
    return S_OK;
}
HRESULT RecordingUserEvents::OnChannelMessage(BSTR type, BSTR message) {
    Record("OnChannelMessage" + Args({Text(type), Text(message)}));
    return S_OK;
}
HRESULT RecordingUserEvents::OnReserved(LONG value) {
    Record("OnReserved" + Args({std::to_string(value)}));
    return S_OK;
}

std::string RecordingUserEvents::Joined() const { return Join(events, ";"); }

// The factory and its engines hold a reference to record, so it must outlive them; in return the
// calls can still be read after an engine is destroyed. The protocol event argument is ignored, so
// the fake engine sends nothing back through it.
KyUserEngineFactory FakeEngine::Factory(EngineRecord& record) {
    return [&record](CKyUserProtocolEvent*) -> std::unique_ptr<IKyUserEngine> {
        return std::make_unique<FakeEngine>(record);
    };
}

// Init reports 0 whatever commandResult holds, so a test can make later commands fail without
// failing the setup.
int FakeEngine::Init(const std::string& signKey, std::uint32_t businessType,
                     const std::string& clientVersion, const std::string& packageName,
                     const std::string& configPath) {
    m_record.calls.push_back("Init" + Args({signKey, std::to_string(businessType), clientVersion,
                                            packageName, configPath}));
    return 0;
}

// The flag is logged as a word, so Login("u","p","","",true) is recorded as Login(u,p,,,md5). The
// preset commandResult is returned, as in the other login calls, Logout and GetUserInfo.
int FakeEngine::Login(const std::string& userName, const std::string& password,
                      const std::string& verifyCode, const std::string& verifyKey, bool md5) {
    m_record.calls.push_back("Login" + Args({userName, password, verifyCode, verifyKey,
                                             md5 ? "md5" : "plain"}));
    return m_record.commandResult;
}

int FakeEngine::KeyLogin(const std::string& loginKey, std::uint64_t userID,
                         const std::string& userName) {
    m_record.calls.push_back("KeyLogin" + Args({loginKey, std::to_string(userID), userName}));
    return m_record.commandResult;
}

int FakeEngine::SessionLogin(const std::string& sessionID, std::uint64_t userID,
                             std::uint32_t sessionType, std::uint32_t oriBusinessType) {
    m_record.calls.push_back("SessionLogin" + Args({sessionID, std::to_string(userID),
                                                    std::to_string(sessionType),
                                                    std::to_string(oriBusinessType)}));
    return m_record.commandResult;
}

int FakeEngine::TokenLogin(const std::string& thirdType, const std::string& thirdID,
                           const std::string& thirdToken, const std::string& thirdSig) {
    m_record.calls.push_back("TokenLogin" + Args({thirdType, thirdID, thirdToken, thirdSig}));
    return m_record.commandResult;
}

int FakeEngine::Logout(const std::string& sessionID, std::uint64_t userID) {
    m_record.calls.push_back("Logout" + Args({sessionID, std::to_string(userID)}));
    return m_record.commandResult;
}

int FakeEngine::GetUserInfo(const std::string& sessionID, std::uint64_t userID,
                            std::uint32_t vasID) {
    m_record.calls.push_back("GetUserInfo" +
                             Args({sessionID, std::to_string(userID), std::to_string(vasID)}));
    return m_record.commandResult;
}

// Commands without a result are only logged; the empty parentheses keep their entries in the
// common form.
void FakeEngine::CancelLogin() { m_record.calls.push_back("CancelLogin()"); }

void FakeEngine::StartMessageChannel(std::uint64_t userID, const std::string& sessionID,
                                     const std::string& secureKey, int secureKeyIndex) {
    m_record.calls.push_back("StartMessageChannel" + Args({std::to_string(userID), sessionID,
                                                           secureKey,
                                                           std::to_string(secureKeyIndex)}));
}

void FakeEngine::StopMessageChannel() { m_record.calls.push_back("StopMessageChannel()"); }

int FakeEngine::AddChannelMessage(const std::string& type, bool needAck, std::int64_t createTime,
                                  std::int64_t overdueTime, const std::string& data, bool urgent,
                                  int& sequence) {
    m_record.calls.push_back("AddChannelMessage" +
                             Args({type, needAck ? "ack" : "noack", std::to_string(createTime),
                                   std::to_string(overdueTime), data,
                                   urgent ? "urgent" : "normal"}));
    // Hands out the current number and then advances it: starting from 1, two messages get 1 and
    // 2. The sequence is an output, so it is not part of the logged arguments.
    sequence = m_record.nextSequence++;
    return 0;
}

std::uint64_t FakeEngine::GetServerTimeStamp() {
    m_record.calls.push_back("GetServerTimeStamp()");
    // The time comes from the record, so it stays the same until the test changes it.
    return m_record.serverTimeStamp;
}

std::string FakeEngine::GetPeerIDHash() {
    m_record.calls.push_back("GetPeerIDHash()");
    // A constant, so tests can compare against it literally.
    return "0123456789abcdef0123456789abcdef";
}

void FakeEngine::CheckPortalInfo() { m_record.calls.push_back("CheckPortalInfo()"); }

int FakeEngine::DownloadVerifyPic(const std::string& verifyType) {
    m_record.calls.push_back("DownloadVerifyPic" + Args({verifyType}));
    // Pictures have their own preset result, so a test can fail the download while commands
    // succeed.
    return m_record.pictureResult;
}

// Lists the calls in order without arguments, for tests that care only about the sequence:
// Login(u,p,,,md5) followed by CancelLogin() gives "Login,CancelLogin". Cutting at the first
// parenthesis works even when an argument contains one, because the name comes first.
std::string EngineRecord::Names() const {
    std::vector<std::string> names;
    for (const std::string& c : calls) names.push_back(c.substr(0, c.find('(')));
    return Join(names, ",");
}

}  // namespace ky::testing
