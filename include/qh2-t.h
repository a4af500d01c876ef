/*
 * Code: none
 *
 * HTTP/2 sessions, their records: the per-connection session record that
 * lives on the receive thread's stack, and the settings it keeps. */
#ifndef QH2_T_H_INCLUDED
#define QH2_T_H_INCLUDED

#include <pthread.h>
#include <stdint.h>

#include "qht-t.h"
#include "qqueue.h"
#include "qtim-t.h"

#ifdef __cplusplus
extern "C" {
#endif

struct h2_error_s;
struct h2_held_slot;
struct h2_req;
struct h2h_decode;
struct http_conn;
struct qsl_log;
struct req;
struct sess;
struct ws;

/* An error descriptor, compared by identity; "no error" is null. */
typedef const struct h2_error_s *h2_error;

/* Scratch for the names and values of a refused block. */
#define H2_DISCARD_SCRATCH	256

/* The most table an encoder of our header blocks takes: they index no
 * entry of their own, so the client's default is all they ever announce. */
#define H2_ENC_TBLMAX		4096

/* The bytes of table size updates at the start of one block at most: two
 * of at most H2_ENC_TBLMAX, three bytes each. */
#define H2_ENC_UPDMAX		6

/* The six settings, in the order of their identifiers 1 to 6. */
struct h2_settings {
	uint32_t		header_table_size;
	uint32_t		enable_push;
	uint32_t		max_concurrent_streams;
	uint32_t		initial_window_size;
	uint32_t		max_frame_size;
	uint32_t		max_header_list_size;
};

/* The stream records of a session by their ids: open addressing with
 * linear probing, 1 << bits slots, never more than half of them taken; a
 * slot keeps its id so that a lookup reads no record but the one found. */
struct h2_stslot {
	uint32_t		id;
	struct h2_req		*r2;
};

struct h2_stidx {
	struct h2_stslot	*slot;
	uint32_t		bits;
	uint32_t		n;
};

/* The refusals a receive thread sends together. */
#define H2_RST_HELD	32

/* One HTTP/2 connection.  The receive thread alone writes refcnt,
 * highest_stream, new_req, the rxf_ fields, dectbl and decode; the client
 * session's mutex guards the streams, windows and the transmit queue. */
struct h2_sess {
	uint32_t			magic;
#define H2_SESS_MAGIC			0xa16f7e4b
	pthread_t			rxthr;
	pthread_cond_t			*cond;
	pthread_cond_t			winupd_cond;
	struct sess			*sess;
	int				refcnt;
	int				open_streams;
	uint32_t			highest_stream;
	int				goaway;
	int				bogosity;
	int				do_sweep;
	struct h2_req			*req0;
	QTAILQ_HEAD(h2_streams_head, h2_req) streams;
	/* the same records by id, changed with the list */
	struct h2_stidx			stidx;
	struct req			*srq;
	struct ws			*ws;
	struct http_conn		*htc;
	struct qsl_log			*qsl;
	struct h2h_decode		*decode;
	struct qht_table		dectbl[1];
	uint32_t			rxf_len;
	uint32_t			rxf_type;
	uint32_t			rxf_flags;
	uint32_t			rxf_stream;
	uint8_t				*rxf_data;
	/* the frame's bytes are yet to be counted, by its handler; the last
	 * frame was DATA that only brought bytes, waiting for nothing */
	int				rxf_uncounted;
	int				rxf_plain;
	struct h2_settings		remote_settings;
	struct h2_settings		local_settings;
	/* the table size our header blocks are encoded for (the client's
	 * header table size, at most H2_ENC_TBLMAX), and the updates that
	 * the next block owes it: the least size since the last block, then
	 * the current one; under the client session's mutex */
	uint32_t			enc_tblmax;
	uint32_t			enc_tblmin;
	int				enc_tblupd;
	struct req			*new_req;
	uint32_t			goaway_last_stream;
	QTAILQ_HEAD(h2_txqueue_head, h2_req) txqueue;
	h2_error			error;
	qtim_dur			rapid_reset;
	int64_t				rapid_reset_limit;
	qtim_dur			rapid_reset_period;
	double				rst_budget;
	qtim_real			last_rst;
	/* a HEADERS block refused before any request was made for it, still
	 * decoded to keep the table in step: its stream, or 0 */
	uint32_t			refused_stream;
	char				discard[H2_DISCARD_SCRATCH];
	/* frames that cost work and ask for no response data, counted
	 * like rapid resets; under the client session's mutex */
	double				frame_budget;
	int64_t				frame_budget_limit;
	qtim_real			last_frame;
	/* streams with a task, and requests waiting on the session for one;
	 * the threads that tasks waiting on the client hold (at most
	 * h2_max_stream_tasks: two for a request whose body is still coming,
	 * its task and the fetch that reads the body, one for a task waiting
	 * for the client's window), and how many of those tasks wait for a
	 * window; under the mutex */
	int				stream_tasks;
	int				stream_waiting;
	/* of the waiting requests, those whose body is still coming */
	int				waiting_body;
	int				cw_threads;
	int				cw_window;
	/* tasks given that have not begun to run yet (atomic) */
	int				tasks_pending;
	QTAILQ_HEAD(h2_waitq_head, h2_req) waitq;
	/* responses parked on the connection until their client opens its
	 * windows, and whether the task that sends them runs (both under
	 * the mutex) */
	QTAILQ_HEAD(h2_parkq_head, h2_req) parkq;
	int				park_running;
	/* fetches of its streams that their readers may hold back (a
	 * thread and an origin connection each, as a slow HTTP/1 reader's
	 * fetch): parked responses whose fetch still runs, and fetches
	 * begun that may turn out so; under the mutex */
	int				park_fetching;
	/* requests whose fetch waits for one of those to end, in the order
	 * they came (under the mutex) */
	QTAILQ_HEAD(h2_gateq_head, h2_req) gateq;
	int				stream_gated;
	/* when a stream task last started a request, and that request
	 * (under the mutex); when the receive thread looks again whether a
	 * waiting request needs a task of its own (its own field; 0: not
	 * before the next frame) */
	qtim_real			t_task;
	const struct h2_req		*r2_task;
	qtim_real			t_spill;
	/* request bodies (the receive side): whether the client has
	 * acknowledged our SETTINGS, so that streams have the initial window
	 * we advertised instead of the protocol's; the window a stream whose
	 * body a task reads is opened to; when body bytes last came for a
	 * stream with a task, and when the sweep looks next (receive thread
	 * alone) */
	int				rx_acked;
	uint32_t			rx_window_full;
	/* until then, what the connection's window is to be opened by, not
	 * opened yet */
	uint32_t			rx_owed;
	/* the stream whose body reader is woken once the frames read so far
	 * are done, not for each (0: none; receive thread alone) */
	uint32_t			rx_wake;
	qtim_real			t_rxbody;
	qtim_real			t_sweep;
	/* the rings and open windows of the streams that wait for a task,
	 * and the most they may come to (written under the mutex, read by
	 * other sessions' receive threads without it) */
	int64_t				rx_held;
	int64_t				rx_held_max;
	/* of rx_held, the windows opened beyond the ones first advertised
	 * (at most rx_held_max more; under the mutex) */
	int64_t				rx_grown;
	/* its place among the sessions that may have to give way for
	 * others' bodies (null: none; set under the places' own lock and the
	 * mutex both) */
	struct h2_held_slot		*held_slot;
	/* the round trip to the client, timed with a PING of ours for the
	 * windows of uploads (0: not yet); whether one is out, its payload
	 * and when it went (receive thread alone) */
	qtim_dur			rtt;
	int				rtt_out;
	uint64_t			rtt_seq;
	qtim_real			rtt_t0;
	/* streams refused without a task whose RST_STREAM is yet to go,
	 * sent together once the frames read so far are done (receive
	 * thread alone) */
	uint32_t			rst_held[H2_RST_HELD];
	unsigned			n_rst_held;
};

#ifdef __cplusplus
}
#endif

#endif /* QH2_T_H_INCLUDED */
