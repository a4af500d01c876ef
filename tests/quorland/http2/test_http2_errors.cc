// The HTTP/2 error descriptors: each code table holds, at its code, the one
// descriptor a received code maps to, and the descriptors that share a code
// with another stay out of the tables.
#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "qses.h"

#include "http2/http2.h"

namespace {

TEST(H2Errors, CodeTables)
{
	struct {
		const h2_error *tbl;
		size_t len;
		std::set<unsigned> empty;
		int stream;
	} tables[] = {
		{conn_errors, H2_CONN_ERRORS, {5, 7, 8, 10}, 0},
		{stream_errors, H2_STREAM_ERRORS, {4, 9}, 1},
	};

	for (const auto &t : tables) {
		for (unsigned u = 0; u < t.len; u++) {
			h2_error e = t.tbl[u];
			SCOPED_TRACE(u);
			if (t.empty.count(u)) {
				EXPECT_EQ(e, nullptr);
				continue;
			}
			ASSERT_NE(e, nullptr);
			EXPECT_EQ(e->val, u);
			EXPECT_EQ(e->stream, t.stream);
			EXPECT_EQ(e->connection, !t.stream);
			EXPECT_EQ(e->send_goaway, 1);
			EXPECT_NE(e->reason, nullptr);
		}
	}
	// the extra descriptors: in no table, with the codes they send
	struct {
		h2_error e;
		const char *name;
		uint32_t val;
		int send_goaway;
		const struct stream_close *reason;
	} extra[] = {
		{H2CE_RAPID_RESET, "RAPID_RESET", 11, 1, SC_RAPID_RESET},
		// a client that stopped reading is told so without blame
		{H2CE_BANKRUPT, "BANKRUPT", 0, 1, SC_BANKRUPT},
		{H2CE_BROKE_WINDOW, "BROKE_WINDOW", 0, 1, SC_BANKRUPT},
		// a peer that has gone is told nothing
		{H2CE_PEER_CLOSED, "PEER_CLOSED", 0, 0, SC_REM_CLOSE},
		{H2CE_PEER_CLOSED_BODY, "PEER_CLOSED_BODY", 1, 0, SC_RX_BODY},
		{H2CE_PEER_CLOSED_FRAME, "PEER_CLOSED_FRAME", 1, 0,
		    SC_RX_JUNK},
		{H2SE_MISSING_SCHEME, "MISSING_SCHEME", 1, 1, SC_NULL},
		{H2SE_BROKE_WINDOW, "BROKE_WINDOW", 8, 0, SC_NULL},
	};
	for (const auto &x : extra) {
		EXPECT_STREQ(x.e->name, x.name);
		EXPECT_EQ(x.e->val, x.val);
		EXPECT_EQ(x.e->send_goaway, x.send_goaway);
		EXPECT_EQ(x.e->reason, x.reason);
		for (h2_error e : conn_errors)
			EXPECT_NE(e, x.e);
		for (h2_error e : stream_errors)
			EXPECT_NE(e, x.e);
	}
	EXPECT_STREQ(H2CE_ENHANCE_YOUR_CALM->txt, "Processing capacity exceeded");
	EXPECT_EQ(H2CE_ENHANCE_YOUR_CALM->reason, SC_OVERLOAD);
	EXPECT_STREQ(H2CE_COMPRESSION_ERROR->txt, "Compression state not updated");
	EXPECT_EQ(H2CE_COMPRESSION_ERROR->reason, SC_RX_JUNK);
	EXPECT_STREQ(H2NN_ERROR->name, "UNKNOWN_ERROR");
	EXPECT_EQ(H2NN_ERROR->val, 0xffffffffu);
	EXPECT_TRUE(H2NN_ERROR->stream && H2NN_ERROR->connection);
}

}  // namespace
