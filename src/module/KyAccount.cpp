// The library's exports besides the BSTR functions and the host's pump and trace switch.
#include "kyaccount/ky_com.h"
#include "module/KyAccountModule.h"

extern "C" {

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return ky::CKyAccountModule::Instance().GetClassObject(rclsid, riid, ppv);
}

HRESULT DllCanUnloadNow(void) { return ky::CKyAccountModule::Instance().CanUnloadNow(); }

HRESULT DllRegisterServer(void) { return ky::CKyAccountModule::Instance().RegisterServer(); }

HRESULT DllUnregisterServer(void) { return ky::CKyAccountModule::Instance().UnregisterServer(); }

HRESULT DllInstall(BOOL bInstall, LPCOLESTR pszCmdLine) {
    return ky::CKyAccountModule::Instance().Install(bInstall, pszCmdLine);
}

}  // extern "C"
