#pragma once
// The few mbedTLS calls whose form differs between the 2.28 series (Debian) and
// the 3.x series. Everything else in this folder uses calls common to both.
// Any thread; each function only touches the objects it is given.
#include <mbedtls/version.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha1.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>

#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>

#if MBEDTLS_VERSION_NUMBER < 0x03000000
#include <mbedtls/bignum.h>
#include <mbedtls/ssl_internal.h>
#endif

namespace bridge::tlscompat {

using RngFn = int (*)(void*, unsigned char*, size_t);

inline int parseKeyFile(mbedtls_pk_context* key, const char* path, RngFn rng, void* rngCtx) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_pk_parse_keyfile(key, path, nullptr, rng, rngCtx);
#else
  (void)rng;
  (void)rngCtx;
  return mbedtls_pk_parse_keyfile(key, path, nullptr);
#endif
}

inline int checkPair(const mbedtls_pk_context* pub, const mbedtls_pk_context* prv, RngFn rng, void* rngCtx) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_pk_check_pair(pub, prv, rng, rngCtx);
#else
  (void)rng;
  (void)rngCtx;
  return mbedtls_pk_check_pair(pub, prv);
#endif
}

inline int sha1(const unsigned char* data, size_t size, unsigned char out[20]) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_sha1(data, size, out);
#else
  return mbedtls_sha1_ret(data, size, out);
#endif
}

// `serial` is big-endian and positive (top bit clear).
inline int setSerial(mbedtls_x509write_cert* crt, unsigned char* serial, size_t size) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_x509write_crt_set_serial_raw(crt, serial, size);
#else
  mbedtls_mpi n;
  mbedtls_mpi_init(&n);
  int rc = mbedtls_mpi_read_binary(&n, serial, size);
  if (rc == 0) rc = mbedtls_x509write_crt_set_serial(crt, &n);
  mbedtls_mpi_free(&n);
  return rc;
#endif
}

// Extended key usage: serverAuth only.
inline int setServerAuthUsage(mbedtls_x509write_cert* crt) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_asn1_sequence usage{};
  usage.buf.tag = MBEDTLS_ASN1_OID;
  usage.buf.p = reinterpret_cast<unsigned char*>(const_cast<char*>(MBEDTLS_OID_SERVER_AUTH));
  usage.buf.len = MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH);
  return mbedtls_x509write_crt_set_ext_key_usage(crt, &usage);
#else
  // SEQUENCE { OID id-kp-serverAuth }
  static const unsigned char value[] = {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
  return mbedtls_x509write_crt_set_extension(crt, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                                             MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 0, value,
                                             sizeof value);
#endif
}

// The certificate that `crt` describes, signed by its issuer key, as PEM text
// (NUL-terminated) in `buf`. 0 on success.
#if MBEDTLS_VERSION_NUMBER < 0x03000000
// 2.28's writer gives the ECDSA signature algorithm identifier a NULL parameter
// where the parameters must be absent; strict parsers (Chromium's among them)
// refuse such a certificate. certificate_writer.cpp assembles it instead.
int writeCertificatePem228(mbedtls_x509write_cert* crt, unsigned char* buf, size_t size, RngFn rng, void* rngCtx);
#endif

inline int writeCertificatePem(mbedtls_x509write_cert* crt, unsigned char* buf, size_t size, RngFn rng,
                               void* rngCtx) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_x509write_crt_pem(crt, buf, size, rng, rngCtx);
#else
  return writeCertificatePem228(crt, buf, size, rng, rngCtx);
#endif
}

// Subject alternative names: IP address 127.0.0.1, then DNS name localhost.
inline int setLoopbackNames(mbedtls_x509write_cert* crt) {
  static unsigned char ip[] = {127, 0, 0, 1};
  static char dns[] = "localhost";
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_x509_san_list dnsName{};
  dnsName.node.type = MBEDTLS_X509_SAN_DNS_NAME;
  dnsName.node.san.unstructured_name.p = reinterpret_cast<unsigned char*>(dns);
  dnsName.node.san.unstructured_name.len = sizeof dns - 1;
  mbedtls_x509_san_list ipAddress{};
  ipAddress.node.type = MBEDTLS_X509_SAN_IP_ADDRESS;
  ipAddress.node.san.unstructured_name.p = ip;
  ipAddress.node.san.unstructured_name.len = sizeof ip;
  ipAddress.next = &dnsName;
  return mbedtls_x509write_crt_set_subject_alternative_name(crt, &ipAddress);
#else
  // SEQUENCE { [7] 4 bytes, [2] "localhost" }
  unsigned char value[2 + 2 + sizeof ip + 2 + sizeof dns - 1];
  size_t n = 0;
  value[n++] = 0x30;
  value[n++] = static_cast<unsigned char>(sizeof value - 2);
  value[n++] = 0x87;
  value[n++] = sizeof ip;
  for (unsigned char b : ip) value[n++] = b;
  value[n++] = 0x82;
  value[n++] = static_cast<unsigned char>(sizeof dns - 1);
  for (size_t i = 0; i + 1 < sizeof dns; ++i) value[n++] = static_cast<unsigned char>(dns[i]);
  return mbedtls_x509write_crt_set_extension(crt, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                             MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0, value, n);
#endif
}

// The server's protocol versions and suites, in its order of preference: TLS
// 1.2 at least (RFC 8996 retires 1.0 and 1.1), and only forward-secret AEAD
// suites for an ECDSA key, which every browser that can run a page offers. The
// 3.x series also speaks TLS 1.3, whose suites are all AEAD.
inline const int* serverCipherSuites() {
  static const int suites[] = {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
      MBEDTLS_TLS1_3_AES_128_GCM_SHA256,
      MBEDTLS_TLS1_3_AES_256_GCM_SHA384,
      MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256,
#endif
      MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
      MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
      MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
      0};
  return suites;
}

inline void limitServerProtocol(mbedtls_ssl_config* config) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_ssl_conf_min_tls_version(config, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
  mbedtls_ssl_conf_ciphersuites(config, serverCipherSuites());
}

// The description of the alert the peer sent last, when the last record read
// was an alert (as after MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE); -1 otherwise.
// The library keeps it only in the context's record fields.
inline int receivedAlert(const mbedtls_ssl_context* ssl) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  if (ssl->MBEDTLS_PRIVATE(in_msgtype) != MBEDTLS_SSL_MSG_ALERT || ssl->MBEDTLS_PRIVATE(in_msglen) < 2 ||
      !ssl->MBEDTLS_PRIVATE(in_msg))
    return -1;
  return ssl->MBEDTLS_PRIVATE(in_msg)[1];
#else
  if (ssl->in_msgtype != MBEDTLS_SSL_MSG_ALERT || ssl->in_msglen < 2 || !ssl->in_msg) return -1;
  return ssl->in_msg[1];
#endif
}

// After a handshake that failed on our side (a write to a peer that had hung
// up), reads the next record the peer left behind through the record layer,
// so that an alert sent under the new keys is decrypted as well. Its
// description, or -1 when that record is no alert or none is there yet.
// Only the 2.28 series lets a caller reach its record layer; 3.x gives -1.
inline int readAlertLeftBehind(mbedtls_ssl_context* ssl) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  (void)ssl;
  return -1;
#else
  return mbedtls_ssl_read_record(ssl, 0) == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE ? receivedAlert(ssl) : -1;
#endif
}

}  // namespace bridge::tlscompat
