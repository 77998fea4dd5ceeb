/*
 * Builds throwaway certificate authorities and server certificates in memory with OpenSSL and
 * hands them out as PEM text, as files, or both. MakeKey, MakeCert and ToPem do the work for two
 * callers. The TestPki constructor makes two CAs and one certificate per CertKind and writes them
 * to its own folder, which its destructor deletes. MakeServerPki fills in whatever a caller's
 * stored PEM set lacks and writes nothing to disk. Failures below these callers are raised through
 * Check as exceptions, which MakeServerPki turns into false.
 */
#include "support/TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace ky::testkit {

namespace {

// The deleters let unique_ptr own OpenSSL objects, so keys and certificates are freed even when
// Check throws halfway through.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Pkey MakeKey(KeyType type) {
    Pkey key(type == KeyType::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

// Parses `value` in OpenSSL's configuration syntax, where a leading "critical," marks the
// extension critical. X509_add_ext stores a copy at the end of the list (-1), so the parsed
// extension still belongs to this function and is freed here.
void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed with `key`.
Cert MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              long notBeforeSec, long notAfterSec, const std::string& san) {
    // Shared by all calls in the process; atomic, so certificates made on parallel threads get
    // different serial numbers.
    static std::atomic<long> serial{1};
    Cert cert(X509_new());
    X509* x = cert.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Both limits are offsets in seconds from now; a negative one lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(x), notBeforeSec);
    X509_gmtime_adj(X509_getm_notAfter(x), notAfterSec);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("KyAccount test kit"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // A self-signed certificate takes its own subject as issuer, so the subject entries must be
    // complete before this line.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells the extension parser whose key identifier to use: the issuer's, or that of
    // `x` itself when self-signed.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    AddExt(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExt(x, &ctx, NID_key_usage,
           ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    // "hash" digests the public key set above. It must come before the authority identifier, which
    // for a self-signed certificate is read back from this extension.
    AddExt(x, &ctx, NID_subject_key_identifier, "hash");
    AddExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
    if (!ca) {
        AddExt(x, &ctx, NID_ext_key_usage, "serverAuth");
        AddExt(x, &ctx, NID_subject_alt_name, san);
    }
    // The signature covers every field and extension, so it has to come last. X509_sign returns
    // the signature length, or 0 on failure.
    Check(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string ToPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer and has no terminating zero, so the text is copied
    // by length before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string ToPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher given, the key is written unencrypted and can be loaded without a password.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open leaves the stream in a failed state that the output above does not clear, so
    // this check catches it too.
    Check(static_cast<bool>(out), "writing a file");
}

// Gives the file name stem for a kind: kExpired becomes "expired-cert.pem" and "expired-key.pem".
// Two kinds must not share a name, or one would overwrite the other's files.
const char* KindName(CertKind kind) {
    switch (kind) {
        case CertKind::kValid:
            return "valid";
        case CertKind::kExpired:
            return "expired";
        case CertKind::kWrongHost:
            return "wronghost";
        case CertKind::kUntrusted:
            return "untrusted";
        case CertKind::kNotYetValid:
            return "notyetvalid";
        case CertKind::kSelfSigned:
            return "selfsigned";
    }
    return "unknown";
}

constexpr long kDay = 24 * 3600;

}  // namespace

TestPki::TestPki(KeyType type, std::vector<std::string> extraNames) {
    const char* tmp = getenv("TMPDIR");
    // A TMPDIR that is unset or not an absolute path is ignored in favour of /tmp.
    std::string tmpl = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/ky_testpki_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and it creates a folder that only the current user can enter.
    Check(mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    m_dir = tmpl + "/";

    std::string san = "IP:127.0.0.1,DNS:localhost,DNS:*.kyaccount.example";
    // An extra name "a.test" appends ",DNS:a.test" to the list that AddExt parses.
    for (const std::string& n : extraNames) san += ",DNS:" + n;

    Pkey caKey = MakeKey(type);
    Cert ca =
        MakeCert(caKey.get(), "KyAccount test CA", nullptr, nullptr, true, -kDay, 3650 * kDay, "");
    Pkey otherKey = MakeKey(type);
    Cert other =
        MakeCert(otherKey.get(), "Unknown test CA", nullptr, nullptr, true, -kDay, 3650 * kDay, "");
    m_caPem = ToPem(ca.get());
    m_unknownCaPem = ToPem(other.get());

    // Apart from its kind, each row differs from kValid in one respect: dates, names or issuer, so
    // a rejected handshake points to that cause. kExpired, for example, ran from 30 days ago until
    // yesterday. The issuer pointers are borrowed from the CAs above, which live until the
    // constructor ends.
    struct Plan {
        CertKind kind;
        X509* issuer;
        EVP_PKEY* issuerKey;
        long from, to;
        std::string san;
    } plans[] = {
        {CertKind::kValid, ca.get(), caKey.get(), -kDay, 365 * kDay, san},
        {CertKind::kExpired, ca.get(), caKey.get(), -30 * kDay, -kDay, san},
        {CertKind::kWrongHost, ca.get(), caKey.get(), -kDay, 365 * kDay, "DNS:wrong-host.invalid"},
        {CertKind::kUntrusted, other.get(), otherKey.get(), -kDay, 365 * kDay, san},
        {CertKind::kNotYetValid, ca.get(), caKey.get(), kDay, 365 * kDay, san},
        {CertKind::kSelfSigned, nullptr, nullptr, -kDay, 365 * kDay, san},
    };
    for (const Plan& p : plans) {
        Pkey key = MakeKey(type);
        Cert cert =
            MakeCert(key.get(), "127.0.0.1", p.issuer, p.issuerKey, false, p.from, p.to, p.san);
        // The enum value is the index, so kCertKindCount must grow with CertKind.
        Leaf& leaf = m_leaves[static_cast<int>(p.kind)];
        leaf.certPem = ToPem(cert.get());
        leaf.keyPem = ToPem(key.get());
        WriteText(CertFile(p.kind), leaf.certPem);
        WriteText(KeyFile(p.kind), leaf.keyPem);
    }
    WriteText(CaBundleFile(), m_caPem);
}

TestPki::~TestPki() {
    // The error_code overload reports a failed removal here instead of throwing from the
    // destructor; the result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

const TestPki& TestPki::Shared() {
    // Initialisation of a local static is thread-safe, and its destructor removes the folder at
    // normal process exit.
    static TestPki pki;
    return pki;
}

const std::string& TestPki::CertPem(CertKind kind) const {
    return m_leaves[static_cast<int>(kind)].certPem;
}

const std::string& TestPki::KeyPem(CertKind kind) const {
    return m_leaves[static_cast<int>(kind)].keyPem;
}

std::string TestPki::CertFile(CertKind kind) const { return m_dir + KindName(kind) + "-cert.pem"; }

std::string TestPki::KeyFile(CertKind kind) const { return m_dir + KindName(kind) + "-key.pem"; }

bool WriteCaBundle(const std::string& path, const std::vector<std::string>& pems,
                   const std::vector<std::string>& appendFiles) {
    std::string bundle;
    for (const std::string& pem : pems) {
        bundle += pem;
        // Keeps one certificate's END line from running into the next BEGIN line when a text lacks
        // its final newline.
        if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    }
    for (const std::string& file : appendFiles) {
        std::ifstream in(file, std::ios::binary);
        // All inputs are read before the output is opened, so an unreadable file leaves an
        // existing bundle at `path` as it was.
        if (!in) return false;
        std::stringstream ss;
        ss << in.rdbuf();
        bundle += ss.str();
        if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bundle;
    return static_cast<bool>(out);
}

bool MakeServerPki(ServerPkiPem& pem) {
    try {
        Pkey caKey;
        Cert ca;
        // Certificate and key must match, so when either is missing both are replaced.
        if (pem.caCertPem.empty() || pem.caKeyPem.empty()) {
            caKey = MakeKey(KeyType::kEcP256);
            ca = MakeCert(caKey.get(), "KyAccount sandbox CA", nullptr, nullptr, true, -kDay,
                          3650 * kDay, "");
            pem.caCertPem = ToPem(ca.get());
            pem.caKeyPem = ToPem(caKey.get());
            // A leaf signed by the former CA would not verify against the new one; emptying it
            // forces a new leaf below.
            pem.certPem.clear();
        } else {
            BIO* cb = BIO_new_mem_buf(pem.caCertPem.data(), static_cast<int>(pem.caCertPem.size()));
            ca.reset(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
            BIO_free(cb);
            BIO* kb = BIO_new_mem_buf(pem.caKeyPem.data(), static_cast<int>(pem.caKeyPem.size()));
            caKey.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
            BIO_free(kb);
            // Unreadable PEM, or a key that does not belong to the certificate, ends the call with
            // `pem` unchanged.
            if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1) return false;
        }
        if (!pem.certPem.empty() && !pem.keyPem.empty()) {
            BIO* cb = BIO_new_mem_buf(pem.certPem.data(), static_cast<int>(pem.certPem.size()));
            Cert leaf(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
            BIO_free(cb);
            time_t soon = time(nullptr) + 30 * kDay;
            // X509_cmp_time gives 0 on error, so an unreadable date also leads to a new leaf. One
            // issued for 365 days is kept for about 335.
            if (leaf && X509_cmp_time(X509_get0_notAfter(leaf.get()), &soon) > 0) return true;
        }
        Pkey key = MakeKey(KeyType::kEcP256);
        Cert cert = MakeCert(key.get(), "127.0.0.1", ca.get(), caKey.get(), false, -kDay, 365 * kDay,
                             "IP:127.0.0.1,DNS:localhost,DNS:*.kyaccount.example");
        pem.certPem = ToPem(cert.get());
        pem.keyPem = ToPem(key.get());
        return true;
    } catch (const std::exception&) {
        // If the leaf fails after a new CA was stored, `pem` keeps that CA with an empty certPem,
        // and a later call issues the leaf from it.
        return false;
    }
}

std::string SystemCaBundle() {
    const char* path = "/etc/ssl/certs/ca-certificates.crt";
    // A bundle that exists but cannot be read also gives an empty string.
    return access(path, R_OK) == 0 ? path : "";
}

}  // namespace ky::testkit
