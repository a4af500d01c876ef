/* The seam between the HTTP/1 emulation and the HTTP/2 emulation of the
 * test driver: the four calls the HTTP/1 side makes and the record fields
 * the HTTP/2 side owns. */
#ifndef QTC_H2_H
#define QTC_H2_H

#include <cstdint>

struct http;
struct qtclog;
struct stream;

/* A flow-control window: what it started at and what is left. */
struct h2_window {
	uint64_t	init;
	int64_t		size;
};

/* Called after the preface was sent (client) or received and verified
 * (server); leaves hp->h2 set. */
void start_h2(struct http *hp);
/* Ends the emulation; called only when hp->h2 is set, from expect_close
 * and when the record is released, so it neither blocks without bound nor
 * fails. hp->h2 stays set (the switch is one-way); a second call does
 * nothing. */
void stop_h2(struct http *hp);
/* Whether the emulation runs: h2 set and stop_h2 not yet called. */
int h2_running(const struct http *hp);
/* The "stream" command with its whole argument vector. */
void cmd_stream(char *const *av, void *priv, struct qtclog *vl);
/* Applies the base64url SETTINGS payload of an HTTP2-Settings header. */
void b64_settings(struct http *hp, const char *text);

#endif /* QTC_H2_H */
