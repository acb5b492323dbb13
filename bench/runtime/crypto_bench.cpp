// AES-CMAC of 64 bytes and one P-256 DH key computation, ours beside
// OpenSSL's libcrypto on the same input. After the runs the ratios are
// printed against the goals: CMAC within 2x, P-256 within 10x of OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <map>
#include <string>

#include "crypto_test_util.h"
#include "p256_vectors.h"
#include "crypto/smp_aes_comm.h"
#include "crypto/smp_ecc.h"
#include "crypto/smp_ecc_reserv.h"

using namespace crypto_test;

namespace {

// RFC 4493 example 4: key and 64-byte message.
const Bytes kKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kMsg =
    hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// Key and message go in as raw bytes on each call, so whatever the function does to prepare the
// key is part of the measured time.
void BM_Cmac64_Ours(benchmark::State &state) {
    uint8_t tag[16];
    for (auto _ : state) {
        smp_cmac_core(kKey.data(), kMsg.data(), uint32_t(kMsg.size()), tag, 0);
        benchmark::DoNotOptimize(tag);
    }
}

void BM_Cmac64_OpenSSL(benchmark::State &state) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    // A length of 0 makes OpenSSL take strlen of the name. The parameter keeps a pointer to the
    // cipher array, which therefore has to outlive every EVP_MAC_init in the loop.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    uint8_t tag[16];
    size_t len = 0;
    for (auto _ : state) {
        // A fresh key for every MAC, as on our side.
        EVP_MAC_init(ctx, kKey.data(), kKey.size(), params);
        EVP_MAC_update(ctx, kMsg.data(), kMsg.size());
        EVP_MAC_final(ctx, tag, &len, sizeof(tag));
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

// The Bluetooth sample data: A's private key against B's public key.
const auto &kVec = kEcdhVectors[0];

void BM_P256Dh_WordEngine(benchmark::State &state) {
    // The hex conversions stay ahead of the loop so that only the key computation is timed.
    const Bytes d = hex_le(kVec.d), peer = pub_le(kVec.peer_x, kVec.peer_y);
    uint8_t dh[32];
    for (auto _ : state) {
        smp_ecdh_dh_key(d.data(), peer.data(), dh);
        benchmark::DoNotOptimize(dh);
    }
}

void BM_P256Dh_BigNumberEngine(benchmark::State &state) {
    const Bytes d = hex_le(kVec.d), peer = pub_le(kVec.peer_x, kVec.peer_y);
    uint8_t dh[32];
    for (auto _ : state) {
        smp_ecdh_dh_key_reserv(d.data(), peer.data(), dh);
        benchmark::DoNotOptimize(dh);
    }
}

// Builds a P-256 key from hex strings: a key pair when d is given, a public key alone when d is
// null. The caller owns the result and frees it with EVP_PKEY_free; it stays null if OpenSSL
// rejects the data.
EVP_PKEY *make_key(const char *d, const char *x, const char *y) {
    // 0x04 marks an uncompressed point; with 32-byte x and y the encoding is 1 + 32 + 32 = 65
    // bytes.
    Bytes point = {0x04};
    const Bytes xb = hex(x), yb = hex(y);
    point.insert(point.end(), xb.begin(), xb.end());
    point.insert(point.end(), yb.begin(), yb.end());
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    char group[] = "prime256v1";
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    BIGNUM *priv = nullptr;
    if (d) {
        BN_hex2bn(&priv, d);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    }
    // The builder holds references to point and priv until this call copies them out, so neither
    // may be freed earlier.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(priv);
    return key;
}

void BM_P256Dh_OpenSSL(benchmark::State &state) {
    EVP_PKEY *own = make_key(kVec.d, kVec.qx, kVec.qy);
    EVP_PKEY *peer = make_key(nullptr, kVec.peer_x, kVec.peer_y);
    uint8_t dh[32];
    bool ok = own && peer;
    for (auto _ : state) {
        // Context creation and setting the peer are timed along with the derivation, because a new
        // context is made in each iteration.
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
        // EVP_PKEY_derive reads len as the buffer size and overwrites it with the length written,
        // hence the reset in each iteration.
        size_t len = sizeof(dh);
        ok = ok && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
             EVP_PKEY_derive(ctx, dh, &len) == 1;
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(dh);
    }
    // The check runs once, on the last result. When ok is false the comparison is skipped, so dh
    // is not read unfilled. An error set here also keeps this benchmark out of the ratios, since
    // ReportRuns passes over failed runs.
    if (!ok || to_hex(dh, 32) != kVec.z) state.SkipWithError("OpenSSL gave no or a different DH key");
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
}

// main looks the results up by these exact function names. Options that extend the reported name,
// such as Arg, Threads or UseRealTime, would make the lookup miss and drop the ratio line.
BENCHMARK(BM_Cmac64_Ours);
BENCHMARK(BM_Cmac64_OpenSSL);
BENCHMARK(BM_P256Dh_WordEngine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P256Dh_BigNumberEngine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P256Dh_OpenSSL)->Unit(benchmark::kMicrosecond);

// Keeps the console output and notes each benchmark's CPU time per iteration in
// nanoseconds.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            // The accumulated time is in seconds over all iterations: 0.5 s over 1,000,000
            // iterations gives 500 ns. The display unit chosen at registration has no effect here,
            // and a later run of the same name replaces the earlier figure.
            ns_[r.benchmark_name()] = r.cpu_accumulated_time * 1e9 / double(r.iterations);
        }
    }
    // Prints nothing when either figure is missing, for example after a filter or an error. With
    // 300 ns against 200 ns the ratio is 1.50, which meets a goal of 2; a ratio equal to the goal
    // also counts as met.
    void print_ratio(const char *what, const std::string &ours, const std::string &theirs, double goal) const {
        auto a = ns_.find(ours), b = ns_.find(theirs);
        if (a == ns_.end() || b == ns_.end() || b->second <= 0) return;
        const double ratio = a->second / b->second;
        std::printf("%-28s %8.2fx OpenSSL (goal within %.0fx): %s\n", what, ratio, goal,
                    ratio <= goal ? "met" : "NOT met");
    }

 private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // The ratios need the figures gathered during the run, so they come after it. A missed goal is
    // only printed and leaves the exit status at 0.
    reporter.print_ratio("AES-CMAC, 64 bytes", "BM_Cmac64_Ours", "BM_Cmac64_OpenSSL", 2);
    reporter.print_ratio("P-256 DH, word engine", "BM_P256Dh_WordEngine", "BM_P256Dh_OpenSSL", 10);
    reporter.print_ratio("P-256 DH, big-number engine", "BM_P256Dh_BigNumberEngine", "BM_P256Dh_OpenSSL", 10);
    benchmark::Shutdown();
    return 0;
}
