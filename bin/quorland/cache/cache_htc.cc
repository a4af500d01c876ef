// Connection receive: reads message heads, PROXY headers and frames into a
// workspace reservation, with the protocol's completion test deciding when
// to stop and the caller's deadlines deciding how long to wait.
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "qas.h"
#include "qhtc.h"
#include "qtcp.h"
#include "qtim.h"
#include "qws.h"

// Names receive outcomes as text and runs the read loop that fills a connection's buffer.
// HTC_RxInit comes first: it puts leftover pipelined bytes at the start of a workspace
// reservation, which HTC_RxStuff extends until the completion function is satisfied or a failure
// ends the wait. HTC_RxStuff gives up the reservation on return and keeps the received bytes only
// on completion. HTC_RxPipeline then marks what lies beyond the consumed message, for the next
// HTC_RxInit to pick up.
void
HTC_Status(enum htc_status_e e, const char **name, const char **desc)
{
	switch (e) {
#define HTC__STATUS(en, n, nm, ds)					\
	case en:							\
		*name = nm;						\
		*desc = ds;						\
		return;
	HTC_STATUS(HTC__STATUS)
#undef HTC__STATUS
	default:
		QWRONG("HTC_Status");
	}
}

void
HTC_RxInit(struct http_conn *htc, struct ws *ws)
{
	unsigned l;

	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	QCHECK_NN(ws);
	htc->ws = ws;
	l = WS_ReqPipeline(ws, htc->pipeline_b, htc->pipeline_e);
	htc->rxbuf_b = static_cast<char *>(WS_Reservation(ws));
	htc->rxbuf_e = htc->rxbuf_b + l;
	// These bytes now belong to the receive buffer, and HTC_RxStuff asserts that no pipeline is
	// still pending.
	htc->pipeline_b = NULL;
	htc->pipeline_e = NULL;
}

void
HTC_RxPipeline(struct http_conn *htc, char *p)
{
	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	QCHECK(p >= htc->rxbuf_b);
	QCHECK(p <= htc->rxbuf_e);
	if (p == htc->rxbuf_e) {
		htc->pipeline_b = NULL;
		htc->pipeline_e = NULL;
	} else {
		htc->pipeline_b = p;
		htc->pipeline_e = htc->rxbuf_e;
	}
}

// Exit for every outcome but completion: releasing at rxbuf_b keeps none of the reservation.
static enum htc_status_e
htc_end(struct http_conn *htc, enum htc_status_e hs)
{
	WS_ReleaseP(htc->ws, htc->rxbuf_b);
	return (hs);
}

enum htc_status_e
HTC_RxStuff(struct http_conn *htc, htc_complete_f *func, qtim_real *t1,
    qtim_real *t2, qtim_real ti, qtim_real tn, qtim_dur td, int maxbytes)
{
	enum htc_status_e hs;
	qtim_real now;
	qtim_dur tmo;
	ptrdiff_t r, room;
	int i;

	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	QCHECK_NN(htc->rfd);
	QCHECK(*htc->rfd > 0);
	QCHECK_NN(func);
	QCHECK_NN(htc->ws);
	QCHECK(WS_IsReserved(htc->ws));
	QCHECK(htc->rxbuf_b == WS_Reservation(htc->ws));
	QCHECK(htc->rxbuf_e >= htc->rxbuf_b);
	QCHECK(htc->rxbuf_e <= htc->ws->r);
	QCHECK(!(isnan(tn) && isnan(td)));
	if (t1 != NULL)
		QCHECK(isnan(*t1));

	r = htc->ws->r - htc->rxbuf_b;
	if (htc->rxbuf_e - htc->rxbuf_b == r)
		return (htc_end(htc, HTC_S_OVERFLOW));
	if (maxbytes > r)
		maxbytes = (int)r;

	while (1) {
		now = QTIM_real();
		QCHECK(htc->pipeline_b == NULL);
		QCHECK(htc->pipeline_e == NULL);

		// Testing before reading lets a message that arrived whole as pipelined bytes complete
		// without waiting on the socket.
		hs = func(htc);
		if (hs == HTC_S_OVERFLOW || hs == HTC_S_JUNK)
			return (htc_end(htc, hs));
		if (hs == HTC_S_COMPLETE) {
			WS_ReleaseP(htc->ws, htc->rxbuf_e);
			if (t1 != NULL && isnan(*t1))
				*t1 = now;
			if (t2 != NULL)
				*t2 = now;
			return (HTC_S_COMPLETE);
		}
		if (hs == HTC_S_MORE) {
			if (t1 != NULL && isnan(*t1))
				*t1 = now;
		} else if (hs == HTC_S_EMPTY) {
			htc->rxbuf_e = htc->rxbuf_b;
		} else {
			QWRONG("htc_status_e");
		}

		// ti counts only while nothing has arrived; otherwise tn is an absolute deadline and td
		// caps a single read. With tn 5 seconds away and td at 2, the wait is 2 seconds.
		if (hs == HTC_S_EMPTY && !isnan(ti) && (isnan(tn) || ti < tn)) {
			tmo = ti - now;
		} else if (isnan(tn)) {
			tmo = td;
		} else {
			tmo = tn - now;
			if (!isnan(td) && td < tmo)
				tmo = td;
		}
		QCHECK(!isnan(tmo));

		room = maxbytes - (htc->rxbuf_e - htc->rxbuf_b);
		if (room <= 0)
			return (htc_end(htc, HTC_S_OVERFLOW));

		// A deadline already past still gets one short look, so what
		// has already arrived is not thrown away unread.
		if (tmo <= 0)
			tmo = 1e-3;
		i = QTCP_read(*htc->rfd, htc->rxbuf_e, (size_t)room, tmo);
		if (i > 0) {
			htc->rxbuf_e += i;
			continue;
		}
		if (i == 0 || i == -1)
			return (htc_end(htc, HTC_S_EOF));
		QCHECK(i == -2);
		return (htc_end(htc, hs == HTC_S_EMPTY ?
		    HTC_S_IDLE : HTC_S_TIMEOUT));
	}
}
