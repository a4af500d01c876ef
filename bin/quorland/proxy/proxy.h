// Worker-internal side of the PROXY transport: the stored TLV list, the
// completion test and the two dissectors, apart so tests and fuzzers reach
// them without a listening socket.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qhtc.h"
#include "qpx.h"
#include "qwrk-t.h"

struct sess;

// The TLV area of a version 2 header, copied into the session workspace;
// the session's PROXY TLV attribute holds its address.
struct qpx_tlv {
	uint32_t	magic;
#define QPX_TLV_MAGIC	0xdeb9a4a5
	uint32_t	len;
	unsigned char	tlv[];
};

// The most bytes a PROXY header may take: a version 1 line is far shorter.
#define QPX_MAX_HDR	(16 + QPX_MAX_LEN)

// Castagnoli CRC of len bytes (initial value all ones, final inversion).
uint32_t qpx_crc32c(const void *p, size_t len);

// Whether the received bytes hold a whole PROXY header yet.
htc_complete_f qpx_complete;

// Accepts a session and its receive state after qpx_complete answered
// complete, with the header starting with "P" (version 1) or CR
// (version 2); records the addresses (and TLVs) in the session and the
// bytes after the header as pipelined. Returns 0, or -1 for a header the
// session must be closed for (logged, except a version 1 line without
// CR LF).
int qpx_proto1(struct sess *sp, struct http_conn *htc);
int qpx_proto2(struct sess *sp, struct http_conn *htc);

// The transport's new_session: reads and applies the header, then hands the
// session and its request to HTTP/1.
task_func_t qpx_new_session;
