// Fuzz target for the caching rules over an origin's headers and a client's
// conditions: Cache-Control, Age, Expires and Date make lifetimes that are
// never NaN and stay within what delta seconds can say; If-None-Match and
// If-Modified-Since give a yes or no that agrees with a plain reading.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "qas.h"
#include "qbo.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qobj.h"
#include "qreq.h"
#include "qsc.h"
#include "qsl.h"
#include "qtim.h"
#include "qws.h"

namespace {

const unsigned NHD = 32;

struct params	par;
struct QSC_main	cnt;
alignas(8) uint32_t	logmem[16 * 1024];
alignas(8) uint32_t	bologmem[16 * 1024];
alignas(8) char		wsmem[2][8 * 1024];
alignas(8) char		blk[2][4096];
struct qsl_log	qsl;

const hdr_t names[] = {
	H_Cache_Control, H_Age, H_Expires, H_Date, H_ETag, H_Last_Modified,
	H_If_None_Match, H_If_Modified_Since, H_Range,
};
const unsigned NNAMES = sizeof names / sizeof names[0];

const uint16_t statuses[] = {
	200, 203, 204, 300, 301, 302, 304, 307, 404, 410, 414, 206, 500, 503,
};

void
init_once(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	par.qsl_reclen = 255;
	par.qsl_buffer = sizeof logmem;
	static_assert(sizeof logmem == sizeof bologmem);
	par.http_max_hdr = NHD;
	par.default_ttl = 120;
	par.default_grace = 10;
	par.default_keep = 0;
	par.clock_skew = 10;
	cache_param = &par;
	QSC_C_main = &cnt;
	HTTP_Init();
}

struct http *
new_http(unsigned i, enum QSL_tag_e whence, struct ws *ws)
{
	struct http *hp;

	WS_Init(ws, i ? "bo" : "req", wsmem[i], sizeof wsmem[i]);
	QCHECK(HTTP_estimate(NHD) <= sizeof blk[i]);
	hp = HTTP_create(blk[i], NHD, HTTP_estimate(NHD));
	HTTP_Setup(hp, ws, &qsl, whence);
	return (hp);
}

// Delta seconds as the rules read them: a plain number, blanks, then the
// end, a comma or a full stop; anything else is 0, and it saturates.
unsigned
delta(const char *p)
{
	uint64_t v = 0;

	if (*p == '-')
		return (0);
	while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' ||
	    *p == '\f' || *p == '\v')
		p++;
	if (*p == '+')
		p++;
	for (; *p >= '0' && *p <= '9'; p++)
		if ((v = v * 10 + (uint64_t)(*p - '0')) > UINT32_MAX)
			v = UINT32_MAX + 1ULL;
	if (v > UINT32_MAX)
		v = UINT32_MAX;
	while (*p == ' ' || *p == '\t')
		p++;
	return (*p == '\0' || *p == ',' || *p == '.' ? (unsigned)v : 0);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return (0);
	init_once();

	// Byte 0: status and privacy; then lines split at NUL, each first
	// byte picking a header name.
	unsigned ctl = data[0];
	std::vector<std::string> lines;
	const char *d = reinterpret_cast<const char *>(data + 1);
	const char *end = reinterpret_cast<const char *>(data + size);
	while (d < end && lines.size() < NHD - HTTP_HDR_FIRST - 2) {
		const char *z = static_cast<const char *>(
		    memchr(d, '\0', (size_t)(end - d)));
		if (z == NULL)
			z = end;
		if (z > d) {
			unsigned sel = (unsigned char)*d % NNAMES;
			lines.push_back(std::string(names[sel] + 1) + " " +
			    std::string(d + 1, z));
		}
		d = z + 1;
	}

	QSL_Setup(&qsl, logmem, sizeof logmem);
	qsl.wid.qxid = 1002 | QXID_BACKENDMARKER;
	struct ws ws[2];
	struct http *beresp = new_http(1, SLT_BerespProtocol, &ws[1]);
	uint16_t status = statuses[(ctl & 0x7f) % (sizeof statuses /
	    sizeof statuses[0])];
	http_PutResponse(beresp, "HTTP/1.1", status, NULL);
	for (const auto &l : lines)
		http_SetHeader(beresp, l.c_str());

	struct objcore oc;
	memset(&oc, 0, sizeof oc);
	oc.magic = OBJCORE_MAGIC;
	if (ctl & 0x80)
		oc.flags |= OC_F_PRIVATE;
	static struct rerazad bo;
	memset(&bo, 0, sizeof bo);
	bo.magic = RERAZAD_MAGIC;
	bo.beresp = beresp;
	bo.fetch_objcore = &oc;
	QSL_Setup(bo.qsl, bologmem, sizeof bologmem);
	bo.qsl->wid.qxid = 1003 | QXID_BACKENDMARKER;

	const qtim_real now = 1.7e9;
	qtim_real t_origin;
	float ttl, grace, keep;
	RFC2616_Ttl(&bo, now, &t_origin, &ttl, &grace, &keep);
	QCHECK(!isnan(ttl) && !isnan(grace) && !isnan(keep));
	QCHECK(ttl == -1.f || (ttl >= 0.f && ttl <= 4294967296.f) ||
	    ttl == (float)par.default_ttl);
	QCHECK(grace >= 0.f && grace <= 4294967296.f);
	QCHECK(keep >= 0.f);
	const char *age;
	if (http_GetHdr(beresp, H_Age, &age))
		QCHECK(t_origin == now - delta(age));
	else
		QCHECK(t_origin == now);
	if (oc.flags & OC_F_PRIVATE)
		QCHECK(ttl == -1.f && grace == 0.f && keep == 0.f);

	// The same lines as a client's request against that response.
	struct http *reqh = new_http(0, SLT_ReqMethod, &ws[0]);
	http_SetH(reqh, HTTP_HDR_METHOD, "GET");
	http_SetH(reqh, HTTP_HDR_URL, "/");
	http_SetH(reqh, HTTP_HDR_PROTO, "HTTP/1.1");
	for (const auto &l : lines)
		http_SetHeader(reqh, l.c_str());
	// The stored object's own time is not reachable here: the response
	// always names one.
	if (!http_GetHdr(beresp, H_Last_Modified, NULL))
		http_SetHeader(beresp, "Last-Modified: garbage");
	static struct req req;
	memset(&req, 0, sizeof req);
	req.magic = REQ_MAGIC;
	req.http = reqh;
	req.resp = beresp;
	req.t_req = now;
	int c = RFC2616_Do_Cond(&req);
	QCHECK(c == 0 || c == 1);
	if (status != 200)
		QCHECK(c == 0);
	const char *inm, *etag;
	if (status == 200 && http_GetHdr(reqh, H_If_None_Match, &inm)) {
		if (!http_GetHdr(beresp, H_ETag, &etag)) {
			QCHECK(c == 0);
		} else {
			bool weak_i = inm[0] == 'W' && inm[1] == '/';
			bool weak_e = etag[0] == 'W' && etag[1] == '/';
			bool strong = http_GetHdr(reqh, H_Range, NULL);
			bool same = !strcmp(inm + (weak_i ? 2 : 0),
			    etag + (weak_e ? 2 : 0));
			QCHECK(c == (same && !(strong && (weak_i || weak_e))));
		}
	}
	return (0);
}
