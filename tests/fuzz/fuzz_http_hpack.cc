// Fuzz target for HPACK header blocks from clients: the decoder on a table
// of any size, fed whole and in pieces through any output span (both must
// agree, fields and table alike), and the same block decoded into a
// request's workspace and message.
//
// Input: two bytes of table size, one byte of output span, one byte that
// counts the cut points (low 3 bits), that many bytes of cut offsets, then
// the block.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qas.h"
#include "qh2.h"
#include "qhd.h"
#include "qht.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qreq.h"
#include "qsc.h"
#include "qsl.h"
#include "qws.h"

#include "http2/http2.h"

#include "support/hpack_list.h"

namespace {

const uint16_t SLOTS = HTTP_HDR_FIRST + 12;

struct params	par;
struct QSC_main	cnt;
alignas(8) uint32_t	logmem[16 * 1024];
alignas(8) uint32_t	slogmem[4 * 1024];
alignas(8) char		wsmem[2048];
alignas(8) char		blkmem[4096];

void
init_once(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	par.qsl_reclen = 255;
	par.qsl_buffer = sizeof logmem;
	par.workspace_client = 4096;
	// Every slot of the request may hold a field of the peer's: with no
	// bound each field is refused as one too many, and the slot, cookie
	// and host code is never reached.
	par.http_max_hdr = SLOTS;
	// The bound on a request's decoded fields, below the workspace so
	// that both ends of the room are reached.
	par.http_req_size = 1024;
	cache_param = &par;
	QSC_C_main = &cnt;
}

void
same_table(const struct qht_table *a, const struct qht_table *b)
{
	const char *p, *q;
	size_t pl, ql;

	QCHECK(a->n == b->n);
	QCHECK(a->size == b->size);
	QCHECK(a->maxsize == b->maxsize);
	QCHECK(QHT_HpackSize(a) <= a->maxsize && a->maxsize <= a->protomax);
	QCHECK(a->size + 16ULL * a->n <= a->bufsize);
	for (uint32_t i = 62; i < 62 + a->n; i++) {
		p = QHT_LookupName(a, i, &pl);
		q = QHT_LookupName(b, i, &ql);
		QCHECK(p != NULL && q != NULL && pl == ql && !memcmp(p, q, pl));
		p = QHT_LookupValue(a, i, &pl);
		q = QHT_LookupValue(b, i, &ql);
		QCHECK(p != NULL && q != NULL && pl == ql && !memcmp(p, q, pl));
	}
}

// The block through the request header decoding, fed in the same pieces.
void
into_request(const uint8_t *in, size_t len, const std::vector<size_t> &cuts,
    uint32_t tblsize)
{
	struct h2_sess h2;
	struct h2h_decode dec;
	struct qsl_log sqsl;
	struct req *req;
	size_t start = 0;
	h2_error e = NULL;

	req = static_cast<struct req *>(calloc(1, sizeof *req));
	QCHECK_NN(req);
	req->magic = REQ_MAGIC;
	WS_Init(req->ws, "req", wsmem, sizeof wsmem);
	QSL_Setup(req->qsl, logmem, sizeof logmem);
	req->qsl->wid.qxid = 1001 | QXID_CLIENTMARKER;
	unsigned l = HTTP_estimate(SLOTS);
	QCHECK(l <= sizeof blkmem);
	req->http = HTTP_create(blkmem, SLOTS, l);
	HTTP_Setup(req->http, req->ws, req->qsl, SLT_ReqMethod);

	memset(&h2, 0, sizeof h2);
	h2.magic = H2_SESS_MAGIC;
	h2.decode = &dec;
	QSL_Setup(&sqsl, slogmem, sizeof slogmem);
	sqsl.wid.qxid = 1000 | QXID_CLIENTMARKER;
	h2.qsl = &sqsl;
	h2.new_req = req;
	QCHECK(QHT_Init(h2.dectbl, tblsize) == 0);

	h2h_decode_init(&h2);
	std::vector<size_t> ends(cuts);
	ends.push_back(len);
	for (size_t end : ends) {
		e = h2h_decode_bytes(&h2, in + start, end - start);
		if (e != NULL)
			break;
		start = end;
	}
	e = h2h_decode_fini(&h2);
	QCHECK(!WS_IsReserved(req->ws));
	// a request that may be used has its texts on the workspace, each
	// ended by a NUL (a reset gives the space of earlier ones back, and
	// the request is then refused)
	for (unsigned u = HTTP_HDR_FIRST; e == NULL && u < req->http->nhd;
	    u++) {
		QCHECK(WS_Allocated(req->ws, req->http->hd[u].b, -1));
		QCHECK(*req->http->hd[u].e == '\0');
	}
	QHT_Fini(h2.dectbl);
	WS_Rollback(req->ws, 0);
	free(req);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct qht_table t1, t2;
	struct qhd_decode d;
	std::vector<hpack_field> f1, f2;
	std::vector<size_t> cuts;
	uint32_t tblsize;
	size_t span, ncut;
	int r1, r2;

	static const uint8_t none[1] = {0};

	init_once();
	if (size < 4)
		return (0);
	tblsize = (uint32_t)(data[0] << 8 | data[1]) % 8192;
	span = 1 + data[2];
	ncut = data[3] & 7;
	data += 4;
	size -= 4;
	if (size < ncut)
		return (0);
	std::vector<size_t> raw(data, data + ncut);
	data += ncut;
	size -= ncut;
	for (size_t c : raw)
		cuts.push_back(size ? c % (size + 1) : 0);
	std::sort(cuts.begin(), cuts.end());

	QCHECK(QHT_Init(&t1, tblsize) == 0);
	QCHECK(QHT_Init(&t2, tblsize) == 0);
	r1 = hpack_decode_list(&d, &t1, data, size, f1);
	r2 = hpack_decode_list(&d, &t2, data, size, f2, span, cuts);
	QCHECK(r1 == r2);
	QCHECK(f1 == f2);
	same_table(&t1, &t2);
	QHT_Fini(&t1);
	QHT_Fini(&t2);

	into_request(size ? data : none, size, cuts, tblsize);
	return (0);
}
