// The receive side of an HTTP/2 connection's protocol: the frame types and
// settings, one frame read, checked and dispatched, the control frames and
// the verdicts that reset a stream or end the connection.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "qas.h"
#include "qhtc.h"
#include "qht.h"
#include "qlck.h"
#include "qmgt.h"
#include "qreq.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "http2/http2.h"

static uint32_t
h2_rd32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
	    (uint32_t)p[2] << 8 | p[3]);
}

static uint16_t
h2_rd16(const uint8_t *p)
{
	return ((uint16_t)(p[0] << 8 | p[1]));
}

static void
h2_log(struct h2_sess *h2, enum QSL_tag_e tag, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));

static void
h2_log(struct h2_sess *h2, enum QSL_tag_e tag, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	Lck_Lock(&h2->sess->mtx);
	QSLbv(h2->qsl, tag, fmt, ap);
	Lck_Unlock(&h2->sess->mtx);
	va_end(ap);
}

/*--------------------------------------------------------------------
 * Settings.
 */

#define H2__SETTER(fld)							\
	static void							\
	h2_setting_##fld(struct h2_settings *s, uint32_t v)		\
	{								\
		s->fld = v;						\
	}
H2__SETTER(header_table_size)
H2__SETTER(enable_push)
H2__SETTER(max_concurrent_streams)
H2__SETTER(initial_window_size)
H2__SETTER(max_frame_size)
H2__SETTER(max_header_list_size)
#undef H2__SETTER

#define H2__SETTING(U, l, id, def, mn, mx, err)				\
	static const struct h2_setting_s H2_SET_##U[1] = {{		\
		#l, h2_setting_##l, id, def, mn, mx, err		\
	}};
H2__SETTING(HEADER_TABLE_SIZE, header_table_size, 1, 4096, 0, 0xffffffff,
    NULL)
H2__SETTING(ENABLE_PUSH, enable_push, 2, 1, 0, 1, H2CE_PROTOCOL_ERROR)
H2__SETTING(MAX_CONCURRENT_STREAMS, max_concurrent_streams, 3, 0xffffffff,
    0, 0xffffffff, NULL)
H2__SETTING(INITIAL_WINDOW_SIZE, initial_window_size, 4, 65535, 0,
    0x7fffffff, H2CE_FLOW_CONTROL_ERROR)
H2__SETTING(MAX_FRAME_SIZE, max_frame_size, 5, 16384, 16384, 0xffffff,
    H2CE_PROTOCOL_ERROR)
H2__SETTING(MAX_HEADER_LIST_SIZE, max_header_list_size, 6, 0x7fffffff, 0,
    0xffffffff, NULL)
#undef H2__SETTING

const struct h2_setting_s * const h2_setting_tbl[H2_SETTINGS_N] = {
	NULL,
	H2_SET_HEADER_TABLE_SIZE,
	H2_SET_ENABLE_PUSH,
	H2_SET_MAX_CONCURRENT_STREAMS,
	H2_SET_INITIAL_WINDOW_SIZE,
	H2_SET_MAX_FRAME_SIZE,
	H2_SET_MAX_HEADER_LIST_SIZE,
};

const struct h2_settings H2_proto_settings = {
	4096, 1, 0xffffffff, 65535, 16384, 0x7fffffff
};

// The send windows of the open streams follow a new initial window; each
// sender whose window turns positive is woken, and a window pushed past
// what a window may hold is the client's error.
static h2_error
h2_win_adjust(const struct h2_sess *h2, uint32_t oldval, uint32_t newval)
{
	struct h2_req *r2;
	int64_t d = (int64_t)newval - (int64_t)oldval;
	h2_error ret = NULL;

	Lck_AssertHeld(&h2->sess->mtx);
	QTAILQ_FOREACH(r2, &h2->streams, list) {
		QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
		if (r2->stream == 0)
			continue;
		if (r2->state != H2_S_IDLE && r2->state != H2_S_OPEN &&
		    r2->state != H2_S_CLOS_REM)
			continue;
		r2->t_window += d;
		r2->t_spent = 0;
		if (r2->t_window > 0x7fffffff)
			ret = H2CE_FLOW_CONTROL_ERROR;
		else if (d > 0 && r2->t_window >= std::max<int64_t>(
		    r2->t_need, 1) && r2->cond != NULL)
			QCHECK_Z(pthread_cond_signal(r2->cond));
	}
	return (ret);
}

h2_error
h2_set_setting(struct h2_sess *h2, const uint8_t *d)
{
	const struct h2_setting_s *s;
	uint16_t x;
	uint32_t y;
	h2_error ret = NULL;

	x = h2_rd16(d);
	y = h2_rd32(d + 2);
	if (x == 0 || x >= H2_SETTINGS_N) {
		h2_log(h2, SLT_Debug,
		    "H2SETTING unknown setting 0x%04x=%08x (ignored)", x, y);
		return (NULL);
	}
	s = h2_setting_tbl[x];
	QCHECK_NN(s);
	if (y < s->minval || y > s->maxval) {
		h2_log(h2, SLT_Debug, "H2SETTING invalid %s=0x%08x",
		    s->name, y);
		QCHECK_NN(s->range_error);
		if (!DO_DEBUG(DBG_H2_NOCHECK))
			return (s->range_error);
	}
	Lck_Lock(&h2->sess->mtx);
	if (s == H2_SET_INITIAL_WINDOW_SIZE)
		ret = h2_win_adjust(h2,
		    h2->remote_settings.initial_window_size, y);
	QSLb(h2->qsl, SLT_Debug, "H2SETTING %s=0x%08x", s->name, y);
	s->setfunc(&h2->remote_settings, y);
	Lck_Unlock(&h2->sess->mtx);
	return (ret);
}

/*--------------------------------------------------------------------
 * Control frames.
 */

static h2_error
h2_rx_priority(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	(void)wrk;
	(void)h2;
	(void)r2;
	return (NULL);
}

static h2_error
h2_rx_push_promise(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	(void)wrk;
	(void)h2;
	(void)r2;
	return (H2CE_PROTOCOL_ERROR);
}

static h2_error
h2_rx_ping(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	(void)r2;
	if (h2->rxf_len != 8)
		return (H2CE_FRAME_SIZE_ERROR);
	if (h2->rxf_flags & H2FF_PING_ACK) {
		if (!h2_rtt_answers(h2, h2->rxf_data))
			return (H2SE_PROTOCOL_ERROR);
		h2_rtt_answered(h2);
		return (NULL);
	}
	H2_Send_Get(wrk, h2, h2->req0);
	H2_Send_Frame(wrk, h2, H2_F_PING, H2FF_PING_ACK, 8, 0, h2->rxf_data);
	H2_Send_Rel(h2, h2->req0);
	return (NULL);
}

static h2_error
h2_rx_settings(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	const uint8_t *p;
	h2_error ret;
	uint32_t u, least = UINT32_MAX;

	(void)r2;
	if (h2->rxf_flags & H2FF_SETTINGS_ACK) {
		if (h2->rxf_len > 0)
			return (H2CE_FRAME_SIZE_ERROR);
		// The client now decodes with our table size: ours may
		// shrink to it.
		if (h2->dectbl->protomax > h2->local_settings.header_table_size)
			QCHECK_Z(QHT_SetProtoMax(h2->dectbl,
			    h2->local_settings.header_table_size));
		// and its streams have the window we advertised
		h2_rx_acked(wrk, h2);
		return (NULL);
	}
	if (h2->rxf_len % 6)
		return (H2CE_PROTOCOL_ERROR);
	p = h2->rxf_data;
	for (u = 0; u < h2->rxf_len; u += 6) {
		ret = h2_set_setting(h2, p + u);
		if (ret != NULL)
			return (ret);
		if (h2_rd16(p + u) == H2_SET_HEADER_TABLE_SIZE->ident &&
		    h2_rd32(p + u + 2) < least)
			least = h2_rd32(p + u + 2);
	}
	H2_Send_Get(wrk, h2, h2->req0);
	// From the acknowledgement on the client decodes with its new table
	// size: the next block we send announces ours.
	Lck_Lock(&h2->sess->mtx);
	h2_enc_tbl_adopt(h2, least);
	Lck_Unlock(&h2->sess->mtx);
	H2_Send_Frame(wrk, h2, H2_F_SETTINGS, H2FF_SETTINGS_ACK, 0, 0, NULL);
	H2_Send_Rel(h2, h2->req0);
	return (NULL);
}

static h2_error
h2_rx_goaway(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	uint32_t code;
	h2_error e;

	(void)wrk;
	(void)r2;
	if (h2->rxf_len < 8)
		return (H2CE_FRAME_SIZE_ERROR);
	h2->goaway = 1;
	h2->goaway_last_stream = h2_rd32(h2->rxf_data);
	code = h2_rd32(h2->rxf_data + 4);
	e = code < H2_CONN_ERRORS && conn_errors[code] != NULL ?
	    conn_errors[code] : H2NN_ERROR;
	h2_sess_error(h2, e);
	h2_log(h2, SLT_Debug, "GOAWAY %s", e->name);
	return (h2_ld(h2->error));
}

static h2_error
h2_rx_window_update(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	uint32_t wu;
	int64_t w;
	h2_error h2e;
	int kick;

	(void)wrk;
	if (h2->rxf_len != 4)
		return (H2CE_FRAME_SIZE_ERROR);
	wu = h2_rd32(h2->rxf_data) & ~(1U << 31);
	Lck_Lock(&h2->sess->mtx);
	// Opening again what our DATA took is what a reading client must do;
	// a window opened any further asks for nothing yet.
	if (r2 != NULL && wu > 0 && wu <= r2->t_unopened) {
		r2->t_unopened -= wu;
	} else {
		if (r2 != NULL)
			r2->t_unopened = 0;
		h2e = h2_frame_charge(h2, 1);
		if (h2e != NULL || wu == 0 || r2 == NULL) {
			Lck_Unlock(&h2->sess->mtx);
			if (h2e == NULL && wu == 0)
				h2e = H2SE_PROTOCOL_ERROR;
			return (h2e);
		}
	}
	r2->t_window += wu;
	r2->t_spent = 0;
	w = r2->t_window;
	// Tasks waiting for the window are woken once it holds what they
	// wait for, not for each byte a client opens.
	if (r2 == h2->req0) {
		if (w >= r2->t_need) {
			QCHECK_Z(pthread_cond_broadcast(&h2->winupd_cond));
			r2->t_need = 0;
		}
	} else if (r2->cond != NULL && w >= r2->t_need) {
		QCHECK_Z(pthread_cond_signal(r2->cond));
	}
	kick = h2_park_winupd(h2, r2);
	Lck_Unlock(&h2->sess->mtx);
	if (kick)
		h2_park_kick(h2);
	if (w > 0x7fffffff)
		return (H2SE_FLOW_CONTROL_ERROR);
	return (NULL);
}

// The budget of RST_STREAM frames on streams that had hardly started; the
// h2 module changes its fields under the lock while this thread reads them.
// Without a stream (one already gone) the reset always counts.
static h2_error
h2_rapid_reset(struct h2_sess *h2, const struct h2_req *r2)
{
	int64_t limit = h2_ld(h2->rapid_reset_limit);
	qtim_dur period = h2_ld(h2->rapid_reset_period);
	qtim_real now;
	double b;

	if (limit == 0)
		return (NULL);
	now = QTIM_real();
	if (r2 != NULL) {
		QCHECK(r2->t_first != 0);
		if (now - r2->t_first > h2_ld(h2->rapid_reset))
			return (NULL);
	}
	b = h2_ld(h2->rst_budget) + (now - h2_ld(h2->last_rst)) *
	    (double)limit / period;
	if (b > (double)limit)
		b = (double)limit;
	h2_st(h2->last_rst, now);
	h2_st(h2->rst_budget, b);
	if (b < 1.0) {
		h2_log(h2, SLT_Error, "H2: Hit RST limit. Closing session.");
		return (H2CE_RAPID_RESET);
	}
	h2_st(h2->rst_budget, b - 1.0);
	return (NULL);
}

h2_error
h2_frame_charge(struct h2_sess *h2, double cost)
{
	double b, lim;
	qtim_real now;

	Lck_AssertHeld(&h2->sess->mtx);
	if (h2->frame_budget_limit == 0 || cost <= 0)
		return (NULL);
	lim = (double)h2->frame_budget_limit;
	now = QTIM_real();
	b = h2->frame_budget + (now - h2->last_frame) * lim /
	    h2_ld(h2->rapid_reset_period);
	if (b > lim)
		b = lim;
	h2->last_frame = now;
	if (b < cost) {
		h2->frame_budget = 0;
		QSLb(h2->qsl, SLT_Error,
		    "H2: Hit frame budget. Closing session.");
		return (H2CE_ENHANCE_YOUR_CALM);
	}
	h2->frame_budget = b - cost;
	return (NULL);
}

h2_error
h2_block_charge(struct h2_sess *h2)
{
	const struct h2h_decode *d = h2->decode;
	uint64_t over;
	h2_error h2e;

	if (d->cost_out <= 8 * d->cost_in)
		return (NULL);
	over = (d->cost_out - 8 * d->cost_in) >> 10;
	if (over == 0)
		return (NULL);
	Lck_Lock(&h2->sess->mtx);
	h2e = h2_frame_charge(h2, (double)over);
	Lck_Unlock(&h2->sess->mtx);
	return (h2e);
}

// What a frame costs against the frame budget: one for each kind that
// makes us work without asking for any response data. A WINDOW_UPDATE's
// cost depends on what our DATA took of the window: its handler charges it.
static double
h2_frame_cost(const struct h2_sess *h2, h2_frame h2f)
{
	// (the answer to a PING of ours is ours to pay for)
	if (h2f == H2_F_PING && (h2->rxf_flags & H2FF_PING_ACK) &&
	    h2->rxf_len == 8 && h2_rtt_answers(h2, h2->rxf_data))
		return (0);
	if (h2f == NULL || h2f == H2_F_PING || h2f == H2_F_SETTINGS ||
	    h2f == H2_F_PRIORITY)
		return (1);
	if (h2f != H2_F_DATA || (h2->rxf_flags & H2FF_DATA_END_STREAM))
		return (0);
	if (h2->rxf_len == 0)
		return (1);
	if ((h2->rxf_flags & H2FF_DATA_PADDED) &&
	    (uint32_t)h2->rxf_data[0] + 1 >= h2->rxf_len)
		return (1);
	return (0);
}

static h2_error
h2_rx_rst_stream(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	uint32_t code;
	h2_error e, ret;

	if (h2->rxf_len != 4)
		return (H2CE_FRAME_SIZE_ERROR);
	if (r2 == NULL)
		return (NULL);
	ret = h2_rapid_reset(h2, r2);
	// The client has closed the stream: nothing we send answers it with
	// a RST_STREAM of ours.
	Lck_Lock(&h2->sess->mtx);
	h2_st(r2->rst_sent, 1);
	Lck_Unlock(&h2->sess->mtx);
	code = h2_rd32(h2->rxf_data);
	e = code < H2_STREAM_ERRORS && stream_errors[code] != NULL ?
	    stream_errors[code] : H2NN_ERROR;
	h2_kill_req(wrk, h2, r2, e);
	return (ret);
}

/*--------------------------------------------------------------------
 * The frame table.
 */

#define PE	H2CE_PROTOCOL_ERROR
#define H2__FRAME(n, fn, t, fl, sz, snz, sid, win, cont, fin, ovh)	\
	const struct h2_frame_s H2_F_##n[1] = {{			\
		#n, fn, t, fl, sz, snz, sid, win, cont, fin, ovh	\
	}};
H2__FRAME(DATA, h2_rx_data, 0, 0x09, PE, NULL, PE, 1, H2_F_DATA, 0x01, 0)
H2__FRAME(HEADERS, h2_rx_headers, 1, 0x2d, PE, NULL, NULL, 0,
    H2_F_CONTINUATION, 0x04, 0)
H2__FRAME(PRIORITY, h2_rx_priority, 2, 0x00, PE, NULL, NULL, 0, NULL, 0, 1)
H2__FRAME(RST_STREAM, h2_rx_rst_stream, 3, 0x00, PE, NULL, PE, 0, NULL, 0,
    1)
H2__FRAME(SETTINGS, h2_rx_settings, 4, 0x01, NULL, PE, PE, 0, NULL, 0, 1)
H2__FRAME(PUSH_PROMISE, h2_rx_push_promise, 5, 0x0c, PE, NULL, PE, 0,
    H2_F_CONTINUATION, 0x04, 2)
H2__FRAME(PING, h2_rx_ping, 6, 0x01, NULL, PE, PE, 0, NULL, 0, 1)
H2__FRAME(GOAWAY, h2_rx_goaway, 7, 0x00, NULL, PE, PE, 0, NULL, 0, 1)
H2__FRAME(WINDOW_UPDATE, h2_rx_window_update, 8, 0x00, NULL, NULL, PE, 0,
    NULL, 0, 1)
H2__FRAME(CONTINUATION, h2_rx_continuation, 9, 0x04, PE, NULL, PE, 0,
    H2_F_CONTINUATION, 0x04, 0)
#undef H2__FRAME
#undef PE

const h2_frame h2flist[H2_FRAME_TYPES] = {
	H2_F_DATA, H2_F_HEADERS, H2_F_PRIORITY, H2_F_RST_STREAM,
	H2_F_SETTINGS, H2_F_PUSH_PROMISE, H2_F_PING, H2_F_GOAWAY,
	H2_F_WINDOW_UPDATE, H2_F_CONTINUATION,
};

/*--------------------------------------------------------------------
 * One frame.
 */

// The streams a connection we end cuts, its client having broken no rule
// (a GOAWAY NO_ERROR), each get their RST_STREAM ahead of the GOAWAY: a
// stream no task took is REFUSED_STREAM (the client may send it again),
// one begun CANCEL. A GOAWAY alone names them as taken and leaves the
// client to learn of each one's end from the connection's close. Their
// errors are set first, so that no DATA of theirs follows the reset; the
// turn is held throughout, so that none ends meanwhile. Receive thread,
// which alone adds or deletes records.
static void
h2_tx_cut(struct worker *wrk, struct h2_sess *h2)
{
	struct h2_req *r2;
	h2_error e;

	Lck_Lock(&h2->sess->mtx);
	h2_streams_stop(h2, H2SE_CANCEL, 1);
	Lck_Unlock(&h2->sess->mtx);
	H2_Send_Get(wrk, h2, h2->req0);
	QTAILQ_FOREACH(r2, &h2->streams, list) {
		if (r2 == h2->req0)
			continue;
		Lck_Lock(&h2->sess->mtx);
		e = NULL;
		if (r2->counted && !r2->rst_sent)
			e = r2->waiting || (r2->state == H2_S_OPEN &&
			    r2->req != NULL && r2->req == h2->new_req) ?
			    H2SE_REFUSED_STREAM : H2SE_CANCEL;
		Lck_Unlock(&h2->sess->mtx);
		if (e != NULL)
			(void)H2_Send_RST(wrk, h2, h2->req0, r2->stream, e);
	}
	H2_Send_Rel(h2, h2->req0);
}

void
h2_tx_goaway(struct worker *wrk, struct h2_sess *h2, h2_error h2e)
{
	uint8_t b[8];

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	QCHECK_NN(h2e);
	if (h2->goaway || !h2e->send_goaway)
		return;
	h2_rst_flush(wrk, h2);
	if (h2e->val == H2CE_NO_ERROR->val)
		h2_tx_cut(wrk, h2);
	h2->goaway = 1;
	b[0] = (uint8_t)(h2->highest_stream >> 24);
	b[1] = (uint8_t)(h2->highest_stream >> 16);
	b[2] = (uint8_t)(h2->highest_stream >> 8);
	b[3] = (uint8_t)h2->highest_stream;
	b[4] = (uint8_t)(h2e->val >> 24);
	b[5] = (uint8_t)(h2e->val >> 16);
	b[6] = (uint8_t)(h2e->val >> 8);
	b[7] = (uint8_t)h2e->val;
	H2_Send_Get(wrk, h2, h2->req0);
	H2_Send_Frame(wrk, h2, H2_F_GOAWAY, 0, sizeof b, 0, b);
	H2_Send_Rel(h2, h2->req0);
}

static void
h2_qsl_frame(const struct h2_sess *h2, const uint8_t *hdr)
{
	struct qsb *qsb;
	uint32_t u;

	if (QSL_tag_is_masked(SLT_H2RxHdr) && QSL_tag_is_masked(SLT_H2RxBody))
		return;
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	if (h2->rxf_type < H2_FRAME_TYPES)
		QSB_cat(qsb, h2flist[h2->rxf_type]->name);
	else
		QSB_quote(qsb, hdr + 3, 1, QSB_QUOTE_HEX);
	QSB_printf(qsb, "[%u] ", h2->rxf_len);
	QSB_printf(qsb, "%02x", h2->rxf_flags);
	QSB_cat(qsb, " ");
	for (u = 5; u < 9; u++)
		QSB_printf(qsb, "%02x", hdr[u]);
	if (h2->rxf_len > 0) {
		QSB_cat(qsb, " ");
		for (u = 0; u < h2->rxf_len; u++)
			QSB_printf(qsb, "%02x", h2->rxf_data[u]);
	}
	QCHECK_Z(QSB_finish(qsb));
	Lck_Lock(&h2->sess->mtx);
	QSLb_bin(h2->qsl, SLT_H2RxHdr, H2_FRAME_HDR, hdr);
	if (h2->rxf_len > 0)
		QSLb_bin(h2->qsl, SLT_H2RxBody, h2->rxf_len, h2->rxf_data);
	QSLb(h2->qsl, SLT_Debug, "H2RXF %s", QSB_data(qsb));
	Lck_Unlock(&h2->sess->mtx);
	QSB_destroy(&qsb);
}

static int
h2_procframe(struct worker *wrk, struct h2_sess *h2, h2_frame h2f)
{
	struct h2_req *r2;
	h2_error h2e = NULL;
	int sent;

	if (h2f == NULL) {
		h2->bogosity++;
		h2_log(h2, SLT_Debug, "H2: Unknown frame type 0x%02x (ignored)",
		    (unsigned)h2->rxf_type);
		Lck_Lock(&h2->sess->mtx);
		h2->srq->acct.req_bodybytes += h2->rxf_len;
		Lck_Unlock(&h2->sess->mtx);
		return (1);
	}
	if (h2->rxf_flags & ~h2f->flags) {
		h2->bogosity++;
		h2_log(h2, SLT_Debug, "H2: Unknown flags 0x%02x on %s (ignored)",
		    (uint8_t)(h2->rxf_flags & ~h2f->flags), h2f->name);
		h2->rxf_flags &= h2f->flags;
	}

	if (h2->rxf_stream != 0) {
		if (h2f->act_snonzero != NULL) {
			h2e = h2f->act_snonzero;
		} else if (h2->rxf_stream > h2->highest_stream &&
		    h2f->act_sidle != NULL &&
		    !(h2f == H2_F_CONTINUATION &&
		    h2->rxf_stream == h2->refused_stream)) {
			// the rest of a refused block names a stream that
			// was never opened
			h2e = h2f->act_sidle;
		} else if ((h2->rxf_stream & 1) == 0) {
			h2_log(h2, SLT_Debug, "H2: illegal stream (=%u)",
			    h2->rxf_stream);
			h2e = H2CE_PROTOCOL_ERROR;
		}
	} else if (h2f->act_szero != NULL) {
		h2e = h2f->act_szero;
	}

	r2 = NULL;
	if (h2e == NULL) {
		// The index changes on this thread alone: no lock to look.
		r2 = h2_stidx_get(&h2->stidx, h2->rxf_stream);
		// a header block is whole before any other frame
		if ((h2->new_req != NULL || h2->refused_stream != 0) &&
		    h2f != H2_F_CONTINUATION)
			h2e = H2CE_PROTOCOL_ERROR;
	}
	if (h2e == NULL) {
		h2e = h2f->rxfunc(wrk, h2, r2);
		if (h2e == NULL)
			return (h2_ld(h2->error) == NULL);
	}
	// A DATA frame refused before its handler counted it.
	if (h2->rxf_uncounted) {
		Lck_Lock(&h2->sess->mtx);
		h2_rx_count(h2, h2f);
		Lck_Unlock(&h2->sess->mtx);
	}

	if (h2->rxf_stream != 0 && !h2e->connection) {
		// the stream's task stops sending, and its slot comes back
		// when the task ends
		// (looked up again: the handler may have deleted it)
		Lck_Lock(&h2->sess->mtx);
		r2 = h2_stidx_get(&h2->stidx, h2->rxf_stream);
		if (r2 != NULL) {
			if (r2->error == NULL)
				h2_st(r2->error, h2e);
			if (r2->cond != NULL)
				QCHECK_Z(pthread_cond_signal(r2->cond));
		}
		Lck_Unlock(&h2->sess->mtx);
		// A refusal of a stream that no task took goes out with the
		// others of the frames read at once.
		// A stream reset already (by us, or by the client) gets no
		// other, and the frames the client sent before it knew cost
		// it nothing.
		sent = 1;
		if (h2e == H2SE_REFUSED_STREAM && r2 == NULL) {
			h2_rst_hold(wrk, h2, h2->rxf_stream);
		} else {
			H2_Send_Get(wrk, h2, h2->req0);
			sent = H2_Send_RST(wrk, h2, h2->req0, h2->rxf_stream,
			    h2e);
			H2_Send_Rel(h2, h2->req0);
		}
		// A reset the client's frame earned costs it as one of its
		// own would: a refusal is our doing and costs nothing.
		if (!sent || h2e == H2SE_REFUSED_STREAM ||
		    h2_ld(h2->error) != NULL)
			return (h2_ld(h2->error) == NULL);
		Lck_Lock(&h2->sess->mtx);
		r2 = h2_stidx_get(&h2->stidx, h2->rxf_stream);
		Lck_Unlock(&h2->sess->mtx);
		h2e = h2_rapid_reset(h2, r2);
		if (h2e == NULL)
			return (1);
	}

	if (h2_ld(h2->error) != NULL)
		return (0);
	h2_sess_error(h2, h2e);
	h2_tx_goaway(wrk, h2, h2e);
	return (0);
}

enum htc_status_e
h2_frame_complete(struct http_conn *htc)
{
	struct h2_sess *h2;
	uint32_t l;
	size_t n;
	const uint8_t *p;

	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	h2 = static_cast<struct h2_sess *>(htc->priv);
	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	n = (size_t)(htc->rxbuf_e - htc->rxbuf_b);
	if (n < H2_FRAME_HDR)
		return (HTC_S_MORE);
	p = reinterpret_cast<const uint8_t *>(htc->rxbuf_b);
	l = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
	// A frame longer than we allow is refused on its header, before
	// its payload fills the buffer (its length kept for the log: the
	// buffer goes back to the workspace).
	if (l > h2->local_settings.max_frame_size) {
		h2->rxf_len = l;
		return (HTC_S_JUNK);
	}
	if (n < H2_FRAME_HDR + (size_t)l)
		return (HTC_S_MORE);
	return (HTC_S_COMPLETE);
}

// The client has closed the connection (or reset it). Between frames, with
// every request it began sent whole, that is a remote close, as on HTTP/1;
// a request body it left unfinished, or a frame or header block cut short,
// is that failure. Nothing is sent to a peer that has gone. A failed write
// may have found the peer gone first: the reason read here replaces its
// plain remote close.
static void
h2_peer_closed(struct h2_sess *h2)
{
	const struct h2_req *r2;
	h2_error e = H2CE_PEER_CLOSED, old;

	if (h2->htc->rxbuf_e > h2->htc->rxbuf_b || h2->new_req != NULL ||
	    h2->refused_stream != 0)
		e = H2CE_PEER_CLOSED_FRAME;
	Lck_Lock(&h2->sess->mtx);
	QTAILQ_FOREACH(r2, &h2->streams, list)
		if (r2 != h2->req0 && r2->state == H2_S_OPEN &&
		    (r2->req == NULL || r2->req != h2->new_req))
			e = H2CE_PEER_CLOSED_BODY;
	QSLb(h2->qsl, SLT_Debug, "H2: %s", e->txt);
	Lck_Unlock(&h2->sess->mtx);
	old = NULL;
	if (!std::atomic_ref<h2_error>(h2->error).compare_exchange_strong(
	    old, e, std::memory_order_acq_rel) && old == H2CE_PEER_CLOSED)
		(void)std::atomic_ref<h2_error>(h2->error)
		    .compare_exchange_strong(old, e,
		    std::memory_order_acq_rel);
}

void
h2_rx_count(struct h2_sess *h2, h2_frame h2f)
{
	Lck_AssertHeld(&h2->sess->mtx);
	h2->srq->acct.req_hdrbytes += H2_FRAME_HDR;
	if (h2f != NULL && h2f->overhead)
		h2->srq->acct.req_bodybytes += h2->rxf_len;
	h2->rxf_uncounted = 0;
}

// A frame that the last read brought whole behind the one just taken is
// taken where it lies: moving all that follows a frame to the front of
// the buffer, and the workspace's release and reservation around it, cost
// a client that sends small frames a copy of the rest of its read and
// more for each. The workspace holds nothing but the frames read, so the
// reservation stays while such frames are taken. A frame not whole yet is
// moved, once, before the next read (the caller's HTC_RxInit, when this
// returns 0).
int
h2_rx_next(struct h2_sess *h2)
{
	struct http_conn *htc = h2->htc;
	int whole = 0;

	if (htc->pipeline_b != NULL) {
		htc->rxbuf_b = htc->pipeline_b;
		htc->rxbuf_e = htc->pipeline_e;
		whole = h2_frame_complete(htc) == HTC_S_COMPLETE;
	}
	if (!whole || !WS_IsReserved(h2->ws)) {
		if (WS_IsReserved(h2->ws))
			WS_Release(h2->ws, 0);
		if (!whole)
			return (0);
		(void)WS_ReqPipeline(h2->ws, NULL, NULL);
	}
	QCHECK(htc->rxbuf_b >= h2->ws->f);
	QCHECK(htc->rxbuf_e <= h2->ws->r);
	htc->pipeline_b = NULL;
	htc->pipeline_e = NULL;
	return (1);
}

int
h2_rxframe(struct worker *wrk, struct h2_sess *h2)
{
	enum htc_status_e hs;
	h2_error h2e;
	const uint8_t *hdr;
	h2_frame h2f;
	qtim_real now, tn;
	double cost;
	int n;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCHECK(pthread_equal(h2->rxthr, pthread_self()));

	if (h2->goaway) {
		Lck_Lock(&h2->sess->mtx);
		n = h2->open_streams;
		Lck_Unlock(&h2->sess->mtx);
		if (n == 0)
			return (0);
	}
	// The wait for the client's next frame ends in time to look after
	// requests that wait on the connection's tasks. A frame behind DATA
	// that only brought bytes takes that frame's time: reading the clock
	// for each cost a client that sends a byte a frame a fifth of what
	// the frame costs.
	now = h2->rxf_plain ? h2->sess->t_idle : QTIM_real();
	h2->rxf_plain = 0;
	if (h2->t_spill != 0 && h2->t_spill <= now) {
		h2_spill(h2);
		now = QTIM_real();
	}
	hs = h2_frame_complete(h2->htc);
	if (hs != HTC_S_COMPLETE) {
		// Refusals held, and the wake of a body reader, go before the
		// wait for more frames.
		h2_rx_wake(h2);
		if (h2->n_rst_held > 0)
			h2_rst_flush(wrk, h2);
		tn = now + 0.5;
		if (h2->t_spill != 0 && h2->t_spill < tn)
			tn = h2->t_spill;
		// poll(2) counts whole milliseconds, and less than one would
		// have it spin until the time comes.
		if (tn < now + 2e-3)
			tn = now + 2e-3;
		hs = HTC_RxStuff(h2->htc, h2_frame_complete, NULL, NULL, NAN,
		    tn, NAN,
		    (int)(h2->local_settings.max_frame_size + H2_FRAME_HDR));
		now = NAN;
	}
	// else a frame the last read brought whole: nothing to wait for, it
	// came before now, and the workspace stays reserved (h2_rx_next).
	if (hs == HTC_S_TIMEOUT) {
		if (h2->htc->rxbuf_e > h2->htc->rxbuf_b)
			HTC_RxPipeline(h2->htc, h2->htc->rxbuf_b);
		h2_spill(h2);
		h2e = h2_sweep(wrk, h2);
		if (h2e != NULL && h2e->connection) {
			h2_sess_error(h2, h2e);
			h2_tx_goaway(wrk, h2, h2e);
			return (0);
		}
		return (1);
	}
	if (hs == HTC_S_JUNK) {
		h2_log(h2, SLT_Debug, "H2: frame of %u bytes above "
		    "max_frame_size %u", h2->rxf_len,
		    h2->local_settings.max_frame_size);
		h2_sess_error(h2, H2CE_FRAME_SIZE_ERROR);
		h2_tx_goaway(wrk, h2, H2CE_FRAME_SIZE_ERROR);
		return (0);
	}
	if (hs == HTC_S_EOF) {
		h2_peer_closed(h2);
		return (0);
	}
	if (hs != HTC_S_COMPLETE) {
		h2_sess_error(h2, H2CE_ENHANCE_YOUR_CALM);
		h2_tx_goaway(wrk, h2, H2CE_ENHANCE_YOUR_CALM);
		return (0);
	}

	h2->sess->t_idle = isnan(now) ? QTIM_real() : now;
	// A client that keeps sending frames still has its stuck streams
	// looked after. A session a task has ended takes no frame more: a
	// request it opened now would be named by the GOAWAY as taken.
	if (h2_ld(h2->do_sweep) || h2->sess->t_idle >= h2->t_sweep ||
	    h2_ld(h2->error) != NULL) {
		h2e = h2_sweep(wrk, h2);
		if (h2e != NULL && h2e->connection) {
			h2_sess_error(h2, h2e);
			h2_tx_goaway(wrk, h2, h2e);
			return (0);
		}
	}

	hdr = reinterpret_cast<const uint8_t *>(h2->htc->rxbuf_b);
	h2->rxf_len = (uint32_t)hdr[0] << 16 | (uint32_t)hdr[1] << 8 | hdr[2];
	h2->rxf_type = hdr[3];
	h2->rxf_flags = hdr[4];
	h2->rxf_stream = h2_rd32(hdr + 5) & ~(1U << 31);
	h2->rxf_data = const_cast<uint8_t *>(hdr) + H2_FRAME_HDR;
	HTC_RxPipeline(h2->htc,
	    reinterpret_cast<char *>(h2->rxf_data + h2->rxf_len));
	h2_qsl_frame(h2, hdr);

	h2f = h2->rxf_type < H2_FRAME_TYPES ? h2flist[h2->rxf_type] : NULL;
	cost = h2_frame_cost(h2, h2f);
	// A DATA frame that costs nothing is counted by its handler, under
	// the lock it takes anyway: a client that sends a byte a frame would
	// have the lock taken once more for every byte.
	h2->rxf_uncounted = h2f == H2_F_DATA && cost <= 0;
	h2e = NULL;
	if (!h2->rxf_uncounted) {
		Lck_Lock(&h2->sess->mtx);
		h2_rx_count(h2, h2f);
		h2e = h2_frame_charge(h2, cost);
		Lck_Unlock(&h2->sess->mtx);
	}
	if (h2e != NULL) {
		h2_sess_error(h2, h2e);
		h2_tx_goaway(wrk, h2, h2e);
		return (0);
	}
	return (h2_procframe(wrk, h2, h2f));
}
