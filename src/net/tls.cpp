#include "net/tls.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>


namespace qdx::net {

namespace {

struct TlsConfig {
  asio::ssl::context* context = nullptr;  // never destroyed: streams may outlive main
  std::string error;
};

bool dir_has_entries(const std::string& dirs) {
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::error_code ec;
    std::filesystem::directory_iterator it(dirs.substr(start, end - start), ec);
    if (!ec && it != std::filesystem::directory_iterator()) return true;
    start = end + 1;
  }
  return false;
}

// The verify paths load the certificate file at once; a hashed directory is
// read only on demand, so for it a non-empty folder has to do.
bool roots_available(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store && sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0) return true;
  const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
  return dir_has_entries(env_dir ? env_dir : X509_get_default_cert_dir());
}

// What the two client contexts share: TLS 1.2 to 1.3 and the peer's
// certificate checked against the system store.
struct ContextOptions {
  // The mail connections' fixed suites and groups, without renegotiation;
  // otherwise the library's defaults.
  bool mail_suites = false;
};

TlsConfig build_config(ContextOptions options) {
  TlsConfig out;
  try {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* c = ctx->native_handle();
    bool ok = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1;
    if (ok && options.mail_suites) {
      ok = SSL_CTX_set_ciphersuites(c, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
                                       "TLS_CHACHA20_POLY1305_SHA256") == 1 &&
           SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") == 1 &&
           SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384") == 1;
      SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    }
    if (!ok) {
      out.error = "TLS 1.2/1.3 settings not supported";
      return out;
    }
    if (SSL_CTX_set_default_verify_paths(c) != 1 || !roots_available(c)) {
      out.error = "no trusted root certificates";
      return out;
    }
    ctx->set_verify_mode(asio::ssl::verify_peer);
    out.context = ctx.release();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

const TlsConfig& tls_client_config() {
  // Built once, on first use; the outcome, good or bad, stays until restart.
  static const TlsConfig config = build_config({.mail_suites = true});
  return config;
}

bool is_ip_literal(std::string_view host) {
  std::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::string_view without_root_dot(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

bool valid_dns_name(std::string_view host) {
  host = without_root_dot(host);
  if (host.empty() || host.size() > 253) return false;
  bool all_digits = true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = host.find('.', start);
    std::string_view label = host.substr(start, end == std::string_view::npos ? end : end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    all_digits = true;
    for (char c : label) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (!letter && !digit && c != '-' && c != '_') return false;
      all_digits = all_digits && digit;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // "1.2.3.999" is a broken address, not a host name.
  return !all_digits;
}

// The context of the handshakes with a check of the caller's own. Built
// once: a context costs about as much as the handshake's own work; each
// connection sets its check on itself.
const TlsConfig& checked_config() {
  static const TlsConfig config = build_config({});
  return config;
}

bool set_server_name(SSL* ssl, const std::string& host) {
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  std::string name(without_root_dot(host));
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

std::string leaf_der(X509_STORE_CTX* ctx) {
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!leaf) return {};
  int n = i2d_X509(leaf, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(leaf, &p);
  return der;
}

}  // namespace

bool valid_server_name(std::string_view host) { return is_ip_literal(host) || valid_dns_name(host); }

// The handshake raced against its limit. `explain_verify` adds the trust
// store's reason to a certificate failure.
asio::awaitable<Result<std::unique_ptr<TlsStream>, TlsFailure>> run_handshake(asio::ip::tcp::socket socket,
                                                                             const std::string& host,
                                                                             asio::ssl::context& context,
                                                                             std::chrono::steady_clock::duration limit,
                                                                             bool explain_verify,
                                                                             CertificateCheck check = {}) {
  using namespace asio::experimental::awaitable_operators;
  if (!valid_server_name(host)) co_return err(TlsFailure{TlsFailure::Kind::bad_server_name, {}});
  auto stream = std::make_unique<TlsStream>(std::move(socket), context.native_handle());
  if (!stream->native_handle())
    co_return err(TlsFailure{TlsFailure::Kind::no_configuration,
                             TransportError{"no TLS connection state", IoCategory::other, true}});
  if (!set_server_name(stream->native_handle(), host)) co_return err(TlsFailure{TlsFailure::Kind::bad_server_name, {}});
  if (check)
    stream->set_verify_step([check = std::move(check)](bool preverified, X509_STORE_CTX* ctx) {
      return check(preverified, leaf_der(ctx));
    });

  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto won = co_await (stream->handshake() || timer.async_wait(asio::use_awaitable));
  if (won.index() != 0) co_return err(TlsFailure{TlsFailure::Kind::timed_out, {}});
  if (std::error_code ec = std::get<0>(won)) {
    // A peer that hangs up in the middle of the handshake made it fail;
    // that is a TLS failure, not a dropped connection.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      co_return err(TlsFailure{TlsFailure::Kind::transport, TransportError{"tls handshake eof", IoCategory::other, true}});
    TransportError t = transport_error_from_code(ec);
    if (explain_verify) {
      // The library's text says only that verification failed; the store's
      // reason tells the user why.
      long verdict = SSL_get_verify_result(stream->native_handle());
      if (verdict != X509_V_OK && t.text.find("certificate") != std::string::npos)
        t.text += std::string(": ") + X509_verify_cert_error_string(verdict);
      t.tls_layer = true;
    }
    co_return err(TlsFailure{TlsFailure::Kind::transport, std::move(t)});
  }
  co_return std::move(stream);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>, TlsFailure>> tls_handshake(asio::ip::tcp::socket socket,
                                                                             std::string host,
                                                                             std::chrono::steady_clock::duration limit) {
  if (!valid_server_name(host)) co_return err(TlsFailure{TlsFailure::Kind::bad_server_name, {}});
  const TlsConfig& config = tls_client_config();
  if (!config.context) co_return err(TlsFailure{TlsFailure::Kind::no_configuration, {}});
  co_return co_await run_handshake(std::move(socket), host, *config.context, limit, false);
}

asio::awaitable<Result<Stream, TlsFailure>> tls_handshake(asio::ip::tcp::socket socket, std::string host,
                                                          std::chrono::steady_clock::duration limit,
                                                          CertificateCheck check) {
  const TlsConfig& config = checked_config();
  if (!config.context)
    co_return err(TlsFailure{TlsFailure::Kind::no_configuration, TransportError{config.error, IoCategory::other, true}});
  auto stream = co_await run_handshake(std::move(socket), host, *config.context, limit, true, std::move(check));
  if (!stream) co_return err(std::move(stream.error()));
  co_return Stream(std::move(*stream));
}

}  // namespace qdx::net
