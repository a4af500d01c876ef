// A client request's context for calling a module's functions in-process,
// with the call's failure, its log records and the end of the task read
// back.
#ifndef QMOD_ENV_H
#define QMOD_ENV_H

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "qcl.h"
#include "qsa.h"

#include "qrt_env.h"

// Strands over the given pieces (any may be null).
struct strands_of {
	std::vector<const char *> p;
	struct strands s;

	explicit strands_of(std::vector<const char *> v) : p(std::move(v)) {
		s.n = (int)p.size();
		s.p = p.data();
	}
};

struct qmod_env : qrt_env {
	struct qrt_ctx	ctx;

	qmod_env() {
		static bool once;

		if (!once) {
			once = true;
			QSA_Init();
		}
		// No messages unless a test makes real ones: the runtime
		// checks what a context points to.
		req->http = NULL;
		req->resp = NULL;
		bo->bereq = NULL;
		bo->beresp = NULL;
		// The logs of a client and a backend transaction.
		req->qsl->wid.qxid = QXID_CLIENTMARKER | 1001;
		bo->qsl->wid.qxid = QXID_BACKENDMARKER | 1002;
		ctx = req_ctx();
	}

	// A context for direct calls from a backend method: the fetch's.
	struct qrt_ctx backend_ctx() {
		struct qrt_ctx c;

		memset(&c, 0, sizeof c);
		c.magic = QRT_CTX_MAGIC;
		c.bo = bo.get();
		c.ws = bo->ws;
		c.qsl = bo->qsl;
		c.qpi = &qpi;
		return (c);
	}

	// The failure's message ("" when the call did not fail); taken back,
	// with the records buffered so far.
	std::string failure() { return (qrt_failure(&qpi, req->qsl)); }

	// The records buffered so far, then forgotten.
	std::vector<qrt_logrec> records() {
		std::vector<qrt_logrec> v = qrt_buffered(req->qsl);
		req->qsl->wlp = req->qsl->wlb;
		return (v);
	}

	// The texts of the records with that tag, then all are forgotten.
	std::vector<std::string> texts(unsigned tag) {
		std::vector<std::string> v;
		for (const qrt_logrec &r : records())
			if (r.tag == tag)
				v.push_back(r.text);
		return (v);
	}

	// Ends the task: its slots' finalisers run.
	void end_task() { QCL_TaskLeave(&ctx, req->privs); }

	// The client workspace with only n bytes (a multiple of 8) left
	// free; returns what is free.
	unsigned squeeze(unsigned n) {
		unsigned room = WS_ReserveAll(req->ws);
		WS_Release(req->ws, room > n ? room - n : 0);
		room = WS_ReserveAll(req->ws);
		WS_Release(req->ws, 0);
		return (room);
	}
};

// An IPv4 or IPv6 address (by the text's form) with a port, as the
// language's IP values are.
struct ip_of {
	std::vector<char> mem;
	const struct suckaddr *sa = NULL;

	explicit ip_of(const char *ip, unsigned port = 0)
	    : mem(qsa_suckaddr_len) {
		unsigned char a[16];
		uint16_t p = htons((uint16_t)port);
		int fam = strchr(ip, ':') ? AF_INET6 : AF_INET;
		if (inet_pton(fam, ip, a) == 1)
			sa = QSA_BuildFAP(mem.data(), fam, a,
			    fam == AF_INET ? 4 : 16, &p, sizeof p);
	}
};

// Bytes in lower-case hexadecimal.
static inline std::string
hex_of(const void *p, size_t l)
{
	static const char d[] = "0123456789abcdef";
	const unsigned char *b = static_cast<const unsigned char *>(p);
	std::string s;

	for (size_t i = 0; i < l; i++) {
		s += d[b[i] >> 4];
		s += d[b[i] & 15];
	}
	return (s);
}

#endif /* QMOD_ENV_H */
