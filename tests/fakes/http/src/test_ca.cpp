// A certificate authority made at run time with OpenSSL: P-256 keys, a self-signed CA and
// one server certificate for the loopback names, valid from an hour ago for a day.
#include "fake_http/fake_http.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace fake_http {
namespace {

// Builds a CA and a server certificate in memory, so a test can run HTTPS and give the client a
// root to trust. The TestCa constructor does the work in order: keys, the CA, the leaf signed by
// the CA's key, then export to strings. The helpers wrap OpenSSL calls and report failures through
// check() as exceptions. Afterwards the strings are what remains, and Server::https takes the leaf
// pair from them.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// Takes over the BIO and frees it. The text is copied first because the data pointer refers to the
// BIO's own memory.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_X509(bio, cert) == 1, "writing a certificate");
    return bio_text(bio);
}

std::string cert_der(X509* cert) {
    // A null pointer tells i2d_X509 to allocate the output itself, which is why OPENSSL_free
    // follows.
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    check(len > 0, "encoding a certificate");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher writes the key unencrypted, so it loads without a passphrase.
    check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing a key");
    return bio_text(bio);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Gives the extension code both certificates: "hash" reads the subject's public key, and
    // "keyid" reads the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "making an extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer; the caller sets the issuer, adds extensions,
// signs and frees it.
X509* make_cert(EVP_PKEY* key, const std::string& cn, long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    return cert;
}

} // namespace

TestCa::TestCa(std::string common_name, std::vector<std::string> extra_names) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    check(ca_key && leaf_key, "generating keys");

    X509* ca = make_cert(ca_key, common_name, 1);
    // Issuer and subject being the same name is what makes this a root.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be in place before the leaf is made, whose authority key identifier is taken from it.
    add_ext(ca, ca, NID_subject_key_identifier, "hash");
    // Signed last, since the signature covers the extensions; adding one later would invalidate
    // it.
    check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "signing the CA");

    X509* leaf = make_cert(leaf_key, "localhost", 2);
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    add_ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf, ca, NID_key_usage, "critical,digitalSignature");
    add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
    // Clients that connect by address match the IP entries, not the DNS ones. "IP:::1" is the
    // prefix "IP:" followed by the address ::1. An extra name "a.test" appends ",DNS:a.test".
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const auto& name : extra_names) names += ",DNS:" + name;
    add_ext(leaf, ca, NID_subject_alt_name, names.c_str());
    add_ext(leaf, ca, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(leaf, ca_key, EVP_sha256()) > 0, "signing the leaf");

    m_ca_pem = cert_pem(ca);
    m_ca_der = cert_der(ca);
    m_leaf_pem = cert_pem(leaf);
    m_leaf_key_pem = key_pem(leaf_key);

    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
}

TestCa::~TestCa() = default;

} // namespace fake_http
