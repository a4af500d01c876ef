// The frame layer of the HTTP/2 emulation: exact header bytes, and what
// the payload reader makes of each frame type, well-formed or not.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qtc_h2_frame.h"

namespace {

// Checks the HTTP/2 frame code at three levels: the fixed frame head as bytes, the parser that
// splits a payload into fields, and the lookups between codes and names. Payloads are written as
// hex text, which unhex turns into bytes. frame_of builds a frame from a table row without going
// through a head, and the parser then returns either null or the exact error text that the row
// expects. The same table feeds the test of the parsed fields, which picks its rows by position.
std::string
unhex(const char *h)
{
	std::string r;
	int n = -1;

	// n holds a pending high digit, or -1 when the next digit starts a byte. Spaces are skipped
	// even between two digits, and a last digit without a partner is dropped.
	for (; *h != '\0'; h++) {
		if (*h == ' ')
			continue;
		int d = *h <= '9' ? *h - '0' : (*h | 0x20) - 'a' + 10;
		if (n < 0) {
			n = d;
		} else {
			r.push_back((char)(n << 4 | d));
			n = -1;
		}
	}
	return (r);
}

TEST(H2Frame, HeadBytes)
{
	uint8_t b[H2_FRAME_HEAD];
	h2_frame f;

	// The reserved bit of the stream id is never sent.
	h2_frame_head(b, 0x012345, H2_T_HEADERS, 0x25, 0x80000007U);
	// Comparing sizeof b bytes also pins H2_FRAME_HEAD to 9: three of length, one each of type and
	// flags, four of stream id.
	EXPECT_EQ(std::string((char *)b, sizeof b), unhex("012345 01 25 00000007"));
	std::string in = unhex("000008 06 01 80000003");
	h2_frame_read_head((const uint8_t *)in.data(), &f);
	EXPECT_EQ(f.size, 8u);
	EXPECT_EQ(f.type, H2_T_PING);
	EXPECT_EQ(f.flags, 1);
	EXPECT_EQ(f.stream, 3u);
}

struct row {
	unsigned	type;
	unsigned	flags;
	uint32_t	stream;
	const char	*payload;	/* hex */
	const char	*err;		/* NULL: well-formed */
};

// The Fields test takes rows 0, 4, 7, 13, 22, 27 and 30 by index, so a row added or removed before
// the last of these shifts what it reads. The frame size setting is tried just outside its range:
// 16383 is one below the lowest value and 16777216 one above the highest.
const row rows[] = {
	{ H2_T_DATA, 0x08, 1, "03 616263 000000", nullptr },
	{ H2_T_DATA, 0x08, 1, "05 6162", "DATA frame with 5 bytes of padding in a payload of 3 bytes" },
	{ H2_T_DATA, 0x08, 1, "", "DATA frame PADDED without a pad length" },
	{ H2_T_DATA, 0x00, 0, "61", "DATA frame on stream 0" },
	{ H2_T_HEADERS, 0x2c, 3, "01 80000001 c7 82 00", nullptr },
	{ H2_T_HEADERS, 0x20, 3, "00000001", "HEADERS frame with PRIORITY too short (4 bytes)" },
	{ H2_T_HEADERS, 0x04, 0, "82", "HEADERS frame on stream 0" },
	{ H2_T_PRIORITY, 0, 5, "00000003 0f", nullptr },
	{ H2_T_PRIORITY, 0, 5, "00000003", "PRIORITY frame of 4 bytes, not 5" },
	{ H2_T_PRIORITY, 0, 0, "00000003 0f", "PRIORITY frame on stream 0" },
	{ H2_T_RST_STREAM, 0, 1, "00000008", nullptr },
	{ H2_T_RST_STREAM, 0, 1, "0000000008", "RST_STREAM frame of 5 bytes, not 4" },
	{ H2_T_RST_STREAM, 0, 0, "00000008", "RST_STREAM frame on stream 0" },
	{ H2_T_SETTINGS, 0, 0, "0001 00000000 0004 00010000 0009 00000001", nullptr },
	{ H2_T_SETTINGS, 1, 0, "", nullptr },
	{ H2_T_SETTINGS, 1, 0, "0001 00000000", "SETTINGS ACK frame of 6 bytes" },
	{ H2_T_SETTINGS, 0, 0, "0001 0000", "SETTINGS frame of 4 bytes, not a multiple of 6" },
	{ H2_T_SETTINGS, 0, 1, "", "SETTINGS frame on stream 1" },
	{ H2_T_SETTINGS, 0, 0, "0002 00000002", "SETTINGS_ENABLE_PUSH of 2" },
	{ H2_T_SETTINGS, 0, 0, "0004 80000000", "SETTINGS_INITIAL_WINDOW_SIZE of 2147483648" },
	{ H2_T_SETTINGS, 0, 0, "0005 00003fff", "SETTINGS_MAX_FRAME_SIZE of 16383" },
	{ H2_T_SETTINGS, 0, 0, "0005 01000000", "SETTINGS_MAX_FRAME_SIZE of 16777216" },
	{ H2_T_PUSH_PROMISE, 0x04, 1, "00000002 82", nullptr },
	{ H2_T_PUSH_PROMISE, 0x04, 1, "000002", "PUSH_PROMISE frame too short (3 bytes)" },
	{ H2_T_PING, 0, 0, "0102030405060708", nullptr },
	{ H2_T_PING, 0, 0, "01020304050607", "PING frame of 7 bytes, not 8" },
	{ H2_T_PING, 0, 1, "0102030405060708", "PING frame on stream 1" },
	{ H2_T_GOAWAY, 0, 0, "00000005 00000001 627965", nullptr },
	{ H2_T_GOAWAY, 0, 0, "00000005 000000", "GOAWAY frame of 7 bytes, below 8" },
	{ H2_T_GOAWAY, 0, 3, "00000005 00000001", "GOAWAY frame on stream 3" },
	{ H2_T_WINDOW_UPDATE, 0, 0, "80000400", nullptr },
	{ H2_T_WINDOW_UPDATE, 0, 7, "00000000", "WINDOW_UPDATE of 0 on stream 7" },
	{ H2_T_WINDOW_UPDATE, 0, 7, "000001", "WINDOW_UPDATE frame of 3 bytes, not 4" },
	{ H2_T_CONTINUATION, 0x04, 1, "82", nullptr },
	{ H2_T_CONTINUATION, 0x04, 0, "82", "CONTINUATION frame on stream 0" },
	{ 0x0a, 0xff, 9, "ff", nullptr },
};

h2_frame
frame_of(const row &r)
{
	h2_frame f;

	f.type = (uint8_t)r.type;
	f.flags = (uint8_t)r.flags;
	f.stream = r.stream;
	f.payload = unhex(r.payload);
	// The size comes from the payload, so a row cannot give a length that disagrees with its
	// bytes.
	f.size = (uint32_t)f.payload.size();
	return (f);
}

TEST(H2Frame, ParseTable)
{
	for (const row &r : rows) {
		h2_frame f = frame_of(r);
		std::string err;
		const char *e = h2_frame_parse(&f, err);

		SCOPED_TRACE(std::string(h2_type_name(r.type)) + " " +
		    r.payload);
		if (r.err == nullptr)
			EXPECT_EQ(e, nullptr) << err;
		else
			EXPECT_STREQ(e, r.err);
	}
}

// The fields the well-formed rows carry.
TEST(H2Frame, Fields)
{
	std::string err;
	h2_frame f = frame_of(rows[0]);

	ASSERT_EQ(h2_frame_parse(&f, err), nullptr);
	EXPECT_EQ(f.padlen, 3u);
	EXPECT_EQ(f.payload.substr(f.body_off, f.body_len), "abc");

	// The payload 01 80000001 c7 82 00 is one byte of padding, the exclusive bit on top of
	// dependency 1, a wire weight of 0xc7 = 199 read as 200, then a body of one byte before the
	// padding.
	f = frame_of(rows[4]);
	ASSERT_EQ(h2_frame_parse(&f, err), nullptr);
	EXPECT_EQ(f.padlen, 1u);
	EXPECT_TRUE(f.has_prio);
	EXPECT_EQ(f.ex, 1);
	EXPECT_EQ(f.dep, 1u);
	EXPECT_EQ(f.weight, 200u);
	EXPECT_EQ(f.payload.substr(f.body_off, f.body_len), "\x82");

	f = frame_of(rows[7]);
	ASSERT_EQ(h2_frame_parse(&f, err), nullptr);
	EXPECT_EQ(f.ex, 0);
	EXPECT_EQ(f.dep, 3u);
	EXPECT_EQ(f.weight, 16u);

	// has_set tells a setting sent as 0, as setting 1 is here, from one that was not sent at all,
	// such as 2.
	f = frame_of(rows[13]);
	ASSERT_EQ(h2_frame_parse(&f, err), nullptr);
	EXPECT_TRUE(f.has_set[1]);
	EXPECT_EQ(f.set[1], 0u);
	EXPECT_TRUE(f.has_set[4]);
	EXPECT_EQ(f.set[4], 65536u);
	EXPECT_FALSE(f.has_set[2]);

	f = frame_of(rows[22]);
	ASSERT_EQ(h2_frame_parse(&f, err), nullptr);
	EXPECT_EQ(f.promised, 2u);
	EXPECT_EQ(f.payload.substr(f.body_off, f.body_len), "\x82");

	f = frame_of(rows[27]);
	ASSERT_EQ(h2_frame_parse(&f, err), nullptr);
	EXPECT_EQ(f.laststream, 5u);
	EXPECT_EQ(f.err, 1u);
	EXPECT_EQ(f.payload.substr(f.body_off, f.body_len), "bye");

	// The reserved bit of an increment is not part of it.
	f = frame_of(rows[30]);
	ASSERT_EQ(h2_frame_parse(&f, err), nullptr);
	EXPECT_EQ(f.incr, 1024u);
}

TEST(H2Frame, ErrorCodes)
{
	// -1 stands for text that is no code. The field is 64 bits wide so that 4294967295, the
	// largest valid code, stays apart from -1.
	const struct {
		const char	*text;
		int64_t		code;
	} codes[] = {
		{ "NO_ERROR", 0 }, { "CANCEL", 8 }, { "HTTP_1_1_REQUIRED", 13 },
		{ "11", 11 }, { "0x7", 7 }, { "4294967295", 4294967295LL },
		{ "4294967296", -1 }, { "-1", -1 }, { "", -1 }, { "cancel", -1 },
		{ "8x", -1 },
	};

	for (const auto &c : codes)
		EXPECT_EQ(h2_error_parse(c.text), c.code) << c.text;
	EXPECT_STREQ(h2_error_name(6), "FRAME_SIZE_ERROR");
	EXPECT_EQ(h2_error_name(14), nullptr);
	EXPECT_STREQ(h2_type_name(9), "CONTINUATION");
	EXPECT_STREQ(h2_type_name(10), "UNKNOWN");
}

} // namespace
