// tlsstream: a TLS variant of libvane's bufstream over OpenSSL, for servers
// on the event loop (the web server), and the making of a self-signed key.
//
// A bufstream_tls is used exactly like a bufstream_fd: the user reads and
// writes plain text through the generic bufstream calls, and the variant
// runs the handshake and moves records between the buffers and the socket.
// A failed handshake or a broken record stream shows as eof (reading) and
// write_error (writing), reported through notify_state as for descriptors.
// OpenSSL writes to the socket with write(2): the program ignores SIGPIPE.
#pragma once

#include <string>

#include <libvane/bufstream.h>

struct tls_context;
struct ssl_st;

// A server context with the certificate chain file and the private key file
// (PEM). Null on failure, with the reason in *err when err is given.
tls_context *tls_context_server_new(const char *cert_file, const char *key_file, std::string *err);
void tls_context_free(tls_context *ctx);

// Makes a new EC (P-256) private key and a self-signed certificate for
// `common_name`, valid for ten years, unless both files already exist. The
// key is written 0600, the certificate 0644, each under a temporary name and
// renamed into place. 0 (also when nothing had to be made), or -1 with the
// reason in *err.
int tls_make_self_signed(const char *key_file, const char *cert_file, const char *common_name, std::string *err);

struct tls_stream_state;

struct bufstream_tls {
	struct bufstream stream;
	struct evloop_fd fd;
	tls_stream_state *state; // the variant's, released by bufstream_free
};

// Wraps an accepted, connected descriptor as the server side of a TLS
// session of ctx (which must outlive the stream). The handshake starts with
// the first readable event. 0, or -1 when OpenSSL could not set up the
// session (the stream is then unusable; the descriptor stays the caller's).
int bufstream_tls_init(bufstream_tls *st, tls_context *ctx, int fd);
