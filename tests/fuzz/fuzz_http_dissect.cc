// Fuzz target for HTTP/1 heads from peers: the completeness test fed in
// pieces (its kept resume point must agree with a fresh scan), then the
// request or the response dissector on whatever it finds complete.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qas.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qhttp1.h"
#include "qmgt.h"
#include "qsc.h"
#include "qsl.h"
#include "qws.h"

namespace {

const unsigned NHD = 24;

struct params	par;
struct QSC_main	cnt;
alignas(8) uint32_t	logmem[16 * 1024];
alignas(8) char		wsmem[16 * 1024];
alignas(8) char		blk[2][4096];
struct qsl_log		qsl;
struct ws		fws[1];

void
init_once(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	par.qsl_reclen = 255;
	par.qsl_buffer = sizeof logmem;
	par.http_max_hdr = NHD;
	cache_param = &par;
	QSC_C_main = &cnt;
	HTTP_Init();
}

struct http *
record(int i, enum QSL_tag_e tag)
{
	unsigned l = HTTP_estimate(NHD);
	QCHECK(l <= sizeof blk[i]);
	struct http *hp = HTTP_create(blk[i], NHD, l);
	HTTP_Setup(hp, fws, &qsl, tag);
	return (hp);
}

// What a dissected record must look like whatever the input was.
void
check_record(const struct http *hp, const struct http_conn *htc,
    const char *b, const char *e)
{
	QCHECK(hp->nhd >= HTTP_HDR_FIRST && hp->nhd <= hp->shd);
	for (unsigned u = 0; u < hp->nhd; u++) {
		const txt *t = &hp->hd[u];
		if (t->b == NULL) {
			QCHECK(u < HTTP_HDR_FIRST);
			continue;
		}
		QCHECK(t->b <= t->e);
		// Headers lie in the received bytes or were made on the
		// workspace; first-line fields may also be constant texts.
		if (u >= HTTP_HDR_FIRST)
			QCHECK((t->b >= b && t->e < e) ||
			    WS_Allocated(fws, t->b, t->e - t->b + 1));
		QCHECK(*t->e == '\0');
		for (const char *p = t->b; p < t->e; p++)
			QCHECK(*p != '\0' && *p != '\r' && *p != '\n');
		if (u >= HTTP_HDR_FIRST)
			QCHECK(memchr(t->b, ':', (size_t)(t->e - t->b)));
	}
	QCHECK(htc->body_status != NULL);
	if (htc->body_status == BS_LENGTH)
		QCHECK(htc->content_length > 0);
	if (htc->body_status == BS_CHUNKED || htc->body_status == BS_EOF)
		QCHECK(htc->content_length == -1);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct http_conn htc[1];

	init_once();
	if (size < 2)
		return (0);
	// The first byte: the side, the https feature, a small header limit
	// and the piece size the bytes arrive in.
	unsigned ctl = data[0];
	bool response = ctl & 1;
	par.feature_bits[FEATURE_HTTPS_SCHEME >> 3] = (ctl & 2) ?
	    (uint8_t)(0x80U >> (FEATURE_HTTPS_SCHEME & 7)) : 0;
	par.http_req_hdr_len = (ctl & 4) ? 16 : 8192;
	par.http_resp_hdr_len = par.http_req_hdr_len;
	size_t piece = 1 + (ctl >> 3);
	data++;
	size--;

	WS_Init(fws, "req", wsmem, sizeof wsmem);
	QSL_Setup(&qsl, logmem, sizeof logmem);
	qsl.wid.qxid = 7 | (response ? QXID_BACKENDMARKER : QXID_CLIENTMARKER);
	memset(htc, 0, sizeof htc);
	htc->magic = HTTP_CONN_MAGIC;
	HTC_RxInit(htc, fws);
	if (size >= (size_t)(fws->r - htc->rxbuf_b) / 2) {
		WS_Release(fws, 0);
		return (0);
	}
	char *b = htc->rxbuf_b;
	memcpy(b, data, size);

	enum htc_status_e hs = HTC_S_MORE;
	size_t n = 0;
	while (n < size) {
		n = n + piece < size ? n + piece : size;
		htc->rxbuf_e = b + n;
		hs = HTTP1_Complete(htc);
		void *keep = htc->priv;
		htc->priv = NULL;
		QCHECK(hs == HTTP1_Complete(htc));
		htc->priv = keep;
		QCHECK(hs >= HTC_S_EMPTY && hs <= HTC_S_COMPLETE);
		QCHECK(htc->pipeline_b == NULL);
		if (hs == HTC_S_EMPTY) {
			// The receive loop drops discardable bytes.
			memmove(b, b + n, size - n);
			size -= n;
			n = 0;
			htc->rxbuf_e = b;
		}
		if (hs == HTC_S_COMPLETE)
			break;
	}
	if (hs != HTC_S_COMPLETE) {
		WS_Release(fws, 0);
		return (0);
	}
	WS_ReleaseP(fws, htc->rxbuf_e);
	const char *e = htc->rxbuf_e;

	struct http *hp;
	uint16_t r;
	if (response) {
		struct http *bereq = record(0, SLT_BereqMethod);
		http_SetH(bereq, HTTP_HDR_PROTO,
		    (ctl & 2) ? "HTTP/1.0" : "HTTP/1.1");
		hp = record(1, SLT_BerespMethod);
		r = HTTP1_DissectResponse(htc, hp, bereq);
		QCHECK(r == 0 || r == 503);
		QCHECK(hp->status >= 100 && hp->status <= 999);
		QCHECK(r == 0 || hp->status == 503);
		QCHECK(hp->hd[HTTP_HDR_REASON].b != NULL);
		check_record(hp, htc, b, e);
	} else {
		hp = record(1, SLT_ReqMethod);
		r = HTTP1_DissectRequest(htc, hp);
		QCHECK(r == 0 || r == 400);
		if (r == 0) {
			QCHECK(hp->protover == 10 || hp->protover == 11);
			QCHECK(hp->hd[HTTP_HDR_URL].b != NULL);
			QCHECK(htc->body_status != BS_ERROR &&
			    htc->body_status != BS_EOF);
			check_record(hp, htc, b, e);
		}
	}
	if (r == 0) {
		// The head ends inside what arrived; the rest is pipelined.
		QCHECK(htc->rxbuf_e > b && htc->rxbuf_e <= e);
		if (htc->pipeline_b != NULL)
			QCHECK(htc->pipeline_b == htc->rxbuf_e &&
			    htc->pipeline_e == e);
	}
	return (0);
}
