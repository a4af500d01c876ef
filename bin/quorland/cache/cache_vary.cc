// Vary: the record of the request headers a response varies on. A new
// object gets it from its backend request; a looking-up request builds its
// own entry by entry in a workspace reservation, so that each header is
// looked up once however many variants are compared.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qas.h"
#include "qbo.h"
#include "qct.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qreq.h"
#include "qry.h"
#include "qsb.h"
#include "qsl.h"
#include "qws.h"

#include "cache/cache_par.h"

static const uint8_t qry_endmark[QRY_ENDMARK_LEN] = { 0xff, 0xff, 0x00 };

static inline unsigned
qry_len(const uint8_t *e)
{
	return (((unsigned)e[0] << 8) | e[1]);
}

// The whole entry: lengths, N, name, NUL and value.
static inline unsigned
qry_entlen(const uint8_t *e)
{
	unsigned l = qry_len(e);

	return (4U + e[2] + (l == QRY_ABSENT ? 0 : l));
}

// Where a header's value ends once its trailing blanks are left off.
static const char *
qry_trim(const char *b)
{
	const char *e = b + strlen(b);

	while (e > b && qct_isspace(e[-1]))
		e--;
	return (e);
}

/*--------------------------------------------------------------------
 * The object's record, from the backend request.
 */

int
QRY_Create(struct rerazad *bo, struct qsb **psb)
{
	const char *v, *b, *e, *h;
	struct qsb *sb, *sbh;
	const char *err = NULL;
	uint8_t l[2];
	size_t ln;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_OBJ_NN(bo->bereq, HTTP_MAGIC);
	QCHECK_OBJ_NN(bo->beresp, HTTP_MAGIC);
	QCHECK_NN(psb);
	QCHECK(*psb == NULL);

	if (!http_GetHdr(bo->beresp, H_Vary, &v))
		return (0);

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	sbh = QSB_new_auto();
	QCHECK_NN(sbh);

	for (b = v; ; ) {
		while (*b != '\0' && qct_isspace(*b))
			b++;
		if (*b == '\0')
			break;
		for (e = b; *e != '\0' && *e != ',' && !qct_isspace(*e); e++)
			continue;
		ln = (size_t)(e - b);
		if (ln > QRY_MAXNAME) {
			err = "Vary header name length exceeded";
			break;
		}

		// The name as the header functions take it: N, name, colon,
		// NUL, where N counts the colon.
		QSB_clear(sbh);
		QCHECK_Z(QSB_putc(sbh, (int)(ln + 1)));
		QCHECK_Z(QSB_bcat(sbh, b, (ssize_t)ln));
		QCHECK_Z(QSB_putc(sbh, ':'));
		QCHECK_Z(QSB_putc(sbh, '\0'));

		if (http_GetHdr(bo->bereq, QSB_data(sbh), &h)) {
			ln = (size_t)(qry_trim(h) - h);
			if (ln > QRY_MAXVAL) {
				err = "Vary header maximum length exceeded";
				break;
			}
			l[0] = (uint8_t)(ln >> 8);
			l[1] = (uint8_t)ln;
			QCHECK_Z(QSB_bcat(sb, l, 2));
			QCHECK_Z(QSB_bcat(sb, QSB_data(sbh), QSB_len(sbh)));
			QCHECK_Z(QSB_bcat(sb, h, (ssize_t)ln));
		} else {
			QCHECK_Z(QSB_bcat(sb, qry_endmark, 2));
			QCHECK_Z(QSB_bcat(sb, QSB_data(sbh), QSB_len(sbh)));
		}

		b = e;
		while (*b != '\0' && qct_isspace(*b))
			b++;
		if (*b == '\0')
			break;
		if (*b != ',') {
			err = "Malformed Vary header";
			break;
		}
		b++;
	}

	QSB_destroy(&sbh);
	if (err != NULL) {
		QSLb(bo->qsl, SLT_Error, "%s", err);
		QSB_destroy(&sb);
		return (-1);
	}
	QCHECK_Z(QSB_bcat(sb, qry_endmark, sizeof qry_endmark));
	QCHECK_Z(QSB_finish(sb));
	*psb = sb;
	return ((int)QSB_len(sb));
}

/*--------------------------------------------------------------------
 * Records and entries.
 */

unsigned
QRY_Validate(const uint8_t *vary)
{
	unsigned l, n = 0;

	QCHECK_NN(vary);
	while (vary[2] != 0) {
		QCHECK(strnlen((const char *)vary + 3, vary[2] + 1U) ==
		    vary[2]);
		l = qry_entlen(vary);
		n += l;
		vary += l;
	}
	return (n + QRY_ENDMARK_LEN);
}

// Names are compared first, so an entry is never read past its own end,
// even when the other one is only the end marker.
int
qry_cmp(const uint8_t *v1, const uint8_t *v2)
{
	unsigned l1, l2;

	QCHECK_NN(v1);
	QCHECK_NN(v2);
	if (v1[2] != v2[2] || memcmp(v1 + 3, v2 + 3, v1[2] + 1U))
		return (1);
	l1 = qry_len(v1);
	l2 = qry_len(v2);
	if (l1 == l2 && (l1 == QRY_ABSENT ||
	    !memcmp(v1 + 4 + v1[2], v2 + 4 + v2[2], l1)))
		return (0);
	// With gzip support recv has brought every Accept-Encoding down to
	// what the cache can answer from one object.
	if (PAR(http_gzip_support) && v1[2] == H_Accept_Encoding[0] &&
	    !strncasecmp((const char *)v1 + 2, H_Accept_Encoding,
	    (size_t)v1[2] + 1))
		return (0);
	return (2);
}

/*--------------------------------------------------------------------
 * The request's record.
 */

void
QRY_Prep(struct req *req)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	if (req->hash_objhead != NULL) {
		// Back from a waiting list: the reservation of the first
		// lookup, and what was built in it, are still there.
		QCHECK(WS_IsReserved(req->ws));
		QCHECK_NN(req->vary_b);
		QCHECK_NN(req->vary_e);
	} else {
		QCHECK(req->vary_b == NULL);
		QCHECK(req->vary_e == NULL);
		(void)WS_ReserveAll(req->ws);
	}
	req->vary_b = static_cast<uint8_t *>(WS_Reservation(req->ws));
	req->vary_e = (uint8_t *)req->ws->r;
	req->vary_room = (unsigned)(req->vary_e - req->vary_b);
	if (req->vary_b + 2 < req->vary_e)
		req->vary_b[2] = '\0';
}

// Gives up on the request's record: it cannot hold what this lookup needs.
static int
qry_exhausted(struct req *req)
{
	if (req->vary_e - req->vary_b >= QRY_ENDMARK_LEN)
		memcpy(req->vary_b, qry_endmark, sizeof qry_endmark);
	return (0);
}

int
QRY_Match(struct req *req, const uint8_t *vary)
{
	uint8_t *vsp;
	const char *h, *e;
	unsigned ln;
	int i;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(req->vary_b);
	QCHECK_NN(req->vary_e);
	QCHECK_NN(vary);
	vsp = req->vary_b;

	while (vary[2] != 0) {
		if (req->vary_e - vsp < QRY_ENDMARK_LEN)
			return (qry_exhausted(req));
		i = qry_cmp(vary, vsp);
		if (i == 1) {
			// Not built here yet: the request's entry for this
			// name, with the end marker after it.
			if (http_GetHdr(req->http, (const char *)vary + 2, &h)) {
				e = qry_trim(h);
				if ((size_t)(e - h) > QRY_MAXVAL)
					return (qry_exhausted(req));
				ln = (unsigned)(e - h);
			} else {
				h = NULL;
				ln = QRY_ABSENT;
			}
			if ((size_t)(req->vary_e - vsp) < 4U + vary[2] +
			    (h != NULL ? ln : 0) + QRY_ENDMARK_LEN)
				return (qry_exhausted(req));
			vsp[0] = (uint8_t)(ln >> 8);
			vsp[1] = (uint8_t)ln;
			memcpy(vsp + 2, vary + 2, vary[2] + 2U);
			if (h != NULL)
				memcpy(vsp + 4 + vary[2], h, ln);
			i = (int)qry_entlen(vsp);
			memcpy(vsp + i, qry_endmark, sizeof qry_endmark);
			QCHECK(QRY_Validate(req->vary_b) ==
			    (unsigned)(vsp - req->vary_b) + (unsigned)i +
			    QRY_ENDMARK_LEN);
			i = qry_cmp(vary, vsp);
			QCHECK(i == 0 || i == 2);
		}
		if (i == 2)
			return (0);
		vsp += qry_entlen(vsp);
		vary += qry_entlen(vary);
	}
	return (1);
}

void
QRY_Finish(struct req *req, enum qry_finish_flag flg)
{
	uint8_t *p = NULL;
	unsigned l;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(req->vary_b);
	QCHECK_NN(req->vary_e);

	if (req->vary_e - req->vary_b <= 2) {
		req->vary_b = NULL;
		req->vary_e = NULL;
		WS_Release(req->ws, 0);
		WS_MarkOverflow(req->ws);
		return;
	}
	l = QRY_Validate(req->vary_b);
	if (flg == KEEP && l > QRY_ENDMARK_LEN) {
		p = static_cast<uint8_t *>(malloc(l));
		if (p != NULL)
			memcpy(p, req->vary_b, l);
	}
	WS_Release(req->ws, 0);
	req->vary_b = p;
	req->vary_e = NULL;
}

void
QRY_Clear(struct req *req)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK(req->vary_e == NULL);
	free(req->vary_b);
	req->vary_b = NULL;
}
