// A real HTTP object for the runtime's tests, on the caller's workspace.
#ifndef QRT_HTTP_H
#define QRT_HTTP_H

#include <stdint.h>

#include <vector>

#include "qhttp.h"
#include "qsl.h"
#include "qws.h"

struct qrt_http {
	std::vector<uint64_t>	blk;
	struct http		*hp;

	qrt_http(struct ws *ws, struct qsl_log *qsl, enum QSL_tag_e whence) {
		unsigned len = HTTP_estimate(40);
		blk.resize(len / 8 + 1);
		hp = HTTP_create(blk.data(), 40, len);
		HTTP_Setup(hp, ws, qsl, whence);
	}

	qrt_http(const qrt_http &) = delete;
	qrt_http &operator=(const qrt_http &) = delete;
};

#endif /* QRT_HTTP_H */
