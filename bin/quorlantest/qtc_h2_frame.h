/* Frames of the test driver's HTTP/2 emulation: the frame types and error
 * codes, the 9-byte frame header, and the payload reader that checks one
 * received frame and takes its fields apart. No I/O: the emulation feeds it
 * what the connection delivered. */
#ifndef QTC_H2_FRAME_H
#define QTC_H2_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define H2_FRAME_HEAD	9

/* type number, name, the command word's suffix */
#define H2_FRAME_TYPES(X)			\
	X(0x0, DATA, data)			\
	X(0x1, HEADERS, hdrs)			\
	X(0x2, PRIORITY, prio)			\
	X(0x3, RST_STREAM, rst)			\
	X(0x4, SETTINGS, settings)		\
	X(0x5, PUSH_PROMISE, push)		\
	X(0x6, PING, ping)			\
	X(0x7, GOAWAY, goaway)			\
	X(0x8, WINDOW_UPDATE, winup)		\
	X(0x9, CONTINUATION, cont)

enum h2_type {
#define H2_T(n, N, w) H2_T_##N = n,
	H2_FRAME_TYPES(H2_T)
#undef H2_T
};

#define H2_F_ACK		0x01
#define H2_F_END_STREAM		0x01
#define H2_F_END_HEADERS	0x04
#define H2_F_PADDED		0x08
#define H2_F_PRIORITY		0x20

#define H2_ERRORS(X)				\
	X(0x0, NO_ERROR)			\
	X(0x1, PROTOCOL_ERROR)			\
	X(0x2, INTERNAL_ERROR)			\
	X(0x3, FLOW_CONTROL_ERROR)		\
	X(0x4, SETTINGS_TIMEOUT)		\
	X(0x5, STREAM_CLOSED)			\
	X(0x6, FRAME_SIZE_ERROR)		\
	X(0x7, REFUSED_STREAM)			\
	X(0x8, CANCEL)				\
	X(0x9, COMPRESSION_ERROR)		\
	X(0xa, CONNECT_ERROR)			\
	X(0xb, ENHANCE_YOUR_CALM)		\
	X(0xc, INADEQUATE_SECURITY)		\
	X(0xd, HTTP_1_1_REQUIRED)

/* setting id, the word of txsettings and expect settings.WORD */
#define H2_SETTINGS(X)				\
	X(0x1, hdrtbl)				\
	X(0x2, push)				\
	X(0x3, maxstreams)			\
	X(0x4, winsize)				\
	X(0x5, framesize)			\
	X(0x6, hdrsize)

#define H2_NSETTINGS	7	/* ids 1 to 6 */

/* The name of a frame type ("UNKNOWN" past CONTINUATION). */
const char *h2_type_name(unsigned type);
/* The name of an error code, or NULL. */
const char *h2_error_name(uint32_t err);
/* An error code given by name or number; -1 when it is neither. */
int64_t h2_error_parse(const char *text);

/* A received frame; payload holds its bytes, the fields what was read
 * from them. */
struct h2_frame {
	uint8_t			type = 0;
	uint8_t			flags = 0;
	uint32_t		stream = 0;
	uint32_t		size = 0;
	std::string		payload;
	/* DATA, HEADERS, PUSH_PROMISE, CONTINUATION: the bytes without
	 * padding and priority fields (the header block fragment) */
	size_t			body_off = 0;
	size_t			body_len = 0;
	uint32_t		padlen = 0;
	/* HEADERS with PRIORITY, PRIORITY */
	int			has_prio = 0;
	uint32_t		dep = 0;
	int			ex = 0;
	unsigned		weight = 0;	/* 1 to 256 */
	/* SETTINGS: which were present and their values */
	uint32_t		set[H2_NSETTINGS] = {};
	uint8_t			has_set[H2_NSETTINGS] = {};
	/* RST_STREAM, GOAWAY */
	uint32_t		err = 0;
	/* GOAWAY */
	uint32_t		laststream = 0;
	/* WINDOW_UPDATE */
	uint32_t		incr = 0;
	/* PUSH_PROMISE */
	uint32_t		promised = 0;
	/* the decoded header block, on the frame that ends it */
	int			has_fields = 0;
	std::vector<std::pair<std::string, std::string>> fields;
};

/* Writes a frame header into out. */
void h2_frame_head(uint8_t *out, uint32_t len, unsigned type, unsigned flags,
    uint32_t stream);
/* Reads a frame header (length, type, flags, stream without its reserved
 * bit) into f. */
void h2_frame_read_head(const uint8_t *in, struct h2_frame *f);
/* Checks f->payload against f's type and fills the fields; NULL when it is
 * well-formed, else what is wrong with it (into err). */
const char *h2_frame_parse(struct h2_frame *f, std::string &err);

#endif /* QTC_H2_FRAME_H */
