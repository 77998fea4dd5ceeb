#include "support/account_fakes.h"

#include "data/KyStringConv.h"

namespace ky::testing {

namespace {

std::string Text(BSTR b) {
    if (!b) return "<null>";
    std::size_t n = 0;
    while (b[n]) ++n;
    return Utf16ToUtf8(std::u16string_view(b, n));
}

std::string Join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string Args(std::initializer_list<std::string> args) {
    return "(" + Join(std::vector<std::string>(args), ",") + ")";
}

std::string Result(const char* name, LONG code, BSTR desc, BSTR url, BOOL retry) {
    return std::string(name) +
           Args({std::to_string(code), Text(desc), Text(url), std::to_string(retry)});
}

}  // namespace

HRESULT RecordingUserEvents::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IKyUserEvents) return E_NOINTERFACE;
    *ppv = static_cast<IKyUserEvents*>(this);
    AddRef();
    return S_OK;
}

ULONG RecordingUserEvents::Release() {
    const ULONG r = --refs;
    if (r == 0 && deleteAtZero) delete this;
    return r;
}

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

int RecordingProtocolHook::Init(CKyUserProtocol&, const std::string& signKey,
                                std::uint32_t businessType, const std::string& clientVersion,
                                const std::string& packageName, const std::string& configPath) {
    calls.push_back("Init" + Args({signKey, std::to_string(businessType), clientVersion,
                                   packageName, configPath}));
    return 0;
}

int RecordingProtocolHook::Login(CKyUserProtocol&, const std::string& userName,
                                 const std::string& password, const std::string& verifyCode,
                                 const std::string& verifyKey, bool md5) {
    calls.push_back("Login" + Args({userName, password, verifyCode, verifyKey,
                                    md5 ? "md5" : "plain"}));
    return commandResult;
}

int RecordingProtocolHook::KeyLogin(CKyUserProtocol&, const std::string& loginKey,
                                    std::uint64_t userID, const std::string& userName) {
    calls.push_back("KeyLogin" + Args({loginKey, std::to_string(userID), userName}));
    return commandResult;
}

int RecordingProtocolHook::SessionLogin(CKyUserProtocol&, const std::string& sessionID,
                                        std::uint64_t userID, std::uint32_t sessionType,
                                        std::uint32_t oriBusinessType) {
    calls.push_back("SessionLogin" + Args({sessionID, std::to_string(userID),
                                           std::to_string(sessionType),
                                           std::to_string(oriBusinessType)}));
    return commandResult;
}

int RecordingProtocolHook::TokenLogin(CKyUserProtocol&, const std::string& thirdType,
                                      const std::string& thirdID, const std::string& thirdToken,
                                      const std::string& thirdSig) {
    calls.push_back("TokenLogin" + Args({thirdType, thirdID, thirdToken, thirdSig}));
    return commandResult;
}

int RecordingProtocolHook::Logout(CKyUserProtocol&, const std::string& sessionID,
                                  std::uint64_t userID) {
    calls.push_back("Logout" + Args({sessionID, std::to_string(userID)}));
    return commandResult;
}

int RecordingProtocolHook::GetUserInfo(CKyUserProtocol&, const std::string& sessionID,
                                       std::uint64_t userID, std::uint32_t vasID) {
    calls.push_back("GetUserInfo" +
                    Args({sessionID, std::to_string(userID), std::to_string(vasID)}));
    return commandResult;
}

void RecordingProtocolHook::StartMessageChannel(CKyUserProtocol&, std::uint64_t userID,
                                                const std::string& sessionID,
                                                const std::string& secureKey,
                                                int secureKeyIndex) {
    calls.push_back("StartMessageChannel" + Args({std::to_string(userID), sessionID, secureKey,
                                                  std::to_string(secureKeyIndex)}));
}

void RecordingProtocolHook::StopMessageChannel(CKyUserProtocol&) {
    calls.push_back("StopMessageChannel()");
}

int RecordingProtocolHook::AddChannelMessage(CKyUserProtocol&, const std::string& type,
                                             bool needAck, std::int64_t createTime,
                                             std::int64_t overdueTime, const std::string& data,
                                             bool urgent, int& sequence) {
    calls.push_back("AddChannelMessage" +
                    Args({type, needAck ? "ack" : "noack", std::to_string(createTime),
                          std::to_string(overdueTime), data, urgent ? "urgent" : "normal"}));
    sequence = nextSequence++;
    return 0;
}

std::string RecordingProtocolHook::GetPeerIDHash(CKyUserProtocol&) {
    calls.push_back("GetPeerIDHash()");
    return "0123456789abcdef0123456789abcdef";
}

void RecordingProtocolHook::CheckPortalInfo(CKyUserProtocol&) {
    calls.push_back("CheckPortalInfo()");
}

int RecordingProtocolHook::DownloadVerifyPic(CKyUserProtocol&, const std::string& verifyType) {
    calls.push_back("DownloadVerifyPic" + Args({verifyType}));
    return pictureResult;
}

std::string RecordingProtocolHook::Names() const {
    std::vector<std::string> names;
    for (const std::string& c : calls) names.push_back(c.substr(0, c.find('(')));
    return Join(names, ",");
}

}  // namespace ky::testing
