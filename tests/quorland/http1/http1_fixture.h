// Test bed for HTTP/1 heads and the line writer: a parameter block, a
// request workspace holding the receive buffer, header records on the heap,
// a log buffer whose records are read back, and a worker for the writer.
#ifndef HTTP1_FIXTURE_H
#define HTTP1_FIXTURE_H

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qhtc.h"
#include "qhttp.h"
#include "qhttp1.h"
#include "qmgt.h"
#include "qsc.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

struct h1_rec {
	unsigned	tag;
	std::string	text;
};

class H1Env : public ::testing::Environment {
public:
	void SetUp() override {
		// A peer's close must come back as EPIPE, not end the test.
		signal(SIGPIPE, SIG_IGN);
	}
};

class H1 : public ::testing::Test {
protected:
	static constexpr unsigned WSLEN = 64 * 1024;
	static constexpr unsigned QSLLEN = 256 * 1024;

	struct params		par_;
	struct QSC_main		stats_;
	struct ws		ws_[1];
	struct qsl_log		qsl_[1];
	struct http_conn	htc_[1];
	struct worker		wrk_[1];
	void			*wsmem_ = nullptr;
	void			*wrkmem_ = nullptr;
	void			*qslmem_ = nullptr;
	std::vector<void *>	blocks_;

	void SetUp() override {
		memset(&par_, 0, sizeof par_);
		par_.qsl_buffer = QSLLEN;
		par_.qsl_reclen = 4096;
		par_.http_req_hdr_len = 8192;
		par_.http_resp_hdr_len = 8192;
		par_.http_req_size = 32768;
		par_.http_resp_size = 32768;
		par_.http_max_hdr = 64;
		cache_param = &par_;
		memset(&stats_, 0, sizeof stats_);
		QSC_C_main = &stats_;
		HTTP_Init();

		wsmem_ = aligned_alloc(8, WSLEN);
		WS_Init(ws_, "req", wsmem_, WSLEN);
		qslmem_ = aligned_alloc(8, QSLLEN);
		QSL_Setup(qsl_, qslmem_, QSLLEN);
		qsl_->wid.qxid = 1001 | QXID_CLIENTMARKER;
		memset(htc_, 0, sizeof htc_);
		htc_->magic = HTTP_CONN_MAGIC;

		memset(wrk_, 0, sizeof wrk_);
		wrk_->magic = WORKER_MAGIC;
		wrkmem_ = aligned_alloc(8, WSLEN);
		WS_Init(wrk_->aws, "wrk", wrkmem_, WSLEN);
	}

	void TearDown() override {
		for (void *p : blocks_)
			free(p);
		blocks_.clear();
		free(wsmem_);
		free(wrkmem_);
		free(qslmem_);
		cache_param = nullptr;
		QSC_C_main = nullptr;
	}

	// A bound, empty record of n slots on the heap.
	struct http *Http(unsigned n, enum QSL_tag_e tag) {
		unsigned l = HTTP_estimate(n);
		void *p = aligned_alloc(8, l);
		blocks_.push_back(p);
		struct http *h = HTTP_create(p, (uint16_t)n, l);
		HTTP_Setup(h, ws_, qsl_, tag);
		return (h);
	}

	// Starts a receive as the session does and fills the buffer.
	void Load(const std::string &s) {
		htc_->pipeline_b = htc_->pipeline_e = nullptr;
		htc_->priv = nullptr;
		HTC_RxInit(htc_, ws_);
		ASSERT_LT(s.size(), (size_t)(ws_->r - htc_->rxbuf_b));
		memcpy(htc_->rxbuf_b, s.data(), s.size());
		htc_->rxbuf_e = htc_->rxbuf_b + s.size();
	}

	// Ends the reservation as a completed receive does.
	void Keep() {
		WS_ReleaseP(ws_, htc_->rxbuf_e);
	}

	std::vector<h1_rec> Records() {
		std::vector<h1_rec> v;
		for (uint32_t *p = qsl_->wlb; p < qsl_->wlp;
		    p += QSL_WORDS(QSL_LEN(p))) {
			std::string s(QSL_DATA(p), QSL_LEN(p));
			if (!s.empty() && s.back() == '\0')
				s.pop_back();
			v.push_back({QSL_TAG(p), s});
		}
		qsl_->wlp = qsl_->wlb;
		qsl_->wlr = 0;
		return (v);
	}

	// Texts of the records with one tag, in order.
	std::vector<std::string> Texts(unsigned tag) {
		std::vector<std::string> v;
		for (auto &r : Records())
			if (r.tag == tag)
				v.push_back(r.text);
		return (v);
	}

	static std::string Slot(const struct http *h, unsigned u) {
		if (u >= h->nhd || h->hd[u].b == nullptr)
			return ("<none>");
		return (std::string(h->hd[u].b, h->hd[u].e));
	}

	static std::vector<std::string> Headers(const struct http *h) {
		std::vector<std::string> v;
		for (unsigned u = HTTP_HDR_FIRST; u < h->nhd; u++)
			v.push_back(Slot(h, u));
		return (v);
	}

	static std::string Pipelined(const struct http_conn *htc) {
		if (htc->pipeline_b == nullptr)
			return ("");
		return (std::string(htc->pipeline_b, htc->pipeline_e));
	}
};

#endif
