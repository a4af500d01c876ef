// The ESI parser on any body: parsed whole and in pieces whose sizes the
// input chooses, the two streams are equal, the runs they describe cover
// at most the body, and every instruction is one the delivery can walk.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qep.h"
#include "qmgt.h"
#include "qsb.h"
#include "qws.h"

#include "cache/cache_par.h"

namespace {

struct params par;
alignas(16) char wsmem[8192];

std::string
parse(const uint8_t *data, size_t len, const uint8_t *plan, size_t nplan)
{
	struct ws ws[1];
	struct qep_state *qep;
	struct qsb *qsb;
	size_t off = 0, k = 0;

	WS_Init(ws, "fz", wsmem, sizeof wsmem);
	qep = QEP_New(ws, NULL, "/a/b?c", NULL, NULL, NULL);
	if (qep == NULL)
		abort();
	while (off < len) {
		size_t l = nplan ? 1 + plan[k++ % nplan] % 16 : len;
		if (l > len - off)
			l = len - off;
		QEP_Parse(qep, (const char *)data + off, (ssize_t)l);
		off += l;
	}
	qsb = QEP_Finish(qep);
	if (qsb == NULL)
		return ("");
	std::string s(QSB_data(qsb), (size_t)QSB_len(qsb));
	QSB_destroy(&qsb);
	return (s);
}

// The walk of the delivery: known codes, lengths that decode, include
// texts that end, a URL free of control bytes.
void
walk(const std::string &s, size_t body)
{
	const uint8_t *p = (const uint8_t *)s.data(), *e = p + s.size();
	size_t total = 0;

	while (p < e) {
		switch (*p) {
		case 'A': case 'B': case 'H': case 'a': case 'b': case 'h': {
			ssize_t l = QEP_DecodeLen(&p, e);
			if (l <= 0)
				abort();
			total += (size_t)l;
			break;
		}
		case 'I': case 'i': {
			const uint8_t *h = p + 1, *u, *z;
			u = (const uint8_t *)memchr(h, 0, (size_t)(e - h));
			if (u == NULL)
				abort();
			u++;
			z = (const uint8_t *)memchr(u, 0, (size_t)(e - u));
			if (z == NULL)
				abort();
			for (const uint8_t *q = u; q < z; q++)
				if (*q < 0x20 || *q == 0x7f)
					abort();
			p = z + 1;
			break;
		}
		default:
			abort();
		}
	}
	if (total > body)
		abort();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (cache_param == NULL) {
		par.http_req_size = 4096;
		cache_param = &par;
	}
	if (size < 1)
		return (0);
	// The first bytes choose the pieces, the rest is the body.
	size_t nplan = data[0] % 8;
	if (size < 1 + nplan)
		return (0);
	const uint8_t *plan = data + 1, *body = data + 1 + nplan;
	size_t len = size - 1 - nplan;
	std::string whole = parse(body, len, NULL, 0);
	std::string cut = parse(body, len, plan, nplan);
	if (whole != cut)
		abort();
	walk(whole, len);
	return (0);
}
