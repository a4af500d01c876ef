// Request-chain defence: every backend request carries a record of the
// hops it passed and of its body length, signed with a key all hops share;
// a hop verifies what it receives and extends and re-signs it.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "http1/http1_defence_priv.h"
#include "http1/http1_defence_raii.h"
#include "qas.h"
#include "qbo.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qrcd.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"
#include "qws.h"

const char H_X_HRS_defense[] = "\016X-HRS-defense:";
const char H_X_HRS_defense_hmac[] = "\023X-HRS-defense-hmac:";
const char security_header[] = "X-HRS-defense: ";
const char security_header_hmac[] = "X-HRS-defense-hmac: ";

static_assert(sizeof H_X_HRS_defense - 2 == '\016');
static_assert(sizeof H_X_HRS_defense_hmac - 2 == '\023');
static_assert(sizeof security_header - 1 + 64 == BODY_LEN_SIZE);
static_assert(sizeof security_header_hmac - 1 + 64 == HMAC_SIZE);
static_assert(BODY_LEN_SIZE + HMAC_SIZE == BODY_DEFENSE_SIZE);
// The trailer and the one body byte held back with it.
static_assert(RERAZAD_BUFFER_BODY_TE == BODY_DEFENSE_SIZE + 1);

const char *qrcd_key_path = QRCD_KEY_FILE;

static constexpr unsigned ITER_FLUSH = 1;
static constexpr size_t HOLD = RERAZAD_BUFFER_BODY_TE;
static constexpr size_t SH_LEN = sizeof security_header - 1;
static constexpr size_t SHH_LEN = sizeof security_header_hmac - 1;

// The manager logs what the worker prints, line by line.
static void
say(const char *msg, bool flush) noexcept
{
	(void)printf("%s\n", msg);
	if (flush)
		(void)fflush(stdout);
}

/*--------------------------------------------------------------------
 * Digests
 */

// A failure about the key file, with the file's name: an operator who
// reads it in the log knows which file to make or open to the worker.
static void
say_file(const char *msg, const char *why) noexcept
{
	(void)printf("%s: %s: %s\n", msg, qrcd_key_path, why);
	(void)fflush(stdout);
}

// Opens the file before sodium_init so that both failures are told apart
// in the order the messages promise; the file closes on every path.
static bool
load_key(qrcd::secret_key &key) noexcept
{
	qrcd::key_file f(qrcd_key_path);

	if (sodium_init() < 0) {
		say("Error initializing libsodium", false);
		return (false);
	}
	if (!f.is_open()) {
		say_file("Error opening file for reading",
		    strerror(f.open_error()));
		return (false);
	}
	if (!f.read_key(key)) {
		say_file("Error reading key from file",
		    "fewer than its 32 bytes could be read");
		return (false);
	}
	return (true);
}

int
compute_hmac(const char *text, size_t len, char *output)
{
	qrcd::secret_key key;
	unsigned char mac[crypto_auth_hmacsha256_BYTES];

	QCHECK_NN(output);
	QCHECK(text != NULL || len == 0);
	if (!load_key(key))
		return (-1);
	(void)crypto_auth_hmacsha256(mac,
	    reinterpret_cast<const unsigned char *>(text), len, key.data());
	(void)sodium_bin2hex(output, 65, mac, sizeof mac);
	return (0);
}

int
verify_hmac(const char *text, size_t len, const char *hex)
{
	qrcd::secret_key key;
	unsigned char want[crypto_auth_hmacsha256_BYTES];
	unsigned char got[crypto_auth_hmacsha256_BYTES];
	size_t binlen = 0;

	QCHECK_NN(hex);
	QCHECK(text != NULL || len == 0);
	if (!load_key(key))
		return (-1);
	// A short digest must not be read past its end.
	if (sodium_hex2bin(want, sizeof want, hex, strnlen(hex, 64), NULL,
	    &binlen, NULL) != 0 || binlen != sizeof want) {
		say("Error converting hex to binary", false);
		return (-1);
	}
	(void)crypto_auth_hmacsha256(got,
	    reinterpret_cast<const unsigned char *>(text), len, key.data());
	if (crypto_verify_32(got, want) != 0) {
		say("HMAC verification failed", true);
		return (-1);
	}
	return (0);
}

/*--------------------------------------------------------------------
 * Records
 */

int
qrcd_depth_ok(const char *s) noexcept
{
	unsigned depth = 0;
	bool in_str = false;

	QCHECK_NN(s);
	for (; *s != '\0'; s++) {
		if (in_str) {
			if (*s == '\\') {
				if (s[1] == '\0')
					break;
				s++;
			} else if (*s == '"') {
				in_str = false;
			}
			continue;
		}
		switch (*s) {
		case '"':
			in_str = true;
			break;
		case '[':
		case '{':
			if (++depth > QRCD_MAX_DEPTH)
				return (0);
			break;
		case ']':
		case '}':
			if (depth > 0)
				depth--;
			break;
		default:
			break;
		}
	}
	return (1);
}

// A received record: an object whose "hostnames" and "urls" are arrays.
// cJSON recurses once per level, so deep text is refused before it parses.
static qrcd::json_ptr
parse_record(const char *text) noexcept
{
	if (!qrcd_depth_ok(text))
		return (nullptr);
	qrcd::json_ptr root(cJSON_Parse(text));
	if (!root || !cJSON_IsObject(root.get()) ||
	    !cJSON_IsArray(cJSON_GetObjectItem(root.get(), "hostnames")) ||
	    !cJSON_IsArray(cJSON_GetObjectItem(root.get(), "urls")))
		return (nullptr);
	return (root);
}

// strtol in base 10 over the whole text; an empty text is 0.
static bool
to_length(const char *s, int64_t *v) noexcept
{
	char *e;

	errno = 0;
	long l = strtol(s, &e, 10);
	if (errno != 0 || *e != '\0') {
		say("Conversion error", false);
		return (false);
	}
	*v = l;
	return (true);
}

static bool
add_string(cJSON *obj, const char *name, const char *val) noexcept
{
	cJSON *s = cJSON_CreateString(val);
	if (s == NULL)
		return (false);
	if (!cJSON_AddItemToObject(obj, name, s)) {
		cJSON_Delete(s);
		return (false);
	}
	return (true);
}

static bool
append_string(cJSON *arr, const char *b, const char *e) noexcept
{
	std::string v(b, static_cast<size_t>(e - b));
	cJSON *s = cJSON_CreateString(v.c_str());
	if (s == NULL)
		return (false);
	if (!cJSON_AddItemToArray(arr, s)) {
		cJSON_Delete(s);
		return (false);
	}
	return (true);
}

int
qrcd_trailer_check(const char *t, cJSON *record, int64_t before,
    int64_t *announced) noexcept
{
	char digits[65];
	char hex[65];
	int64_t v;

	QCHECK_NN(t);
	QCHECK_NN(announced);
	// Byte compares: the body may hold anything, NUL bytes included.
	if (memcmp(t, security_header, SH_LEN) != 0 ||
	    memcmp(t + BODY_LEN_SIZE, security_header_hmac, SHH_LEN) != 0)
		return (1);
	memcpy(digits, t + SH_LEN, 64);
	digits[64] = '\0';
	if (!std::all_of(digits, digits + 64,
	    [](char c) { return (c >= '0' && c <= '9'); })) {
		say("Conversion error", false);
		return (-1);
	}
	if (record == NULL || !add_string(record, "body_len", digits))
		return (-1);
	qrcd::json_text txt = qrcd::print(record);
	if (!txt) {
		(void)fputs("Failed to print JSON object\n", stderr);
		return (-1);
	}
	memcpy(hex, t + BODY_LEN_SIZE + SHH_LEN, 64);
	hex[64] = '\0';
	if (verify_hmac(txt.get(), strlen(txt.get()), hex) != 0)
		return (1);
	if (!to_length(digits, &v))
		return (-1);
	if (v != before)
		return (-1);
	*announced = v;
	return (0);
}

/*--------------------------------------------------------------------
 * The send
 */

static inline bool
trailer_expected(const struct rerazad *bo) noexcept
{
	return (bo->verification_needed && !bo->body_len_on_header);
}

void
QRCD_Release(struct rerazad *bo)
{
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	cJSON_Delete(bo->root_deepcopy);
	bo->root_deepcopy = NULL;
}

void
QRCD_Free(struct rerazad *bo)
{
	QRCD_Release(bo);
	free(bo->defence_rec);
	bo->defence_rec = NULL;
}

// A check that fails before the head is written leaves the connection
// as clean as it came: only one that failed after bytes went out on it
// closes it. Either way the log names the check.
static int
refuse(struct rerazad *bo, int r, const char *why) noexcept
{
	QRCD_Release(bo);
	QSLb(bo->qsl, SLT_FetchError, "Defence check failed: %s", why);
	return (r);
}

static int
fail(struct rerazad *bo, int r, const char *why) noexcept
{
	(void)refuse(bo, r, why);
	bo->htc->doclose = SC_TX_ERROR;
	return (r);
}

int
QRCD_Begin(struct rerazad *bo, int *chunked, const struct qrcd_wr *wr)
{
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_OBJ_NN(bo->bereq, HTTP_MAGIC);
	QCHECK_OBJ_NN(bo->htc, HTTP_CONN_MAGIC);
	QCHECK_NN(chunked);
	QCHECK(wr != NULL && wr->write != NULL && wr->flush != NULL &&
	    wr->endchunk != NULL);

	QRCD_Release(bo);
	bo->incoming_body_len = -1;
	bo->all_total = 0;
	bo->verification_needed = 0;
	bo->body_len_on_header = 0;
	bo->found_security_header = 0;
	memset(bo->buffer_body_TE, 0, sizeof bo->buffer_body_TE);
	bo->do_chunked_global = chunked;
	bo->defence_wr = wr;

	// bereq no longer names a record of an earlier send: either put
	// back as it was before the first, or rebuilt without one.
	free(bo->defence_rec);
	bo->defence_rec = NULL;
	if (bo->bereq_orig != NULL) {
		HTTP_Dup(bo->bereq, bo->bereq_orig);
		return (0);
	}
	unsigned l = HTTP_estimate(bo->bereq->shd);
	void *p = WS_Alloc(bo->ws, l);
	if (p == NULL)
		return (refuse(bo, -1, "no workspace for the request copy"));
	bo->bereq_orig = HTTP_create(p, bo->bereq->shd, l);
	HTTP_Clone(bo->bereq_orig, bo->bereq);
	return (0);
}

// Appends a header and tells whether it is really there: a full record or
// workspace drops it, and a request without its record must not go out.
static bool
put_header(struct http *hp, const char *prefix, const char *val) noexcept
{
	uint16_t n = hp->nhd;
	http_PrintfHeader(hp, "%s%s", prefix, val);
	return (hp->nhd == n + 1);
}

// This hop's record as the "X-HRS-defense" header of bereq. Its text is
// kept off the workspace: it is as long as the URL and the hosts before
// it, twice that where JSON escapes them, and the workspace must still
// hold the copy of the client's head and the backend response's head.
// bereq points at it until the next send or the end of the fetch.
static bool
put_record(struct rerazad *bo, const char *json) noexcept
{
	struct http *hp = bo->bereq;
	size_t l = strlen(json);
	uint16_t n = hp->nhd;
	char *t;

	QCHECK(bo->defence_rec == NULL);
	t = static_cast<char *>(malloc(SH_LEN + l + 1));
	if (t == NULL)
		return (false);
	memcpy(t, security_header, SH_LEN);
	memcpy(t + SH_LEN, json, l + 1);
	http_SetHeader(hp, t);
	if (hp->nhd != n + 1) {
		free(t);
		return (false);
	}
	bo->defence_rec = t;
	return (true);
}

// Prints the record into "X-HRS-defense" and its digest into
// "X-HRS-defense-hmac".
static bool
sign(struct rerazad *bo, const cJSON *root) noexcept
{
	char hex[65];

	qrcd::json_text txt = qrcd::print(root);
	if (!txt) {
		(void)fputs("Failed to print JSON object\n", stderr);
		return (false);
	}
	if (!put_record(bo, txt.get()))
		return (false);
	if (compute_hmac(txt.get(), strlen(txt.get()), hex) != 0)
		return (false);
	return (put_header(bo->bereq, security_header_hmac, hex));
}

int
QRCD_Headers(struct rerazad *bo)
{
	const char *rec = NULL, *mac = NULL, *host = NULL, *p;
	qrcd::json_ptr root;
	struct http *bereq;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_NN(bo->do_chunked_global);
	bereq = bo->bereq;
	QCHECK_OBJ_NN(bereq, HTTP_MAGIC);

	// Incoming: neither header is ever forwarded as received.
	if (http_GetHdr(bereq, H_X_HRS_defense, &rec)) {
		bo->verification_needed = 1;
		http_Unset(bereq, H_X_HRS_defense);
	}
	if (http_GetHdr(bereq, H_X_HRS_defense_hmac, &mac))
		http_Unset(bereq, H_X_HRS_defense_hmac);

	if (rec != NULL && mac != NULL) {
		bo->body_len_on_header = 1;
		if (verify_hmac(rec, strlen(rec), mac) != 0)
			return (refuse(bo, -1, "record digest does not verify"));
		root = parse_record(rec);
		if (!root)
			return (refuse(bo, -1, "record is not valid"));
		cJSON *bl = cJSON_GetObjectItemCaseSensitive(root.get(),
		    "body_len");
		if (!cJSON_IsString(bl) ||
		    !to_length(cJSON_GetStringValue(bl), &bo->incoming_body_len))
			return (refuse(bo, -1, "record has no valid body_len"));
		// Remove the member that was checked, not one that merely
		// matches its name in another case.
		cJSON_Delete(cJSON_DetachItemViaPointer(root.get(), bl));
	} else if (rec != NULL) {
		root = parse_record(rec);
		if (!root)
			return (refuse(bo, -1, "record is not valid"));
		bo->root_deepcopy = cJSON_Duplicate(root.get(), 1);
		if (bo->root_deepcopy == NULL)
			return (refuse(bo, -1, "out of memory"));
	}

	// Outgoing: this hop's Host and URL join the record.
	if (!root) {
		root.reset(cJSON_CreateObject());
		if (!root)
			return (refuse(bo, -1, "out of memory"));
		cJSON *h = cJSON_CreateArray();
		if (h == NULL || !cJSON_AddItemToObject(root.get(),
		    "hostnames", h)) {
			cJSON_Delete(h);
			return (refuse(bo, -1, "out of memory"));
		}
		cJSON *u = cJSON_CreateArray();
		if (u == NULL || !cJSON_AddItemToObject(root.get(), "urls", u)) {
			cJSON_Delete(u);
			return (refuse(bo, -1, "out of memory"));
		}
	}
	if (http_GetHdr(bereq, H_Host, &host) &&
	    !append_string(cJSON_GetObjectItem(root.get(), "hostnames"),
	    host, strchr(host, '\0')))
		return (refuse(bo, -1, "record has no valid hostnames"));
	const txt &url = bereq->hd[HTTP_HDR_URL];
	if (url.b == NULL ||
	    !append_string(cJSON_GetObjectItem(root.get(), "urls"),
	    url.b, url.e))
		return (refuse(bo, -1, "record has no valid urls"));

	if (bo->req != NULL && *bo->do_chunked_global) {
		// The length comes in this hop's trailer.
		qrcd::json_text txt = qrcd::print(root.get());
		if (!txt) {
			(void)fputs("Failed to print JSON object\n", stderr);
			return (refuse(bo, -1, "record cannot be printed"));
		}
		if (!put_record(bo, txt.get()))
			return (refuse(bo, -1, "no room for the record"));
	} else {
		if (bo->req != NULL && trailer_expected(bo)) {
			// The incoming trailer stays here.
			ssize_t cl = http_GetContentLength(bereq);
			if (cl < BODY_DEFENSE_SIZE)
				return (refuse(bo, -1,
				    "body too short for its trailer"));
			char len[24];
			(void)snprintf(len, sizeof len, "%jd",
			    (intmax_t)(cl - BODY_DEFENSE_SIZE));
			http_Unset(bereq, H_Content_Length);
			if (!put_header(bereq, "Content-Length: ", len))
				return (refuse(bo, -1,
				    "no room for Content-Length"));
		} else if (bo->req == NULL && trailer_expected(bo)) {
			// No body to carry the trailer.
			return (refuse(bo, -1, "record without length and "
			    "no body for its trailer"));
		}
		if (bo->req != NULL) {
			if (http_GetHdr(bereq, H_Content_Length, &p)) {
				if (!add_string(root.get(), "body_len", p))
					return (refuse(bo, -1, "out of memory"));
			} else if (bo->req->req_body_status == BS_NONE) {
				// No body: say so, or the next hop refuses
				// a record without length.
				if (!add_string(root.get(), "body_len", "0"))
					return (refuse(bo, -1, "out of memory"));
			}
		} else {
			// A stored body announces the length it is sent with.
			if (bo->bereq_body == NULL ||
			    !http_GetHdr(bereq, H_Content_Length, &p))
				p = "0";
			if (!add_string(root.get(), "body_len", p))
				return (refuse(bo, -1, "out of memory"));
		}
		if (!sign(bo, root.get()))
			return (refuse(bo, -1, "record cannot be signed"));
	}
	memset(bo->buffer_body_TE, 0, sizeof bo->buffer_body_TE);
	bo->found_security_header = 0;
	return (0);
}

// Queues bytes on the sender's writer.
static inline void
put(const struct rerazad *bo, const void *ptr, size_t len) noexcept
{
	if (len > 0)
		(void)bo->defence_wr->write(bo->wrk, ptr, (ssize_t)len);
}

static inline int
flush(const struct rerazad *bo) noexcept
{
	return (bo->defence_wr->flush(bo->wrk) == SC_NULL ? 0 : -1);
}

int
qbf_iter_req_body(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	struct rerazad *bo;
	char *buf;

	QCAST_OBJ_NN(bo, static_cast<struct rerazad *>(priv), RERAZAD_MAGIC);
	QCHECK_NN(bo->defence_wr);
	QCHECK(len >= 0);
	QCHECK(ptr != NULL || len == 0);
	size_t l = static_cast<size_t>(len);
	bo->all_total += len;

	if (!trailer_expected(bo)) {
		put(bo, ptr, l);
		if (l > 0 && (flags & ITER_FLUSH) && flush(bo) != 0)
			return (-1);
		return (0);
	}

	// The last HOLD bytes seen stay here, whatever the pieces: the
	// trailer is whatever ends the body, and one body byte is kept back
	// with it so that nothing completes downstream before it verified.
	buf = bo->buffer_body_TE;
	size_t held = static_cast<size_t>(
	    std::min<int64_t>(bo->all_total - len, HOLD));
	if (held + l <= HOLD) {
		memcpy(buf + held, ptr, l);
		return (0);
	}
	size_t out = held + l - HOLD;
	size_t from_buf = std::min(out, held);
	size_t from_piece = out - from_buf;
	const char *pc = static_cast<const char *>(ptr);
	put(bo, buf, from_buf);
	put(bo, pc, from_piece);
	// The writer points into buf: it must be written before buf moves.
	if ((from_buf > 0 || (flags & ITER_FLUSH)) && flush(bo) != 0)
		return (-1);
	memmove(buf, buf + from_buf, held - from_buf);
	memcpy(buf + held - from_buf, pc + from_piece, l - from_piece);
	return (0);
}

// Checks the held trailer; on success the total no longer counts it and
// the result says whether a body byte is held before it.
static int
check_held(struct rerazad *bo, size_t *body_held) noexcept
{
	int64_t announced;

	size_t held = static_cast<size_t>(
	    std::min<int64_t>(bo->all_total, HOLD));
	if (held < BODY_DEFENSE_SIZE)
		return (1);
	int r = qrcd_trailer_check(bo->buffer_body_TE + held -
	    BODY_DEFENSE_SIZE, bo->root_deepcopy,
	    bo->all_total - BODY_DEFENSE_SIZE, &announced);
	QRCD_Release(bo);
	if (r != 0)
		return (r);
	bo->incoming_body_len = announced;
	bo->all_total -= BODY_DEFENSE_SIZE;
	bo->found_security_header = 1;
	*body_held = held - BODY_DEFENSE_SIZE;
	return (0);
}

int
QRCD_AfterChunked(struct rerazad *bo)
{
	const char *rec;
	char digits[65];
	char hex[65];
	size_t body_held = 0;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_NN(bo->do_chunked_global);
	QCHECK(*bo->do_chunked_global);
	QCHECK_NN(bo->defence_wr);

	if (trailer_expected(bo)) {
		int r = check_held(bo, &body_held);
		if (r != 0)
			return (fail(bo, r, "trailer does not verify"));
	}
	QRCD_Release(bo);

	// This hop's own trailer goes after the held byte, over the checked
	// one, so both leave in one piece with the last data chunk.
	char *t = bo->buffer_body_TE + 1;
	int n = snprintf(digits, sizeof digits, "%064" PRId64, bo->all_total);
	if (n != 64)
		return (fail(bo, 1, "body length cannot be printed"));
	if (!http_GetHdr(bo->bereq, H_X_HRS_defense, &rec))
		return (fail(bo, 1, "own record missing"));
	qrcd::json_ptr own(cJSON_Parse(rec));
	if (!own || !add_string(own.get(), "body_len", digits))
		return (fail(bo, 1, "own record is not valid"));
	qrcd::json_text txt = qrcd::print(own.get());
	if (!txt) {
		(void)fputs("Failed to print JSON object\n", stderr);
		return (fail(bo, 1, "record cannot be printed"));
	}
	if (compute_hmac(txt.get(), strlen(txt.get()), hex) != 0)
		return (fail(bo, 1, "trailer cannot be signed"));
	memcpy(t, security_header, SH_LEN);
	memcpy(t + SH_LEN, digits, 64);
	memcpy(t + BODY_LEN_SIZE, security_header_hmac, SHH_LEN);
	memcpy(t + BODY_LEN_SIZE + SHH_LEN, hex, 64);
	bo->found_security_header = 0;
	put(bo, t - body_held, body_held + BODY_DEFENSE_SIZE);
	bo->defence_wr->endchunk(bo->wrk);
	return (0);
}

int
QRCD_FinalCheck(struct rerazad *bo)
{
	size_t body_held = 0;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_NN(bo->do_chunked_global);
	QCHECK_NN(bo->defence_wr);

	if (trailer_expected(bo) && !*bo->do_chunked_global) {
		if (check_held(bo, &body_held) != 0)
			return (fail(bo, -1, "trailer does not verify"));
		// buf stays as it is until the writer closes.
		put(bo, bo->buffer_body_TE, body_held);
	}
	QRCD_Release(bo);
	if (bo->verification_needed &&
	    bo->all_total != bo->incoming_body_len)
		return (fail(bo, -1, "body length differs from the record"));
	return (0);
}
