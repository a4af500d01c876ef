// Test bed for Vary records without a worker: a parameter block, a fetch
// context with its backend request and response on the heap, and the log
// buffer the record builder writes its errors to.
#ifndef VARY_BED_H
#define VARY_BED_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <list>
#include <vector>

#include "qas.h"
#include "qbo.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qry.h"
#include "qsb.h"
#include "qsl.h"
#include "qws.h"
#include "qxid.h"

struct vary_bed {
	static constexpr unsigned NHDR = 64;
	static constexpr unsigned WSLEN = 16 * 1024;
	static constexpr unsigned LOGLEN = 64 * 1024;

	struct rerazad		*bo;
	void			*mem[4];
	std::list<std::string> hdrs;

	// Call once per process before the first bed: the parameters the
	// header functions and the log read.
	static void init(struct params *par) {
		if (cache_param == nullptr) {
			memset(par, 0, sizeof *par);
			par->qsl_reclen = 255;
			par->qsl_buffer = LOGLEN;
			par->http_max_hdr = NHDR;
			cache_param = par;
		}
		HTTP_Init();
	}

	vary_bed() {
		unsigned hl = HTTP_estimate(NHDR);

		bo = static_cast<struct rerazad *>(calloc(1, sizeof *bo));
		QCHECK_NN(bo);
		bo->magic = RERAZAD_MAGIC;
		for (unsigned u = 0; u < 4; u++) {
			mem[u] = aligned_alloc(8, u < 2 ? hl : u == 2 ?
			    WSLEN : LOGLEN);
			QCHECK_NN(mem[u]);
		}
		WS_Init(bo->ws, "bo", mem[2], WSLEN);
		QSL_Setup(bo->qsl, mem[3], LOGLEN);
		bo->qsl->wid.qxid = 1 | QXID_BACKENDMARKER;
		bo->bereq = HTTP_create(mem[0], NHDR, hl);
		bo->beresp = HTTP_create(mem[1], NHDR, hl);
		HTTP_Setup(bo->bereq, bo->ws, nullptr, SLT_BereqMethod);
		HTTP_Setup(bo->beresp, bo->ws, nullptr, SLT_BerespMethod);
	}
	~vary_bed() {
		for (unsigned u = 0; u < 4; u++)
			free(mem[u]);
		free(bo);
	}
	vary_bed(const vary_bed &) = delete;
	vary_bed &operator=(const vary_bed &) = delete;

	// The header texts live as long as the bed.
	void bereq(const std::string &h) {
		hdrs.push_back(h);
		http_SetHeader(bo->bereq, hdrs.back().c_str());
	}
	void vary(const std::string &v) {
		hdrs.push_back("Vary: " + v);
		http_SetHeader(bo->beresp, hdrs.back().c_str());
	}

	// QRY_Create's result and the record, or the text of the Error it
	// logged.
	int create(std::string &rec, std::string &err) {
		struct qsb *sb = nullptr;
		uint32_t *p;
		int r;

		rec.clear();
		err.clear();
		r = QRY_Create(bo, &sb);
		if (sb != nullptr) {
			rec.assign(QSB_data(sb), (size_t)QSB_len(sb));
			QSB_destroy(&sb);
		}
		for (p = bo->qsl->wlb; p < bo->qsl->wlp;
		    p += QSL_WORDS(QSL_LEN(p)))
			if (QSL_TAG(p) == SLT_Error)
				err = QSL_DATA(p);
		bo->qsl->wlp = bo->qsl->wlb;
		bo->qsl->wlr = 0;
		return (r);
	}
};

#endif // VARY_BED_H
