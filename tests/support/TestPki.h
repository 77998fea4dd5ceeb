// Certificates for loopback TLS servers, generated at start with OpenSSL: a trusted CA, an
// unknown CA, and server certificates that are valid, expired, not yet valid, for another host,
// signed by the unknown CA, or self-signed. Files are written to a private temporary folder removed with the object.
#pragma once

#include <string>
#include <vector>

namespace ky::testkit {

enum class CertKind { kValid, kExpired, kWrongHost, kUntrusted, kNotYetValid, kSelfSigned };
inline constexpr int kCertKindCount = 6;

enum class KeyType {
    kEcP256,   // fast to generate: the default for tests
    kRsa2048,  // what production servers typically present: benchmarks
};

class TestPki {
public:
    // Server certificates name 127.0.0.1, localhost, *.kyaccount.example and `extraNames`
    // (the wrong-host certificate names only "wrong-host.invalid").
    explicit TestPki(KeyType type = KeyType::kEcP256, std::vector<std::string> extraNames = {});
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // One EC instance per process, created on first use.
    static const TestPki& Shared();

    const std::string& CaPem() const { return m_caPem; }
    const std::string& UnknownCaPem() const { return m_unknownCaPem; }
    const std::string& CertPem(CertKind kind) const;
    const std::string& KeyPem(CertKind kind) const;

    // Folder of the generated files, with a trailing '/'.
    const std::string& Dir() const { return m_dir; }
    // A CA bundle holding the trusted CA alone.
    std::string CaBundleFile() const { return m_dir + "ca.pem"; }
    std::string CertFile(CertKind kind) const;
    std::string KeyFile(CertKind kind) const;

private:
    struct Leaf {
        std::string certPem, keyPem;
    };
    std::string m_dir;
    std::string m_caPem, m_unknownCaPem;
    Leaf m_leaves[kCertKindCount];
};

// A certificate authority and one server certificate (127.0.0.1, localhost,
// *.kyaccount.example), as PEM, for a program that keeps them between runs. Members left empty
// are made: a new CA when caCertPem or caKeyPem is empty, a new server certificate from that CA
// when certPem or keyPem is empty or the certificate ends within 30 days. Writes no file; false
// when the PEM given cannot be read.
struct ServerPkiPem {
    std::string caCertPem, caKeyPem, certPem, keyPem;
};
bool MakeServerPki(ServerPkiPem& pem);

// Writes a CA bundle: `pems` in order, then the contents of each of `appendFiles` (a system
// bundle, for instance). False when a file cannot be read or the bundle cannot be written.
bool WriteCaBundle(const std::string& path, const std::vector<std::string>& pems,
                   const std::vector<std::string>& appendFiles = {});

// The Debian system bundle (package ca-certificates), empty when absent.
std::string SystemCaBundle();

}  // namespace ky::testkit
