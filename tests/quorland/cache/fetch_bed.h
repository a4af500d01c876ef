// Test bed for fetch processors: a source that serves a body in pieces
// (and may fail after some bytes), one fetch through a processor into a
// private object, and what it left: the body pulled, headers, flags,
// OA_GZIPBITS, OA_ESIDATA, the stored body and the log records.
#ifndef FETCH_BED_H
#define FETCH_BED_H

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qfp.h"
#include "qhttp.h"
#include "qws.h"

#include "support/reqproc_env.h"

// Runs a canned body through a fetch processor and gathers everything observable into one struct.
// Fetch pushes src_qfp first and the processor under test second, then pulls until the status is
// no longer QFP_OK. The offset kept here carries the source's progress from one pull to the next.
// Pulled bytes go only to the result's body; the stored body is read back from the object
// separately.
struct source {
	std::string	body;
	size_t		piece;
	size_t		off = 0;
	size_t		fail_at = SIZE_MAX;	// QFP_ERROR once this many sent
};

static inline enum qfp_status
src_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr, ssize_t *len)
{
	auto *s = static_cast<source *>(qfe->priv1);
	size_t l = std::min({ s->body.size() - s->off, s->piece,
	    (size_t)*len });

	(void)qc;
	// The limit is tested only between pieces and does not shorten one. With a 5000 byte body,
	// pieces of 1000 and fail_at 1500, two pulls succeed and the third fails at offset 2000.
	if (s->off >= s->fail_at) {
		*len = 0;
		return (QFP_ERROR);
	}
	memcpy(ptr, s->body.data() + s->off, l);
	s->off += l;
	*len = (ssize_t)l;
	// QFP_END comes together with the last bytes, so an empty body ends on its first pull with
	// length 0.
	return (s->off == s->body.size() ? QFP_END : QFP_OK);
}

static const struct qfp src_qfp = { "src", nullptr, src_pull, nullptr,
    nullptr };

static inline uint64_t
bed_be64(const uint8_t *p)
{
	uint64_t v = 0;

	// The most significant byte comes first: a final pair 01 02 after six zeros gives 258.
	for (int i = 0; i < 8; i++)
		v = (v << 8) | p[i];
	return (v);
}

// What one fetch through a processor came to.
struct fetched {
	int		open;
	// Stays QFP_OK when opening failed, so look at open first.
	enum qfp_status	st;
	std::string	body;
	std::vector<std::string> hdrs;	// Content-Encoding, -Length, ETag, Vary
	uint32_t	flags;
	std::vector<uint64_t> bits;	// OA_GZIPBITS, empty when absent
	bool		has_esi = false;
	std::string	esidata;	// OA_ESIDATA
	std::string	stored;		// the object's body
	std::vector<std::string> gzip;	// Gzip records
	std::vector<std::string> err;	// FetchError records
	std::vector<std::string> qcl_err;	// QCL_Error records
};

class FetchBed : public ::testing::Test {
protected:
	objenv_wrk	ew;
	struct ws	ws[1];
	void		*wsmem = nullptr, *hmem = nullptr, *qmem = nullptr;

	static int stored_cb(void *priv, unsigned flags, const void *ptr,
	    ssize_t len) {
		(void)flags;
		if (len > 0)
			static_cast<std::string *>(priv)->append(
			    static_cast<const char *>(ptr), (size_t)len);
		return (0);
	}

	// piece must be above 0, or a non-empty body would never advance and src_pull would keep
	// answering QFP_OK.
	fetched Fetch(const struct qfp *qfp, unsigned status,
	    std::vector<std::string> hdrs, const std::string &body,
	    size_t piece = 1000, ssize_t bs = 4096,
	    size_t fail_at = SIZE_MAX) {
		struct qfp_ctx qc[1];
		struct http *resp, *bereq;
		unsigned hl = HTTP_estimate(16);
		source src{ body, piece };
		fetched f{};

		src.fail_at = fail_at;
		// The worker's log outlives a call, so older records must go before this fetch adds its
		// own.
		rp_clear(ew.qsl);
		wsmem = aligned_alloc(8, 8192);
		WS_Init(ws, "bo", wsmem, 8192);
		hmem = aligned_alloc(8, hl);
		qmem = aligned_alloc(8, hl);
		resp = HTTP_create(hmem, 16, hl);
		HTTP_Setup(resp, ws, ew.qsl, SLT_BerespMethod);
		http_PutResponse(resp, "HTTP/1.1", (uint16_t)status, NULL);
		for (auto &h : hdrs)
			http_SetHeader(resp, h.c_str());
		bereq = HTTP_create(qmem, 16, hl);
		HTTP_Setup(bereq, ws, ew.qsl, SLT_BereqMethod);
		http_SetH(bereq, HTTP_HDR_METHOD, "GET");
		http_SetH(bereq, HTTP_HDR_URL, "/dir/page.html");
		http_SetH(bereq, HTTP_HDR_PROTO, "HTTP/1.1");
		QFP_Setup(qc, ew.wrk);
		qc->resp = resp;
		qc->req = bereq;
		qc->oc = objenv_private(ew.wrk, stv_transient);
		struct qfp_entry *e = QFP_Push(qc, &src_qfp);
		QCHECK_NN(e);
		// src_pull dereferences priv1, so it has to be set before the first pull.
		e->priv1 = &src;
		QCHECK_NN(QFP_Push(qc, qfp));
		f.open = QFP_Open(nullptr, qc);
		f.st = QFP_OK;
		if (f.open == 0) {
			std::vector<char> buf((size_t)bs);
			do {
				// Reset on every turn, because the pull replaces the capacity with the count
				// delivered.
				ssize_t l = bs;
				f.st = QFP_Suck(qc, buf.data(), &l);
				f.body.append(buf.data(), (size_t)l);
			} while (f.st == QFP_OK);
			(void)QFP_Close(qc);
		}
		for (hdr_t h : { H_Content_Encoding, H_Content_Length, H_ETag,
		    H_Vary }) {
			const char *p;
			// Copied into a string, since the head and its workspace are freed before f is
			// returned.
			f.hdrs.push_back(http_GetHdr(resp, h, &p) ? p : "-");
		}
		f.flags = qc->obj_flags;
		ssize_t l;
		const uint8_t *p = static_cast<const uint8_t *>(ObjGetAttr(
		    ew.wrk, qc->oc, OA_GZIPBITS, &l));
		// Four 8-byte numbers make 32 bytes; any other length leaves bits empty, just like a
		// missing attribute.
		if (p != nullptr && l == 32)
			for (int i = 0; i < 4; i++)
				f.bits.push_back(bed_be64(p + 8 * i));
		p = static_cast<const uint8_t *>(ObjGetAttr(ew.wrk, qc->oc,
		    OA_ESIDATA, &l));
		// has_esi tells an empty attribute from an absent one, as esidata is empty in both cases.
		if (p != nullptr) {
			f.has_esi = true;
			f.esidata.assign((const char *)p, (size_t)l);
		}
		f.gzip = rp_texts(ew.qsl, SLT_Gzip);
		f.err = rp_texts(ew.qsl, SLT_FetchError);
		f.qcl_err = rp_texts(ew.qsl, SLT_QCL_Error);
		// Done whatever f.st says, so a failed fetch takes the same read-back and release path as
		// a good one.
		QCHECK(ObjSetU64(ew.wrk, qc->oc, OA_LEN, 0) == 0);
		ObjSetState(ew.wrk, qc->oc, BOS_FINISHED);
		HSH_DerefBoc(ew.wrk, qc->oc);
		(void)ObjIterate(ew.wrk, qc->oc, &f.stored, stored_cb, 0);
		EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &qc->oc, 0));
		WS_Rollback(ws, 0);
		free(wsmem);
		free(hmem);
		free(qmem);
		return (f);
	}
};

#endif // FETCH_BED_H
