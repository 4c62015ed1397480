/*
 * Checks csr_gen, cert_load, cert_valid, cert_der_base64url and cert_chain_for_key against GnuTLS
 * itself. Requests are decoded and read back field by field, while certificates are made on the
 * spot and either written to a temporary directory or passed as PEM text. Certificate text comes
 * from make_cert through cert_pem and cert_pem_in, and check runs cert_valid with standard error
 * captured, so many tests compare the exact lines printed as well as the result. Expiry times are
 * relative to the current time, and tests whose output depends on the verbosity set it before they
 * call the code.
 */
#include "crypto/cert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "fixtures/certificates.h"
#include "fixtures/crypto_support.h"
#include "fixtures/files.h"

using namespace crypto_test;

namespace {

constexpr time_t DAY = 86400;
constexpr time_t HOUR = 3600;
// Slack for the seconds that pass between making a certificate and checking
// it; small enough never to cross a whole day the other way.
constexpr time_t SLACK = 60;

// The size is passed explicitly because DER text may contain zero bytes, at which a plain C string
// would end.
std::string text_of(const library_datum &datum)
{
    return std::string(reinterpret_cast<const char *>(datum.data()),
                       datum.size());
}

// A self-signed certificate of key for names (the first is also the common
// name; none gives a certificate without alternative names) that expires at
// the given time.
crt_ptr make_cert(gnutls_privkey_t key, const std::vector<std::string> &names,
                  time_t expires)
{
    // The start is counted back from the expiry, not from now, so an already expired certificate
    // still has a start before its end: one that expired 10 days ago began 100 days ago. One that
    // expires in 600 days begins only 510 days from now.
    return self_signed_cert(key, names, expires - 90 * DAY, expires);
}

// The temporary certificate lives until the end of the full expression, so the raw handle stays
// usable while the export runs.
std::string cert_pem(gnutls_privkey_t key,
                     const std::vector<std::string> &names, time_t expires)
{
    return export_cert(make_cert(key, names, expires).get(),
                       GNUTLS_X509_FMT_PEM);
}

// A negative from_now gives a certificate that has already expired. The key is the shared P-256
// key, the same one check uses by default, so tests of days and names don't trip over the key
// test.
std::string cert_pem_in(time_t from_now,
                        const std::vector<std::string> &names = {"example.com"})
{
    return cert_pem(shared_key(sample::p256), names, time(nullptr) + from_now);
}

// What one cert_valid call gave: its result and everything it printed, where an empty err means
// that it printed nothing.
struct outcome {
    bool valid;
    std::string err;
};

// Checks dir/cert.pem against key, by default the key of cert_pem_in's
// certificates.
outcome check(const std::string &dir, const std::vector<std::string> *names,
              int days, gnutls_privkey_t key = shared_key(sample::p256))
{
    // GoogleTest allows one capture of standard error at a time, so a caller must not have its own
    // running. The result is kept in a variable because the text can be collected only after the
    // call has finished.
    testing::internal::CaptureStderr();
    bool valid = cert_valid(dir, names, days, key);
    return {valid, testing::internal::GetCapturedStderr()};
}

// ---- reading a request back ----

crq_ptr parse_csr(const std::string &b64)
{
    std::vector<unsigned char> der = decode_base64url(b64);
    gnutls_x509_crq_t raw = nullptr;
    if (gnutls_x509_crq_init(&raw) < 0)
        abort();
    // Ownership is taken before the import, so the object is released on the failing path too.
    crq_ptr crq(raw);
    const gnutls_datum_t datum{der.data(), static_cast<unsigned>(der.size())};
    int rc = gnutls_x509_crq_import(crq.get(), &datum, GNUTLS_X509_FMT_DER);
    EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
    // The expectation above doesn't stop a test, so a failed import gives null and the caller's
    // ASSERT_TRUE ends the test before the handle is used.
    return rc == 0 ? std::move(crq) : nullptr;
}

std::string csr_common_name(gnutls_x509_crq_t crq)
{
    char buf[512];
    // Passed in as the capacity of buf and handed back as the length of the name, from which the
    // string is built.
    size_t size = sizeof buf;
    EXPECT_EQ(gnutls_x509_crq_get_dn_by_oid(crq, GNUTLS_OID_X520_COMMON_NAME, 0,
                                            0, buf, &size),
              0);
    return std::string(buf, size);
}

// Collects the alternative names in the order the request stores them, so that a comparison with
// the list given to csr_gen also checks the order.
std::vector<std::string> csr_dns_names(gnutls_x509_crq_t crq)
{
    std::vector<std::string> names;
    for (unsigned seq = 0;; ++seq) {
        char buf[512];
        // Set again in each round, because the call replaces the capacity with the length of the
        // name it found.
        size_t size = sizeof buf;
        unsigned type = 0;
        int rc = gnutls_x509_crq_get_subject_alt_name(crq, seq, buf, &size,
                                                      &type, nullptr);
        // This code marks the end of the list; a request without alternative names gets here at
        // seq 0 and yields an empty list.
        if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        // On success the call returns the kind of the name, not zero, so this one comparison
        // catches both errors and names that aren't DNS names.
        EXPECT_EQ(rc, GNUTLS_SAN_DNSNAME);
        names.emplace_back(buf, size);
    }
    return names;
}

// The TLS features the request carries, or none without the extension.
std::optional<std::vector<unsigned>> csr_tls_features(gnutls_x509_crq_t crq)
{
    char buf[64];
    size_t size = sizeof buf;
    unsigned critical = 0;
    // Asked only to learn whether the extension is present. The bytes in buf are not looked at,
    // since the features are parsed separately below; this keeps a missing extension distinct from
    // one with an empty list.
    int rc = gnutls_x509_crq_get_extension_by_oid(
        crq, GNUTLS_X509EXT_OID_TLSFEATURES, 0, buf, &size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
        return std::nullopt;
    EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
    gnutls_x509_tlsfeatures_t raw = nullptr;
    if (gnutls_x509_tlsfeatures_init(&raw) < 0)
        abort();
    tlsfeatures_ptr features(raw);
    EXPECT_EQ(gnutls_x509_crq_get_tlsfeatures(crq, features.get(), 0, nullptr),
              0);
    std::vector<unsigned> list;
    unsigned feature = 0;
    // The number of features isn't asked for: the loop runs until the library refuses an index.
    for (unsigned i = 0;
         gnutls_x509_tlsfeatures_get(features.get(), i, &feature) == 0; ++i)
        list.push_back(feature);
    return list;
}

// The DER public key that import puts into a fresh public key.
template <typename Import>
std::string public_key_der(Import import)
{
    gnutls_pubkey_t raw = nullptr;
    if (gnutls_pubkey_init(&raw) < 0)
        abort();
    pubkey_ptr pub(raw);
    library_datum der;
    EXPECT_EQ(import(pub.get()), 0);
    // Both sides of a comparison are exported in the same DER form, so equal keys give equal
    // strings whether they came from a private key or from a request.
    EXPECT_EQ(gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, der.get()), 0);
    return text_of(der);
}

// Derives the public half of a private key, which is the expected side when the key inside a
// request is compared.
std::string public_key_of(gnutls_privkey_t key)
{
    return public_key_der(
        [key](gnutls_pubkey_t pub) { return gnutls_pubkey_import_privkey(pub, key, 0, 0); });
}

std::string public_key_of(gnutls_x509_crq_t crq)
{
    // The handle is captured as a plain pointer and stays owned by the caller; the lambda is run
    // before public_key_der returns.
    return public_key_der(
        [crq](gnutls_pubkey_t pub) { return gnutls_pubkey_import_x509_crq(pub, crq, 0); });
}

} // namespace

// ---- csr_gen ----

TEST(CsrGen, RequestCarriesNamesKeyUsageDigestAndKey)
{
    struct row {
        sample kind;
        unsigned key_usage;
        gnutls_digest_algorithm_t digest;
    };
    // Key usage is a bit mask: 160 is 128 for digital signatures plus 32 for key encipherment,
    // which only the RSA row has, while the EC rows have 128 alone. The digest is SHA-384 for
    // P-384 alone.
    const std::vector<row> rows = {
        {sample::rsa2048, 160, GNUTLS_DIG_SHA256},
        {sample::p256, 128, GNUTLS_DIG_SHA256},
        {sample::p384, 128, GNUTLS_DIG_SHA384},
    };
    // The second list is deliberately out of alphabetical order, so sorting the names or taking
    // another one as the common name would show up. Its wildcard has to come back as an ordinary
    // DNS name.
    const std::vector<std::vector<std::string>> name_lists = {
        {"example.com"},
        {"b.example.org", "a.example.org", "*.example.org"},
    };
    for (const row &r : rows) {
        gnutls_privkey_t key = shared_key(r.kind);
        for (const auto &names : name_lists) {
            SCOPED_TRACE(testing::Message()
                         << "key usage " << r.key_usage << ", " << names.size()
                         << " names");
            testing::internal::CaptureStderr();
            std::optional<std::string> csr = csr_gen(names, false, key);
            // A successful request must print nothing at all.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_TRUE(csr);
            EXPECT_EQ(csr->find('='), std::string::npos);
            crq_ptr crq = parse_csr(*csr);
            ASSERT_TRUE(crq);

            EXPECT_EQ(csr_common_name(crq.get()), names.front());
            EXPECT_EQ(csr_dns_names(crq.get()), names);
            unsigned usage = 0;
            EXPECT_EQ(gnutls_x509_crq_get_key_usage(crq.get(), &usage, nullptr),
                      0);
            EXPECT_EQ(usage, r.key_usage);
            // The library returns the algorithm as an int, hence the cast before its hash is
            // looked up.
            int sign = gnutls_x509_crq_get_signature_algorithm(crq.get());
            EXPECT_EQ(gnutls_sign_get_hash_algorithm(
                          static_cast<gnutls_sign_algorithm_t>(sign)),
                      r.digest);
            // Checks the request's signature against the public key inside it; the next line ties
            // that key to the one passed in. Only together do they show that the right key signed.
            EXPECT_EQ(gnutls_x509_crq_verify(crq.get(), 0), 0);
            EXPECT_EQ(public_key_of(crq.get()), public_key_of(key));
            // Without must_staple the extension has to be missing altogether, not present with an
            // empty list.
            EXPECT_FALSE(csr_tls_features(crq.get()));
        }
    }
}

TEST(CsrGen, MustStapleAddsExactlyStatusRequest)
{
    for (sample kind : {sample::rsa2048, sample::p384}) {
        std::optional<std::string> csr =
            csr_gen({"example.com", "www.example.com"}, true, shared_key(kind));
        ASSERT_TRUE(csr);
        crq_ptr crq = parse_csr(*csr);
        ASSERT_TRUE(crq);
        std::optional<std::vector<unsigned>> features =
            csr_tls_features(crq.get());
        ASSERT_TRUE(features);
        // Comparing the whole list also rejects a second feature or a repeated one.
        EXPECT_EQ(*features, std::vector<unsigned>{5});
        EXPECT_EQ(csr_dns_names(crq.get()),
                  (std::vector<std::string>{"example.com", "www.example.com"}));
        EXPECT_EQ(gnutls_x509_crq_verify(crq.get(), 0), 0);
    }
}

TEST(CsrGen, KeysOfOtherKindsAreRefused)
{
    struct row {
        sample kind;
        std::vector<std::string> expected;
    };
    // The Ed25519 key is turned down by its kind with a single line. The P-521 key is an EC key,
    // so it gets as far as the curve test, and the inner line comes before the one from csr_gen.
    const std::vector<row> rows = {
        {sample::ed25519, {"csr_gen: only RSA/EC keys are supported"}},
        {sample::p521,
         {"ec_params: only \"prime256v1\" and \"secp384r1\" Elliptic Curves "
          "supported",
          "csr_gen: ec_params failed"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.expected.back());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(csr_gen({"example.com"}, true, shared_key(r.kind)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), lines(r.expected));
    }
}

// ---- cert_valid ----

TEST(CertValid, ExpiryBoundaries)
{
    // days is the threshold handed to cert_valid, while days_left is the number expected in the
    // printed line.
    struct row {
        std::string label;
        time_t from_now;
        int days;
        bool valid;
        int days_left;
    };
    // The first two rows lie on either side of the threshold. 30 * 86400 + 60 seconds is still 30
    // whole days after a few seconds have passed, and an hour short of 30 days truncates to 29,
    // which is below 30. In the rows 3 days past, elapsed seconds only add to the slack, so the
    // quotient stays at -3.
    const std::vector<row> rows = {
        {"exactly 30 days", 30 * DAY + SLACK, 30, true, 30},
        {"29 days 23 hours", 30 * DAY - HOUR, 30, false, 29},
        {"half a day past", -DAY / 2, 1, false, 0},
        // Truncation toward zero: with no threshold, half a day past expiry
        // still counts as 0 days left.
        {"half a day past, days 0", -DAY / 2, 0, true, 0},
        {"3 days past", -3 * DAY - SLACK, 30, false, -3},
        // A signed comparison: -3 days left is below a threshold of 0.
        {"3 days past, days 0", -3 * DAY - SLACK, 0, false, -3},
    };
    verbosity_at loud(1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        temp_dir dir;
        write_file(dir / "cert.pem", cert_pem_in(r.from_now));
        outcome got = check(dir.path(), nullptr, r.days);
        EXPECT_EQ(got.valid, r.valid);
        std::vector<std::string> expected = {
            dir.path() + "/cert.pem expires in " + std::to_string(r.days_left) +
            " days"};
        // The names are null and the key is the certificate's own, so the days are the only
        // possible reason for a refusal and add exactly one line.
        if (!r.valid)
            expected.push_back(dir.path() + "/cert.pem is due for renewal");
        EXPECT_EQ(got.err, lines(expected));
    }
}

TEST(CertValid, MissingFileGivesOnlyTheLevelOneLine)
{
    temp_dir dir;
    {
        // The inner block covers the silent case: at level 0 a missing file prints nothing, unlike
        // a file that exists but can't be used.
        verbosity_at quiet(0);
        EXPECT_EQ(check(dir.path(), nullptr, 30).err, "");
    }
    verbosity_at loud(1);
    outcome got = check(dir.path(), nullptr, 30);
    EXPECT_FALSE(got.valid);
    EXPECT_EQ(got.err, line(dir.path() + "/cert.pem does not exist"));
}

TEST(CertValid, UnreadableOrDamagedFileIsWarnedAbout)
{
    // At level 0 the lines expected below still have to appear, which sets a damaged file apart
    // from a missing one.
    verbosity_at quiet(0);
    const std::string valid = cert_pem_in(60 * DAY);
    const std::string prefix = "cert_load: gnutls_x509_crt_import: ";
    struct row {
        std::string label;
        std::string text;
    };
    // Each text can be read from disk but holds no usable certificate, so the failure belongs to
    // the import. The truncated row keeps the first half of a good certificate, with its header
    // but no end line, and the last row is well-formed PEM of another type.
    const std::vector<row> rows = {
        {"empty", ""},
        {"not PEM", "hello\n"},
        {"damaged base64",
         "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
        {"truncated", valid.substr(0, valid.size() / 2)},
        {"a private key", pem_of(shared_key(sample::p256))},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        temp_dir dir;
        write_file(dir / "cert.pem", r.text);
        outcome got = check(dir.path(), nullptr, 30);
        EXPECT_FALSE(got.valid);
        // rfind with position 0 tests whether the text starts with the prefix. The rest of the
        // line is the library's error text, which may differ from row to row, so it is left open.
        EXPECT_EQ(got.err.rfind(message_prefix() + prefix, 0), 0u) << got.err;
        // Exactly one newline means that the check ended at the failed load and went on to no
        // later test.
        EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1);
    }

    temp_dir dir;
    // A directory under the file's name exists but can't be read as a file, which reaches the read
    // error and not the import error. Unlike taking away permissions, this also works when the
    // tests run as root.
    ASSERT_EQ(mkdir((dir / "cert.pem").c_str(), 0755), 0);
    outcome got = check(dir.path(), nullptr, 30);
    EXPECT_FALSE(got.valid);
    EXPECT_EQ(got.err, line("cert_load: failed to read " + dir.path() +
                            "/cert.pem: " + strerror(EISDIR)));
}

TEST(CertValid, NamesAreMatchedLiterally)
{
    struct row {
        std::vector<std::string> carried;
        std::vector<std::string> asked;
        std::optional<std::string> missing; // the one name reported
    };
    // Names are compared as whole strings, so a wildcard covers only itself: "*.example.com" does
    // not stand for "a.example.com", even though a TLS client would accept it. Order and extra
    // names in the certificate don't matter. In the second row two names are missing but only
    // "a.example.com" is reported, because the check stops at the first one.
    const std::vector<row> rows = {
        {{"example.com", "www.example.com", "extra.example.com"},
         {"www.example.com", "example.com"},
         std::nullopt},
        {{"example.com", "www.example.com"},
         {"example.com", "a.example.com", "b.example.com"},
         "a.example.com"},
        {{"*.example.com"}, {"a.example.com"}, "a.example.com"},
        {{"*.example.com"}, {"example.com"}, "example.com"},
        {{"*.example.com", "example.com"},
         {"example.com", "*.example.com"},
         std::nullopt},
        {{"example.com", "a.example.com"}, {"*.example.com"}, "*.example.com"},
        {{"*.example.com"}, {"*.a.example.com"}, "*.a.example.com"},
    };
    verbosity_at loud(1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.asked.front() + " in " + r.carried.front());
        temp_dir dir;
        write_file(dir / "cert.pem", cert_pem_in(60 * DAY + SLACK, r.carried));
        outcome got = check(dir.path(), &r.asked, 30);
        EXPECT_EQ(got.valid, !r.missing);
        std::vector<std::string> expected = {dir.path() +
                                             "/cert.pem expires in 60 days"};
        if (r.missing)
            expected.push_back(dir.path() + "/cert.pem does not include " +
                               *r.missing);
        EXPECT_EQ(got.err, lines(expected));
    }
}

TEST(CertValid, ChainIsJudgedByItsFirstCertificate)
{
    verbosity_at loud(1);
    // The two certificates differ in both name and expiry, so the result and the printed lines
    // show which of them was judged.
    const std::string fresh = cert_pem_in(60 * DAY + SLACK, {"leaf.example"});
    const std::string expired =
        cert_pem_in(-10 * DAY - SLACK, {"issuer.example"});

    temp_dir dir;
    write_file(dir / "cert.pem", fresh + expired);
    const std::vector<std::string> leaf = {"leaf.example"};
    const std::vector<std::string> issuer = {"issuer.example"};
    outcome got = check(dir.path(), &leaf, 30);
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.err, line(dir.path() + "/cert.pem expires in 60 days"));
    // issuer.example is carried by the second certificate only, and a name found there does not
    // count.
    got = check(dir.path(), &issuer, 30);
    EXPECT_FALSE(got.valid);
    EXPECT_EQ(
        got.err,
        lines({dir.path() + "/cert.pem expires in 60 days",
               dir.path() + "/cert.pem does not include issuer.example"}));

    // With the order reversed, the expired certificate leads and the fresh one behind it can't
    // rescue the file. leaf.example is missing from the first certificate as well, yet no line
    // says so: the days are tested first and end the check.
    write_file(dir / "cert.pem", expired + fresh);
    got = check(dir.path(), &leaf, 30);
    EXPECT_FALSE(got.valid);
    EXPECT_EQ(got.err, lines({dir.path() + "/cert.pem expires in -10 days",
                              dir.path() + "/cert.pem is due for renewal"}));
}

// A certificate with days left and every name stays in use only with the key
// it certifies: a key of the same kind or of another kind beside it means a
// new certificate.
TEST(CertValid, TheCertificateMustBeForTheCertificateKey)
{
    // A key made just for this test, so that the shared P-256 key can serve as a different key of
    // the same kind. It must outlive the rows, which borrow its handle.
    privkey_ptr own = new_key(sample::p256);
    const std::vector<std::string> names = {"example.com"};
    temp_dir dir;
    write_file(dir / "cert.pem",
               cert_pem(own.get(), names, time(nullptr) + 60 * DAY + SLACK));
    verbosity_at loud(1);
    const std::string expires = dir.path() + "/cert.pem expires in 60 days";
    const std::string mismatch =
        dir.path() + "/cert.pem does not match the certificate key";
    struct row {
        std::string label;
        gnutls_privkey_t key;
        bool valid;
    };
    const std::vector<row> rows = {
        {"its own key", own.get(), true},
        {"another P-256 key", shared_key(sample::p256), false},
        {"an RSA key", shared_key(sample::rsa2048), false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        outcome got = check(dir.path(), &names, 30, r.key);
        EXPECT_EQ(got.valid, r.valid);
        // In the mismatch rows the expiry line still comes first and no name is reported, so the
        // key is the only reason for the refusal.
        EXPECT_EQ(got.err, r.valid ? line(expires) : lines({expires, mismatch}));
    }

    // The chain's first certificate decides, as for the days and the names.
    write_file(dir / "cert.pem",
               cert_pem(shared_key(sample::p256), names,
                        time(nullptr) + 60 * DAY + SLACK) +
                   file_text(dir / "cert.pem"));
    // The file now starts with the shared key's certificate, followed by the one for own. The
    // result therefore flips: own is refused although its certificate is still in the file, and
    // the shared key, refused above, is accepted.
    EXPECT_FALSE(check(dir.path(), &names, 30, own.get()).valid);
    EXPECT_TRUE(check(dir.path(), &names, 30).valid);
}

TEST(CertLoad, PathComesFromTheFormat)
{
    temp_dir dir;
    // The file name itself contains "%s". It must reach the file system unchanged, so the text
    // that the format produces may not be used as a format again.
    write_file(dir / "a%sb.pem", cert_pem_in(DAY));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cert_load("%s/%s", dir.path().c_str(), "a%sb.pem"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- cert_der_base64url ----

TEST(CertDerBase64url, EncodesTheFirstCertificateOfAChain)
{
    // The two certificates have different keys and names, so encoding the wrong one can't go
    // unnoticed.
    crt_ptr first = make_cert(shared_key(sample::p256), {"leaf.example"},
                              time(nullptr) + 60 * DAY);
    crt_ptr second = make_cert(shared_key(sample::rsa2048), {"issuer.example"},
                               time(nullptr) + 600 * DAY);
    temp_dir dir;
    // '%' sequences in the name must not be taken as a format.
    const std::string path = dir / "chain%s%n%%.pem";
    write_file(path, export_cert(first.get(), GNUTLS_X509_FMT_PEM) +
                         export_cert(second.get(), GNUTLS_X509_FMT_PEM));

    testing::internal::CaptureStderr();
    std::optional<std::string> b64 = cert_der_base64url(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(b64);
    EXPECT_EQ(b64->find('='), std::string::npos);
    // PEM is only a wrapping of the DER bytes, so the decoded text must equal the DER export of
    // the first certificate byte for byte, with nothing of the second behind it.
    EXPECT_EQ(decode_base64url_text(*b64),
              export_cert(first.get(), GNUTLS_X509_FMT_DER));
}

TEST(CertDerBase64url, MissingFile)
{
    temp_dir dir;
    // The "%s" must show up unchanged in the message expected below, as proof that the path is
    // printed as data.
    const std::string path = dir / "missing%s.pem";
    {
        // At level 0 only the caller's own line remains. At level 1, tested next, the line about
        // the missing file precedes it.
        verbosity_at quiet(0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cert_der_base64url(path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line("cert_der_base64url: cert_load failed"));
    }
    verbosity_at loud(1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cert_der_base64url(path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              lines({path + " does not exist",
                     "cert_der_base64url: cert_load failed"}));
}

// ---- cert_chain_for_key ----

TEST(CertChainForKey, FirstCertificateMustCarryTheKey)
{
    gnutls_privkey_t ec = shared_key(sample::p256);
    gnutls_privkey_t rsa = shared_key(sample::rsa2048);
    const time_t later = time(nullptr) + 90 * DAY;
    const std::string ec_cert = cert_pem(ec, {"example.com"}, later);
    const std::string rsa_cert = cert_pem(rsa, {"example.com"}, later);
    const std::string p384_cert =
        cert_pem(shared_key(sample::p384), {"example.com"}, later);
    // The header line takes 28 characters with its newline, so offset 40 falls inside the first
    // line of base64. Two characters there become "!!", which base64 doesn't have, and the total
    // length stays the same.
    const std::string damaged =
        ec_cert.substr(0, 40) + "!!" + ec_cert.substr(42);

    struct row {
        std::string label;
        std::string body;
        gnutls_privkey_t key;
        bool expected;
    };
    // The damaged row is followed by an intact, matching certificate, which must not be used in
    // place of the broken first one. The NUL bytes in the PEM replace characters 100 to 107, in
    // the second base64 line, without changing the length. The end line takes 26 characters with
    // its newline, so cutting 30 removes it and the last 4 before it.
    const std::vector<row> rows = {
        {"EC certificate, its key", ec_cert, ec, true},
        {"RSA certificate, its key", rsa_cert, rsa, true},
        {"chain whose first certificate matches", ec_cert + rsa_cert, ec, true},
        {"another EC key", p384_cert, ec, false},
        {"an RSA certificate for an EC key", rsa_cert, ec, false},
        {"chain whose second certificate matches", rsa_cert + ec_cert, ec,
         false},
        {"damaged first certificate", damaged + ec_cert, ec, false},
        {"empty", "", ec, false},
        {"garbage", "<html>502 Bad Gateway</html>\n", ec, false},
        {"NUL bytes", std::string(64, '\0'), ec, false},
        {"NUL bytes in the PEM",
         ec_cert.substr(0, 100) + std::string(8, '\0') + ec_cert.substr(108),
         ec, false},
        {"truncated", ec_cert.substr(0, ec_cert.size() - 30), ec, false},
        {"only the header", "-----BEGIN CERTIFICATE-----\n", ec, false},
        {"a private key", pem_of(ec), ec, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cert_chain_for_key(r.body, r.key), r.expected);
        // Holds for the refused rows too: the result alone carries the reason to reject, whatever
        // the text contains.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(CertChainForKey, ReadsOnlyTheBytesOfTheView)
{
    gnutls_privkey_t ec = shared_key(sample::p256);
    const std::string whole =
        cert_pem(ec, {"example.com"}, time(nullptr) + DAY);
    // The view stops before the end line, though the bytes after it are a
    // complete certificate.
    std::string_view cut(whole.data(), whole.find("-----END"));
    // The view's length is the offset of the end line. A reader that ran on to the string's
    // terminating NUL would find a whole certificate and answer true.
    EXPECT_FALSE(cert_chain_for_key(cut, ec));
    EXPECT_TRUE(cert_chain_for_key(std::string_view(whole), ec));
}
