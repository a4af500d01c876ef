// Test bed for header values and caching rules: a parameter block, a
// workspace, a message record and a log buffer whose records are read back.
#ifndef HDRVAL_FIXTURE_H
#define HDRVAL_FIXTURE_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qhttp.h"
#include "qmgt.h"
#include "qsl.h"
#include "qws.h"

struct hv_rec {
	unsigned	tag;
	std::string	text;
};

class HdrVal : public ::testing::Test {
protected:
	static constexpr unsigned NHD = 32;

	struct params	par_;
	struct ws	ws_[1];
	struct qsl_log	qsl_[1];
	std::vector<uint64_t> wsmem_;
	std::vector<uint32_t> qslmem_;
	struct http	*hp = nullptr;
	uintptr_t	mark_ = 0;

	void SetUp() override {
		memset(&par_, 0, sizeof par_);
		par_.qsl_buffer = 64 * 1024;
		par_.qsl_reclen = 255;
		par_.default_ttl = 120.;
		par_.default_grace = 10.;
		par_.default_keep = 5.;
		par_.clock_skew = 10;
		par_.http_max_hdr = NHD;
		cache_param = &par_;

		wsmem_.assign(16 * 1024 / 8, 0);
		WS_Init(ws_, "tst", wsmem_.data(), 16 * 1024);
		qslmem_.assign(par_.qsl_buffer / 4, 0);
		QSL_Setup(qsl_, qslmem_.data(), par_.qsl_buffer);
		qsl_->wid.qxid = 1001 | QXID_BACKENDMARKER;
		mark_ = WS_Snapshot(ws_);
		hp = NewHttp(SLT_BerespMethod);
	}

	// The workspace emulator's blocks go back to the heap.
	void TearDown() override {
		WS_Rollback(ws_, 0);
	}

	// A new empty record on an emptied workspace and log buffer, for the
	// next row of a table.
	struct http *Fresh(enum QSL_tag_e base) {
		WS_Reset(ws_, mark_);
		(void)Records();
		hp = NewHttp(base);
		return (hp);
	}

	struct http *NewHttp(enum QSL_tag_e base, unsigned n = NHD) {
		unsigned l = HTTP_estimate(n);
		// Each record gets its own block; earlier ones must not move.
		void *p = WS_Alloc(ws_, l);
		EXPECT_NE(p, nullptr);
		struct http *h = HTTP_create(p, (uint16_t)n, l);
		HTTP_Setup(h, ws_, qsl_, base);
		return (h);
	}

	// Appends a header line, copied onto the workspace.
	static void Add(struct http *h, const char *line) {
		http_PrintfHeader(h, "%s", line);
	}

	void Response(struct http *h, const char *proto, uint16_t status) {
		http_PutResponse(h, proto, status, NULL);
	}

	void Request(struct http *h, const char *proto) {
		http_SetH(h, HTTP_HDR_METHOD, "GET");
		http_SetH(h, HTTP_HDR_URL, "/");
		http_SetH(h, HTTP_HDR_PROTO, proto);
	}

	// The records written since the last call, in order.
	std::vector<hv_rec> Records(struct qsl_log *l = nullptr) {
		std::vector<hv_rec> v;

		if (l == nullptr)
			l = qsl_;
		const uint32_t *p = l->wlb;
		while (p < l->wlp) {
			unsigned len = QSL_LEN(p);
			std::string s(QSL_DATA(p), len);
			if (!s.empty() && s.back() == '\0')
				s.pop_back();
			v.push_back({QSL_TAG(p), s});
			p += QSL_WORDS(len);
		}
		l->wlp = l->wlb;
		l->wlr = 0;
		return (v);
	}

	std::vector<std::string> Texts(unsigned tag,
	    struct qsl_log *l = nullptr) {
		std::vector<std::string> v;
		for (const auto &r : Records(l))
			if (r.tag == tag)
				v.push_back(r.text);
		return (v);
	}
};

#endif
