// Fuzz target for Vary records: a Vary value and backend request headers
// from the input make a record (or a clean error); the record must be
// consistent, and a request with the same headers matches it exactly when
// the record fits the lookup's reservation (a record that does not fit
// makes the match fail, never more), however the reservation is cut.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qas.h"
#include "qreq.h"
#include "qry.h"
#include "qws.h"

#include "support/vary_bed.h"

namespace {

struct params	par;

// The input: a byte for the reservation's size, then lines; the first is
// the Vary value, the others header lines of both requests.
std::vector<std::string>
lines(const uint8_t *data, size_t size)
{
	std::vector<std::string> v;
	std::string cur;

	for (size_t i = 0; i < size; i++) {
		if (data[i] == '\n') {
			v.push_back(cur);
			cur.clear();
		} else if (data[i] != '\0' && data[i] != '\r') {
			cur += (char)data[i];
		}
	}
	v.push_back(cur);
	return (v);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool init;
	std::string rec, err;

	if (!init) {
		vary_bed::init(&par);
		init = true;
	}
	if (size < 1)
		return (0);
	unsigned room = data[0];
	std::vector<std::string> in = lines(data + 1, size - 1);

	vary_bed bed;
	for (size_t u = 1; u < in.size() && u < vary_bed::NHDR - 8; u++)
		if (in[u].find(':') != std::string::npos)
			bed.bereq(in[u]);
	bed.vary(in[0]);
	int r = bed.create(rec, err);
	if (r <= 0) {
		QCHECK(rec.empty());
		QCHECK(r == 0 || !err.empty());
		return (0);
	}
	QCHECK((size_t)r == rec.size());
	QCHECK(QRY_Validate((const uint8_t *)rec.data()) == (unsigned)r);

	// The same headers in a client request, its record in a workspace.
	static struct req req;
	static struct reqtop top;
	alignas(8) static char wsmem[256 * 1024];
	memset(&req, 0, sizeof req);
	req.magic = REQ_MAGIC;
	req.top = &top;
	req.http = bed.bo->bereq;
	WS_Init(req.ws, "req", wsmem, sizeof wsmem);
	QRY_Prep(&req);
	// A field named many times with a long value makes a record larger
	// than the whole workspace: no match then, and no crash.
	size_t whole = (size_t)(req.vary_e - req.vary_b);
	int fits = (size_t)r <= whole;
	QCHECK(QRY_Match(&req, (const uint8_t *)rec.data()) == fits);
	if (fits) {
		QCHECK(QRY_Validate(req.vary_b) == (unsigned)r);
		QCHECK(QRY_Match(&req, (const uint8_t *)rec.data()) == 1);
	} else {
		// Given up: the request's record is the bare end marker.
		QCHECK(QRY_Validate(req.vary_b) == QRY_ENDMARK_LEN);
	}
	QRY_Finish(&req, DISCARD);

	// Cut short, the reservation makes the match fail, never crash; a
	// record without entries needs none.
	QRY_Prep(&req);
	req.vary_e = req.vary_b + room;
	int m = QRY_Match(&req, (const uint8_t *)rec.data());
	QCHECK(m == (r == QRY_ENDMARK_LEN || room >= (unsigned)r));
	QRY_Finish(&req, KEEP);
	free(req.vary_b);
	req.vary_b = NULL;
#ifdef QUORLAN_WS_EMU
	WS_Rollback(req.ws, 0);
#endif
	return (0);
}
