// Throughput of the cipher and encoding primitives on 64 KiB, and of the ciphers and a digest on
// the small inputs their users hand them (where the set-up per call counts), each against the
// same work done directly with OpenSSL in the same run (for small inputs: the algorithm fetched
// once and one context reused, the floor of a call).
#include <openssl/evp.h>

#include <vector>

#include "bench_ratio.h"
#include "data/KyAesCbc.h"
#include "data/KyAesFileCipher.h"
#include "data/KyBase64.h"
#include "data/KyCrypto.h"

namespace {

constexpr int kSize = 64 * 1024;
// 320 is 20 whole AES blocks, so padding adds a full block and the output takes 336 bytes, the
// `kSmall + 16` of the buffers below.
constexpr int kSmall = 320;  // the account file, a channel message

std::vector<unsigned char> Input(std::size_t n = kSize) {
    std::vector<unsigned char> v(n);
    // A fixed pattern, so runs are repeatable: the bytes start 7, 138, 13. As 131 is odd, any 256
    // bytes in a row hold each value once.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The baseline: one whole EVP pass with OpenSSL's own padding and a fresh context.
void BareEvp(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* iv,
             const unsigned char* in, int inLen, unsigned char* out) {
    // The context is made and freed inside the call, so its cost is part of the baseline, as it is
    // for a cipher object built per call.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    if (encrypt) {
        EVP_EncryptInit_ex2(ctx, cipher, kKey, iv, nullptr);
        EVP_EncryptUpdate(ctx, out, &len, in, inLen);
        // Final writes after the `len` bytes that Update produced. For 65536 bytes in, Update
        // writes 65536 and Final adds the 16 bytes of padding, hence output buffers of kSize + 16.
        EVP_EncryptFinal_ex(ctx, out + len, &fin);
    } else {
        EVP_DecryptInit_ex2(ctx, cipher, kKey, iv, nullptr);
        EVP_DecryptUpdate(ctx, out, &len, in, inLen);
        EVP_DecryptFinal_ex(ctx, out + len, &fin);
    }
    EVP_CIPHER_CTX_free(ctx);
}

// The input as the file cipher writes it, for the decryption runs.
std::vector<unsigned char> FileEncrypted(const std::vector<unsigned char>& in) {
    // 64 KiB is a whole number of blocks, so the padded result is 65552 bytes. The buffer is
    // returned at full size, not cut to `len`, and the decryption runs pass that size on.
    std::vector<unsigned char> enc(kSize + 16);
    ky::CAesFileCipher cipher;
    cipher.SetKey(kKey, 128);
    int len = static_cast<int>(enc.size());
    cipher.Encrypt(in.data(), kSize, 0, enc.data(), len);
    return enc;
}

// As the file users do: a cipher on the stack per save or load.
void BM_FileCipherEncrypt(benchmark::State& state) {
    const auto in = Input();
    // Input and output are allocated before the loop, so the time measured holds the cipher's work
    // and not the allocator's.
    std::vector<unsigned char> out(kSize + 16);
    for (auto _ : state) {
        // Construction and SetKey belong inside the loop: they are part of what a save costs.
        ky::CAesFileCipher cipher;
        cipher.SetKey(kKey, 128);
        int len = static_cast<int>(out.size());
        cipher.Encrypt(in.data(), kSize, 0, out.data(), len);
        // Makes the output count as used, so the optimiser cannot drop the work.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_FileCipherEncrypt);

void BM_EvpEcbEncrypt(benchmark::State& state) {
    const auto in = Input();
    std::vector<unsigned char> out(kSize + 16);
    for (auto _ : state) {
        BareEvp(EVP_aes_128_ecb(), true, nullptr, in.data(), kSize, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_EvpEcbEncrypt);

void BM_FileCipherDecrypt(benchmark::State& state) {
    const auto in = Input();
    const auto enc = FileEncrypted(in);
    std::vector<unsigned char> out(kSize + 16);
    for (auto _ : state) {
        ky::CAesFileCipher cipher;
        cipher.SetKey(kKey, 128);
        int len = static_cast<int>(out.size());
        cipher.Decrypt(enc.data(), static_cast<int>(enc.size()), 0, out.data(), len);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the 65536 plain bytes, not the 65552 read. The baseline counts the same, so the two
    // rates can be divided.
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_FileCipherDecrypt);

void BM_EvpEcbDecrypt(benchmark::State& state) {
    const auto in = Input();
    const auto enc = FileEncrypted(in);
    // EVP_DecryptUpdate may need room for its input plus one block: 65552 + 16 is kSize + 32.
    std::vector<unsigned char> out(kSize + 32);
    for (auto _ : state) {
        BareEvp(EVP_aes_128_ecb(), false, nullptr, enc.data(), static_cast<int>(enc.size()),
                out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_EvpEcbDecrypt);

// A channel message or a jump key: a fresh context per call, as their users make.
void CbcEncrypt(benchmark::State& state, int size) {
    const auto in = Input(static_cast<std::size_t>(size));
    std::vector<unsigned char> out(static_cast<std::size_t>(size) + 16);
    for (auto _ : state) {
        ky::AesCbcRequest r;
        r.pIn = in.data();
        r.nInLen = size;
        r.pOut = out.data();
        r.nOutLen = static_cast<int>(out.size());
        // One array serves as both key and IV. The EVP baselines for CBC pass kKey as the IV too,
        // so both sides do identical work.
        r.pKey = r.pIv = kKey;
        r.nKeyLen = r.nIvLen = 16;
        ky::AesCbcEncrypt(r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_CbcEncrypt(benchmark::State& state) { CbcEncrypt(state, kSize); }
BENCHMARK(BM_CbcEncrypt);

void BM_EvpCbcEncrypt(benchmark::State& state) {
    const auto in = Input();
    std::vector<unsigned char> out(kSize + 16);
    for (auto _ : state) {
        BareEvp(EVP_aes_128_cbc(), true, kKey, in.data(), kSize, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_EvpCbcEncrypt);

void BM_Base64Encode(benchmark::State& state) {
    const auto in = Input();
    // 65536 bytes are 21845 groups of three and one byte over: 87380 characters plus a last group
    // of four, 87384. The 8 spare bytes cover that group and the terminating NUL that
    // EVP_EncodeBlock writes.
    std::vector<char> out(kSize / 3 * 4 + 8);
    for (auto _ : state) {
        // Set again on each pass: `len` goes in as the room and comes back as the length written,
        // as EncodedInput relies on.
        int len = static_cast<int>(out.size());
        ky::Base64Encode(in.data(), kSize, out.data(), len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Base64Encode);

void BM_EvpEncodeBlock(benchmark::State& state) {
    const auto in = Input();
    std::vector<unsigned char> out(kSize / 3 * 4 + 8);
    for (auto _ : state) {
        EVP_EncodeBlock(out.data(), in.data(), kSize);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_EvpEncodeBlock);

std::vector<char> EncodedInput() {
    // 64 KiB of text, a whole number of groups.
    const auto in = Input(kSize / 4 * 3);
    // 49152 bytes encode to exactly 65536 characters with no '=' at the end; one more byte is
    // allowed as room.
    std::vector<char> text(kSize + 1);
    int len = static_cast<int>(text.size());
    ky::Base64Encode(in.data(), static_cast<int>(in.size()), text.data(), len);
    // Drops the spare byte, so the decoders get text alone, with a length that is a multiple of
    // four as EVP_DecodeBlock requires.
    text.resize(static_cast<std::size_t>(len));
    return text;
}

void BM_Base64Decode(benchmark::State& state) {
    const auto text = EncodedInput();
    // 65536 bytes of room for 49152 decoded ones, so space is never tight here, unlike in the
    // exact-room run below.
    std::vector<unsigned char> out(kSize);
    for (auto _ : state) {
        int len = static_cast<int>(out.size());
        ky::Base64Decode(text.data(), static_cast<int>(text.size()), out.data(), len);
        benchmark::DoNotOptimize(out.data());
    }
    // The three decoding benchmarks count the characters read, not the bytes produced, so their
    // rates are comparable.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode);

// The callers of the channel size their buffer from the reported room: the two-pass path.
void BM_Base64DecodeExactRoom(benchmark::State& state) {
    const auto text = EncodedInput();
    // 65536 / 4 * 3 = 49152, the decoded size to the byte.
    std::vector<unsigned char> out(kSize / 4 * 3);
    for (auto _ : state) {
        int len = static_cast<int>(out.size());
        ky::Base64Decode(text.data(), static_cast<int>(text.size()), out.data(), len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64DecodeExactRoom);

void BM_EvpDecodeBlock(benchmark::State& state) {
    const auto text = EncodedInput();
    std::vector<unsigned char> out(kSize);
    for (auto _ : state) {
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EvpDecodeBlock);

// ---- small inputs: the set-up per call dominates (the account file is a few hundred bytes) ----

// As the account store does: a keyed cipher per save.
void BM_FileCipherEncryptSmall(benchmark::State& state) {
    const auto in = Input(kSmall);
    std::vector<unsigned char> out(kSmall + 16);
    for (auto _ : state) {
        ky::CAesFileCipher cipher;
        cipher.SetKey(kKey, 128);
        int len = static_cast<int>(out.size());
        cipher.Encrypt(in.data(), kSmall, 0, out.data(), len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSmall);
}
BENCHMARK(BM_FileCipherEncryptSmall);

// The floor: the cipher fetched once, one context re-keyed per call.
void FetchedEvpEncryptSmall(benchmark::State& state, const char* name, const unsigned char* iv) {
    const auto in = Input(kSmall);
    std::vector<unsigned char> out(kSmall + 16);
    // Fetched outside the loop. In OpenSSL 3 an init with EVP_aes_128_ecb() looks the algorithm up
    // again each time, which on 320 bytes is a visible share of the call.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0, fin = 0;
        // The reused context gets key and IV again on each pass; without that, CBC would chain on
        // from the previous message and a finished context could not be updated.
        EVP_EncryptInit_ex2(ctx, cipher, kKey, iv, nullptr);
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), kSmall);
        EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
        benchmark::DoNotOptimize(out.data());
    }
    // A fetched cipher is owned by the caller and must be freed, unlike the shared objects that
    // EVP_aes_128_ecb() and its kin return.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(state.iterations() * kSmall);
}

void BM_EvpEcbEncryptSmallFetched(benchmark::State& state) {
    FetchedEvpEncryptSmall(state, "AES-128-ECB", nullptr);
}
BENCHMARK(BM_EvpEcbEncryptSmallFetched);

void BM_CbcEncryptSmall(benchmark::State& state) { CbcEncrypt(state, kSmall); }
BENCHMARK(BM_CbcEncryptSmall);

void BM_EvpCbcEncryptSmallFetched(benchmark::State& state) {
    FetchedEvpEncryptSmall(state, "AES-128-CBC", kKey);
}
BENCHMARK(BM_EvpCbcEncryptSmallFetched);

void BM_Md5Small(benchmark::State& state) {
    // 64 bytes fill one MD5 block exactly, so the padding needs a second block and the digest
    // takes two rounds of compression.
    const auto in = Input(64);
    // A view into `in`, which must therefore outlive the loop.
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    for (auto _ : state) benchmark::DoNotOptimize(ky::Md5Digest(text));
    state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Md5Small);

void BM_EvpMd5SmallFetched(benchmark::State& state) {
    const auto in = Input(64);
    // As for the ciphers, one fetch and one context for the whole run; what is timed is init,
    // update and final.
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[16];
    for (auto _ : state) {
        unsigned int n = 0;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_EvpMd5SmallFetched);

}  // namespace

int main(int argc, char** argv) {
    // The strings must match the names given to BENCHMARK above, the measured one first and its
    // baseline second. BM_EvpDecodeBlock serves as the baseline of both decoding runs. The small
    // runs are paired with the fetched baselines, not with BareEvp.
    return ky::bench::RunAndCheck(argc, argv,
                                  {
                                      {"BM_FileCipherEncrypt", "BM_EvpEcbEncrypt", true, 0.8},
                                      {"BM_FileCipherDecrypt", "BM_EvpEcbDecrypt", true, 0.8},
                                      {"BM_CbcEncrypt", "BM_EvpCbcEncrypt", true, 0.8},
                                      {"BM_Base64Encode", "BM_EvpEncodeBlock", true, 0.8},
                                      {"BM_Base64Decode", "BM_EvpDecodeBlock", true, 0.8},
                                      {"BM_Base64DecodeExactRoom", "BM_EvpDecodeBlock", true, 0.8},
                                      // a context made per cipher object, as its users make one per save:
                                      {"BM_FileCipherEncryptSmall", "BM_EvpEcbEncryptSmallFetched", true, 0.6},
                                      {"BM_CbcEncryptSmall", "BM_EvpCbcEncryptSmallFetched", true, 0.8},
                                      {"BM_Md5Small", "BM_EvpMd5SmallFetched", true, 0.8},
                                  });
}
