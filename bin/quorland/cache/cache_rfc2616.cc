// Caching rules: a fetched object's lifetimes, whether a response may become
// a 304, and the gzip, Vary and validator questions around content coding.
#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qbo.h"
#include "qct.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qobj.h"
#include "qreq.h"
#include "qsl.h"
#include "qtim.h"
#include "qwrk.h"

#include "cache/cache_par.h"

/*
 * Delta seconds: anything but a plain number followed by a comma, a full
 * stop or the end counts as 0, so a garbled value never extends a
 * lifetime.
 */
static unsigned
rfc2616_time(const char *p)
{
	unsigned long val;
	char *ep;

	QCHECK_NN(p);
	// strtoul() skips white space and then takes a minus sign, which
	// would turn " -5" into the longest lifetime there is.
	while (isspace((unsigned char)*p))
		p++;
	if (*p == '-')
		return (0);
	val = strtoul(p, &ep, 10);
	if (val > UINT32_MAX)
		val = UINT32_MAX;
	while (qct_is(*ep, QCT_CLS_BLANK))
		ep++;
	if (*ep == '\0' || *ep == ',' || *ep == '.')
		return ((unsigned)val);
	return (0);
}

void
RFC2616_Ttl(struct rerazad *bo, qtim_real now, qtim_real *t_origin,
    float *ttl, float *grace, float *keep) noexcept
{
	unsigned max_age, age;
	qtim_real h_date, h_expires;
	const struct http *hp;
	struct objcore *oc;
	const char *p;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK(now != 0.0 && !isnan(now));
	QCHECK_NN(t_origin);
	QCHECK_NN(ttl);
	QCHECK_NN(grace);
	QCHECK_NN(keep);
	hp = bo->beresp;
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	oc = bo->fetch_objcore;
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);

	*t_origin = now;
	QCHECK_NN(cache_param);
	*ttl = (float)PAR(default_ttl);
	*grace = (float)PAR(default_grace);
	*keep = (float)PAR(default_keep);

	max_age = 0;
	h_date = 0;
	h_expires = 0;

	if (http_GetHdr(hp, H_Age, &p)) {
		age = rfc2616_time(p);
		*t_origin -= age;
	}

	if (oc->flags & OC_F_PRIVATE) {
		*ttl = -1.;
		*grace = 0.;
		*keep = 0.;
		return;
	}

	if (http_GetHdr(hp, H_Expires, &p))
		h_expires = QTIM_parse(p);
	if (http_GetHdr(hp, H_Date, &p))
		h_date = QTIM_parse(p);

	switch (hp->status) {
	case 302:
	case 307:
		// Cached only when the backend gives an explicit lifetime.
		*ttl = -1.;
		[[fallthrough]];
	case 200:
	case 203:
	case 204:
	case 300:
	case 301:
	case 304:
	case 404:
	case 410:
	case 414:
		// s-maxage hides max-age even when it has no value.
		if ((http_GetHdrField(hp, H_Cache_Control, "s-maxage", &p) ||
		    http_GetHdrField(hp, H_Cache_Control, "max-age", &p)) &&
		    p != NULL) {
			max_age = rfc2616_time(p);
			*ttl = (float)max_age;
		} else if (h_expires != 0) {
			if (h_date > h_expires) {
				*ttl = 0.;
			} else if (h_date == 0 ||
			    fabs(h_date - now) <
			    PAR(clock_skew)) {
				// The backend's clock agrees with ours (or is
				// not known): Expires is an absolute time.
				if (now > h_expires)
					*ttl = 0.;
				else
					*ttl = (float)(h_expires - now);
			} else {
				// A skewed backend clock: only the distance
				// it names between Date and Expires counts.
				*ttl = (float)trunc(h_expires - h_date);
			}
		}
		if (*ttl >= 0 && http_GetHdrField(hp, H_Cache_Control,
		    "stale-while-revalidate", &p) && p != NULL)
			*grace = (float)rfc2616_time(p);
		break;
	default:
		*ttl = -1.;
		break;
	}

	QSLb(bo->qsl, SLT_TTL, "RFC %.0f %.0f %.0f %.0f %.0f %.0f %.0f %u %s",
	    *ttl, *grace, *keep, now, *t_origin, h_date, h_expires, max_age,
	    bo->uncacheable ? "uncacheable" : "cacheable");
}

unsigned
RFC2616_Req_Gzip(const struct http *hp) noexcept
{
	// x-gzip is the pre-standard name; clients that send it mean it.
	if (http_GetHdrToken(hp, H_Accept_Encoding, "x-gzip", NULL, NULL))
		return (1);
	if (http_GetHdrQ(hp, H_Accept_Encoding, "gzip") > 0.)
		return (1);
	return (0);
}

static int
rfc2616_strong_compare(const char *p, const char *e)
{
	if ((p[0] == 'W' && p[1] == '/') || (e[0] == 'W' && e[1] == '/'))
		return (0);
	return (strcmp(p, e) == 0);
}

static int
rfc2616_weak_compare(const char *p, const char *e)
{
	if (p[0] == 'W' && p[1] == '/')
		p += 2;
	if (e[0] == 'W' && e[1] == '/')
		e += 2;
	return (strcmp(p, e) == 0);
}

int
RFC2616_Do_Cond(const struct req *req) noexcept
{
	const char *p, *e;
	qtim_real ims, lm;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->http, HTTP_MAGIC);
	QCHECK_OBJ_NN(req->resp, HTTP_MAGIC);

	if (!http_IsStatus(req->resp, 200))
		return (0);

	if (http_GetHdr(req->http, H_If_None_Match, &p)) {
		if (!http_GetHdr(req->resp, H_ETag, &e))
			return (0);
		QCHECK_NN(p);
		QCHECK_NN(e);
		// A range must match the very bytes: only a strong tag will do.
		if (http_GetHdr(req->http, H_Range, NULL))
			return (rfc2616_strong_compare(p, e));
		return (rfc2616_weak_compare(p, e));
	}

	if (http_GetHdr(req->http, H_If_Modified_Since, &p)) {
		ims = QTIM_parse(p);
		if (ims == 0 || ims > req->t_req)
			return (0);
		if (http_GetHdr(req->resp, H_Last_Modified, &p)) {
			lm = QTIM_parse(p);
			if (lm == 0)
				return (0);
		} else {
			QCHECK_OBJ_NN(req->wrk, WORKER_MAGIC);
			QCHECK_OBJ_NN(req->objcore, OBJCORE_MAGIC);
			QCHECK_Z(ObjGetDouble(req->wrk, req->objcore,
			    OA_LASTMODIFIED, &lm));
		}
		return (lm <= ims);
	}

	return (0);
}

void
RFC2616_Weaken_Etag(struct http *hp) noexcept
{
	const char *p;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	if (!http_GetHdr(hp, H_ETag, &p))
		return;
	QCHECK_NN(p);
	if (p[0] == 'W' && p[1] == '/')
		return;
	// The old text stays valid after the unset: texts are never freed.
	http_Unset(hp, H_ETag);
	http_PrintfHeader(hp, "ETag: W/%s", p);
}

void
RFC2616_Vary_AE(struct http *hp) noexcept
{
	const char *vary;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	// Several Vary headers make one list: merged first, no member of a
	// later one is dropped by the rewrite, nor Accept-Encoding named twice.
	http_CollectHdr(hp, H_Vary);
	if (http_GetHdrToken(hp, H_Vary, "Accept-Encoding", NULL, NULL))
		return;
	if (http_GetHdr(hp, H_Vary, &vary)) {
		QCHECK_NN(vary);
		http_Unset(hp, H_Vary);
		http_PrintfHeader(hp, "Vary: %s, Accept-Encoding", vary);
	} else {
		http_SetHeader(hp, "Vary: Accept-Encoding");
	}
}

const char *
RFC2616_Strong_LM(const struct http *hp, struct worker *wrk,
    struct objcore *oc) noexcept
{
	const char *p = NULL, *e = NULL;
	qtim_real lm, d;

	QCHECK_OBJ_ORNULL(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_ORNULL(wrk, WORKER_MAGIC);
	QCHECK_OBJ_ORNULL(hp, HTTP_MAGIC);

	if (hp != NULL) {
		(void)http_GetHdr(hp, H_Last_Modified, &p);
		(void)http_GetHdr(hp, H_Date, &e);
	} else if (wrk != NULL && oc != NULL) {
		p = HTTP_GetHdrPack(wrk, oc, H_Last_Modified);
		e = HTTP_GetHdrPack(wrk, oc, H_Date);
	}

	if (p == NULL || e == NULL)
		return (NULL);

	lm = QTIM_parse(p);
	d = QTIM_parse(e);
	if (lm == 0 || d == 0)
		return (NULL);

	// Within the same second a later change could share the stamp.
	if (lm + 1 <= d)
		return (p);
	return (NULL);
}
