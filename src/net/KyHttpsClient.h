// The HTTPS client every requester embeds: turns the engine's two outcomes into four callbacks.
//
//   status 200, body fits 65536 bytes -> OnResponse(buffer, length)
//   status 200, body larger           -> OnBufOverFlow(buffer, 65536), the rest dropped
//   any other status (2xx, 3xx too)   -> OnHttpError(status); redirects are not followed
//   transfer failed                   -> OnNetError(libcurl code): 60 certificate rejected,
//                                        77 CA bundle unusable, 7 refused, 28 timed out, ...;
//                                        a connect without a route: 10051 no network, 10065
//                                        no route to host (the platform's numbers)
//
// The buffer is the engine's: valid during the callback only. No callback is made while
// m_pClientEvent is null. The callee may Post again from inside a callback. Owner thread only.
#pragma once

#include <string>
#include <vector>

#include "net/AsynHttps.h"

namespace ky {

class CKyHttpsClientEvent {
public:
    virtual void OnResponse(const char* pData, int nLen) = 0;
    virtual void OnBufOverFlow(const char* pData, int nLen) = 0;
    virtual void OnHttpError(int nHttpStatusCode) = 0;
    virtual void OnNetError(int nErrorCode) = 0;

protected:
    ~CKyHttpsClientEvent() = default;
};

class CKyHttpsClient : public CAsynHttpsEvent {
public:
    // REQUIRES: owner thread (see CAsynHttps).
    CKyHttpsClient();
    explicit CKyHttpsClient(CKyHttpsClientEvent* pClientEvent);
    CKyHttpsClient(const CKyHttpsClient&) = delete;
    CKyHttpsClient& operator=(const CKyHttpsClient&) = delete;

    // As CAsynHttps::Post; `nId` is kept in m_nId and not passed on to the callbacks.
    bool Post(int nId, const std::string& strUrl, const std::string& strHeader,
              const std::string& strBody);
    bool AddResolve(const std::string& strHost, const std::string& strPort,
                    const std::string& strIp) {
        return m_asynHttps.AddResolve(strHost, strPort, strIp);
    }
    void SetTimeout(int nConnectTimeout, int nTimeout) {
        m_asynHttps.SetTimeout(nConnectTimeout, nTimeout);
    }
    bool IsBusy() const { return m_asynHttps.IsBusy(); }
    void SetTransferThread(CAsynHttps::TransferThread thread) {
        m_asynHttps.SetTransferThread(std::move(thread));
    }
    static bool IsCACertFileExist() { return ky::IsCACertFileExist(); }
    const CAsynHttps& Engine() const { return m_asynHttps; }
    // See CAsynHttps::CompleteForTesting: the callbacks as after such a transfer.
    bool CompleteForTesting(const std::vector<std::string>& chunks, int nCurlCode, int nHttpCode) {
        return m_asynHttps.CompleteForTesting(chunks, nCurlCode, nHttpCode);
    }

    void OnHttpsResponse(int nId, int nHttpStatusCode) override;
    void OnHttpsError(int nId, int nErrorCode) override;

private:
    CAsynHttps m_asynHttps;

public:
    int m_nId = 0;
    CKyHttpsClientEvent* m_pClientEvent = nullptr;
};

}  // namespace ky
