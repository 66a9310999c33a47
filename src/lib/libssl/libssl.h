// TLS over the system's network handles. The TLS library reads and writes through the handle's
// socket transfers (net_sock_read_wrap, net_sock_write_wrap); once a handshake succeeds the
// handle's TLS procedures become ssl_recv_proc and ssl_send_proc, so net_read and net_write carry
// plain data over the session. TLS 1.2 is the lowest version either side accepts.
//
// Servers keep one ssl_srv_conf per TLS listener (certificate and key files); outgoing
// connections share one process-wide client configuration made by libssl_init, which verifies
// the server's certificate against the trust anchors: the trust file set with
// libssl_set_ca_file, else the system's certificate store. Configurations are shared read-only
// by every session; a session belongs to its connection's thread. Log lines go under the tag
// "net" unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

struct net_handle;
struct ssl_context;
struct ssl_cli_conf;
struct ssl_srv_conf;

// The system's certificate store, the client's trust anchors when no trust file is set.
inline constexpr const char* SSL_SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";

// Creates the process's client configuration once; "ssl_cli_conf_new failed\n" at error level
// when that fails. 0 in every case.
int libssl_init();
// Frees the process's client configuration.
void libssl_exit();
// Sets the trust-anchor file of client configurations made from now on (NULL or "": the
// system's store). Call before libssl_init; the text is copied.
void libssl_set_ca_file(const char* path);

// A client configuration with its own random generator, or NULL (logged). It verifies the
// server's certificate against the trust anchors set with libssl_set_ca_file.
ssl_cli_conf* ssl_cli_conf_new();
void ssl_cli_conf_free(ssl_cli_conf* conf);
// True when the configuration's trust anchors are the system's store, so the server's host name
// must be checked for every scheme; false when the operator gave a trust file (the server's own
// certificate). NULL asks about the process's configuration.
bool ssl_cli_conf_system_trust(const ssl_cli_conf* conf);

// Client handshake on a connected handle: the session, or NULL. conf NULL takes the process's
// configuration (made on first use). A suite name equal to "aes_256_ecb" (ASCII case ignored)
// limits the connection to TLS_RSA_WITH_AES_256_CBC_SHA; any other name, or NULL, the default
// suites. host, when given, must match the server's certificate. *code (when given) becomes
// -52 when the connection ended during the handshake (a retry may help), else -1. timeout_ms is
// not used: the handle's own time-outs govern every read and write.
ssl_context* ssl_cli_connect2(ssl_cli_conf* conf, net_handle* nc, const char* suite,
                              int timeout_ms, const char* host, int* code);
ssl_context* ssl_cli_connect(ssl_cli_conf* conf, net_handle* nc, const char* suite,
                             int timeout_ms);

// A server configuration from a PEM or DER certificate file and a key file, or NULL (logged).
ssl_srv_conf* ssl_srv_conf_new(const char* crt_file, const char* key_file);
int ssl_srv_conf_destroy(ssl_srv_conf* conf);
// Server handshake on an accepted connection: the session (the caller attaches it to the
// handle), or NULL (logged, nothing left behind).
ssl_context* ssl_srv_new(ssl_srv_conf* conf, net_handle* nc);

// Points the session's transport at nc: a handle record moved to another address (a connection
// handed to another owner) must be rebound before its next transfer. NULL ssl is ignored.
void ssl_context_rebind(ssl_context* ssl, net_handle* nc);
// Sends the close notification and frees the session; NULL is ignored.
void ssl_context_free(ssl_context* ssl);
void ssl_context_close(ssl_context* ssl);

// Whether the session holds received bytes not yet read (a record in its buffers): a reader
// about to wait on the socket must read first. False for NULL.
bool ssl_has_pending(const ssl_context* ssl);

// The handle's TLS procedures: move len bytes within the handle's read time-out. The count
// moved (fewer, or 0, when the time-out passed), or -1 when the session failed or was closed.
int ssl_send_proc(net_handle* nc, const void* data, int len);
int ssl_recv_proc(net_handle* nc, void* buf, int len);
// The session's transport: net_sock_read / net_sock_write of the handle, negatives as -1.
int net_sock_read_wrap(void* nc, unsigned char* buf, size_t len);
int net_sock_write_wrap(void* nc, const unsigned char* data, size_t len);

// The TLS library's debug callback shape: "%s:%04d: %s" at debug level. Installed nowhere.
void my_debug(void* ctx, int level, const char* file, int line, const char* text);
// Logs every suite name the TLS library knows, "[%s]" at debug level under the tag "tag".
void mbedtls_ssl_ciphersuite_dump();
