/*
 * Hands requests to the embedded engine, which reports back to this same object, and sorts its two
 * outcomes into four callbacks of the client event.
 */
#include "net/KyHttpsClient.h"

namespace ky {

CKyHttpsClient::CKyHttpsClient() : m_asynHttps(this) {}

CKyHttpsClient::CKyHttpsClient(CKyHttpsClientEvent* pClientEvent)
    : m_asynHttps(this), m_pClientEvent(pClientEvent) {}

bool CKyHttpsClient::Post(int nId, const std::string& strUrl, const std::string& strHeader,
                          const std::string& strBody) {
    m_nId = nId;
    return m_asynHttps.Post(nId, strUrl, strHeader, strBody);
}

void CKyHttpsClient::OnHttpsResponse(int, int nHttpStatusCode) {
    if (!m_pClientEvent) return;
    // The status is tested before the overflow flag, so a 404 with an oversized body is reported
    // as OnHttpError(404), without its body.
    if (nHttpStatusCode != 200)
        m_pClientEvent->OnHttpError(nHttpStatusCode);
    else if (m_asynHttps.RecvOverflow())
        m_pClientEvent->OnBufOverFlow(m_asynHttps.RecvBuf(), m_asynHttps.RecvLen());
    else
        m_pClientEvent->OnResponse(m_asynHttps.RecvBuf(), m_asynHttps.RecvLen());
}

void CKyHttpsClient::OnHttpsError(int, int nErrorCode) {
    if (m_pClientEvent) m_pClientEvent->OnNetError(nErrorCode);
}

}  // namespace ky
