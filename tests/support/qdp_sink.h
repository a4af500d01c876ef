// The end of a delivery chain in tests: keeps what it is handed, counts
// its calls and ends, and notes bytes that come after an end.
#ifndef QDP_SINK_H
#define QDP_SINK_H

#include <string>

#include "qdp.h"

struct sink {
	std::string	body;
	unsigned	calls = 0;
	unsigned	ends = 0;
	bool		ended = false;
	bool		late = false;
};

static inline int
sink_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	auto *s = static_cast<sink *>(*priv);

	(void)qdc;
	if (s->ended)
		s->late = true;
	s->calls++;
	if (len > 0)
		s->body.append(static_cast<const char *>(ptr), (size_t)len);
	if (act == QDP_END) {
		s->ended = true;
		s->ends++;
	}
	return (0);
}

static inline int
sink_fini(struct qdp_ctx *qdc, void **priv)
{
	(void)qdc;
	*priv = nullptr;
	return (0);
}

static const struct qdp sink_qdp = { "sink", nullptr, sink_bytes,
    sink_fini, nullptr };

#endif // QDP_SINK_H
