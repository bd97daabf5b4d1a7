/*
 * Makes a throwaway CA and server certificate once per process, writes them as PEM files and
 * serves HTTP or HTTPS on a loopback port chosen by the system. The order of use is construct,
 * register routes, start, and then ask for client options, because these carry the port that start
 * finds out. The options also name the CA file, so a client can verify the server under its real
 * host names. StallGate lets a route handler wait until the test releases it.
 */
#include "support/https_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace tovik::test {
namespace {

EVP_PKEY* make_key() { return EVP_EC_gen("P-256"); }

// Takes `value` in OpenSSL's configuration syntax. The context carries subject and issuer because
// "hash" and "keyid" are worked out from those certificates. X509_add_ext stores a copy, so the
// extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: it names itself as issuer and is signed with
// its own key. The caller owns the result and frees it.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity begins an hour in the past, so a slightly earlier clock reading still accepts it, and
  // ends in a year.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" below is copied from this identifier, so the CA needs it
    // and must be made first.
    add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    // TLS clients match the host against these names. The wildcard covers one label, so
    // sync.tovik.test fits but a.b.tovik.test does not.
    add_ext(cert, issuer_cert, NID_subject_alt_name,
            "DNS:thunderstore.io,DNS:gcdn.thunderstore.io,DNS:*.tovik.test,DNS:localhost,IP:127.0.0.1");
    add_ext(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert, issuer_cert, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

template <class F>
void write_pem(const std::filesystem::path& p, F&& writer) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + p.string());
  writer(f);
  std::fclose(f);
}

}  // namespace

const TestPki& TestPki::get() {
  static TestPki pki;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-pki-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `tmpl` holds the real folder name afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::filesystem::path dir = tmpl;
    EVP_PKEY* ca_key = make_key();
    X509* ca = make_cert(ca_key, "Tovik Test CA", nullptr, nullptr, true, 1);
    EVP_PKEY* key = make_key();
    X509* cert = make_cert(key, "tovik test server", ca, ca_key, false, 2);
    pki.ca_cert = dir / "ca.pem";
    pki.server_cert = dir / "server.pem";
    pki.server_key = dir / "server-key.pem";
    write_pem(pki.ca_cert, [&](FILE* f) { PEM_write_X509(f, ca); });
    write_pem(pki.server_cert, [&](FILE* f) { PEM_write_X509(f, cert); });
    write_pem(pki.server_key, [&](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(ca);
    X509_free(cert);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(key);
    // Registered after `pki` was constructed, so it runs before `pki` is destroyed and the path is
    // still valid. By then call_once has finished, and get() just returns the object.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TestPki::get().ca_cert.parent_path(), ec);
    });
  });
  return pki;
}

HttpsServer::HttpsServer(Scheme scheme) : scheme_(scheme) {
  if (scheme == Scheme::Http) {
    server_ = std::make_unique<httplib::Server>();
    return;
  }
  const auto& pki = TestPki::get();
  server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server has no valid certificate");
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::start() {
  // Without it a small answer written in two pieces waits for the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  // Binding happens before the thread starts, so the port is known once start returns;
  // listen_after_bind then blocks that thread until stop.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::stop() {
  // Joinable only between start and the first stop, so a repeated stop, or the destructor after
  // one, does nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void StallGate::hold(std::chrono::seconds limit) {
  std::unique_lock lk(m_);
  // The flag is checked before waiting, so a release that came first lets hold return at once. It
  // is never reset: one release opens the gate for good.
  cv_.wait_for(lk, limit, [&] { return released_; });
}

void StallGate::release() {
  {
    std::lock_guard lk(m_);
    released_ = true;
  }
  cv_.notify_all();
}

HttpOptions HttpsServer::client_options(std::initializer_list<std::string> hosts) const {
  HttpOptions o;
  o.ca_file = TestPki::get().ca_cert.string();
  const char* port = scheme_ == Scheme::Https ? ":443" : ":80";
  for (auto& h : hosts) o.connect_to.push_back(h + port + ":127.0.0.1:" + std::to_string(port_));
  return o;
}

}  // namespace tovik::test
