// Addresses for programs: comparison and dissection, the ACL table search
// with its logging and its guard on rows, endpoint copies, PROXY headers
// and counter clusters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qsa.h"

#include "support/qcl/qcl_env.h"
#include "support/qcl/qrt_env.h"

namespace {

// Calls the runtime's address functions directly on a made-up request and checks the return value,
// the handling left on the context and the records in the request's log buffer. Text becomes an
// owned address through addr(), a table row is laid out by hand in row20, and the fixture's ctx()
// empties the log, so a test that expects an exact list of records takes a new context first.
// Addresses come from QSA_Malloc and are given back with free(), hence this deleter in place of
// the default delete.
struct sua_free {
	void operator()(struct suckaddr *p) const { free(p); }
};
using sua_ptr = std::unique_ptr<struct suckaddr, sua_free>;

sua_ptr
addr(const char *s, unsigned port = 0)
{
	struct sockaddr_in s4;
	struct sockaddr_in6 s6;

	memset(&s4, 0, sizeof s4);
	memset(&s6, 0, sizeof s6);
	if (inet_pton(AF_INET, s, &s4.sin_addr) == 1) {
		s4.sin_family = AF_INET;
		s4.sin_port = htons((uint16_t)port);
		return (sua_ptr(QSA_Malloc(
		    reinterpret_cast<struct sockaddr *>(&s4), sizeof s4)));
	}
	EXPECT_EQ(1, inet_pton(AF_INET6, s, &s6.sin6_addr)) << s;
	s6.sin6_family = AF_INET6;
	s6.sin6_port = htons((uint16_t)port);
	return (sua_ptr(QSA_Malloc(reinterpret_cast<struct sockaddr *>(&s6),
	    sizeof s6)));
}

// One row: result, w, m, family, then the address bytes given.
struct row20 {
	// w counts the address bytes compared whole and m masks the byte after them, 0 meaning there
	// is no such byte. The family is 2 for IPv4 and 10 for IPv6.
	uint8_t b[20];

	// Four header bytes leave room for at most 16 address bytes. Those not given stay zero.
	row20(uint8_t res, uint8_t w, uint8_t m, uint8_t fam,
	    std::initializer_list<uint8_t> a) {
		memset(b, 0, sizeof b);
		b[0] = res;
		b[1] = w;
		b[2] = m;
		b[3] = fam;
		size_t i = 4;
		for (uint8_t x : a)
			b[i++] = x;
	}
};

class Acl : public ::testing::Test {
protected:
	qrt_env env;

	void SetUp() override { qcl_env_init(); }

	// Rewinds the log to its start, so that qrt_buffered() returns just the records written from
	// here on.
	struct qrt_ctx ctx() {
		env.req->qsl->wlp = env.req->qsl->wlb;
		struct qrt_ctx c = env.req_ctx();
		return (c);
	}
};

TEST_F(Acl, TableSearch)
{
	row20 r8(1, 1, 0, 2, { 10 });
	const char *texts8[] = { "row 10/8" };
	struct qrt_ctx c = ctx();

	EXPECT_EQ(1u, QPI_acl_table(&c, addr("10.2.3.4").get(), 1, 20, r8.b,
	    texts8, "none"));
	EXPECT_EQ(std::vector<qrt_logrec>({{SLT_QCL_acl, "row 10/8"}}),
	    qrt_buffered(env.req->qsl));
	c = ctx();
	EXPECT_EQ(0u, QPI_acl_table(&c, addr("192.0.2.1").get(), 1, 20, r8.b,
	    texts8, "none"));
	EXPECT_EQ(std::vector<qrt_logrec>({{SLT_QCL_acl, "none"}}),
	    qrt_buffered(env.req->qsl));

	// 10.16.0.0/12: one whole byte and a masked one.
	row20 r12(1, 1, 0xf0, 2, { 10, 0x10 });
	c = ctx();
	// 31 is 0x1f and masks with 0xf0 to 0x10, a match. 32 (0x20) masks to 0x20 and 15 (0x0f) to 0,
	// so the two probes below lie just outside the range.
	EXPECT_EQ(1u, QPI_acl_table(&c, addr("10.31.0.1").get(), 1, 20,
	    r12.b, NULL, "none"));
	EXPECT_EQ(0u, QPI_acl_table(&c, addr("10.32.0.1").get(), 1, 20,
	    r12.b, NULL, "none"));
	EXPECT_EQ(0u, QPI_acl_table(&c, addr("10.15.255.255").get(), 1, 20,
	    r12.b, NULL, "none"));
	// Without texts nothing is logged.
	EXPECT_TRUE(qrt_buffered(env.req->qsl).empty());

	// The family decides first: an IPv6 address never meets an IPv4 row.
	row20 all4(1, 0, 0, 2, {});
	// This address ends in the bytes 10, 0, 0, 1, and a00::1 below begins with the byte 10.
	EXPECT_EQ(0u, QPI_acl_table(&c, addr("::a00:1").get(), 1, 20,
	    all4.b, NULL, "none"));
	EXPECT_EQ(0u, QPI_acl_table(&c, addr("a00::1").get(), 1, 20, r8.b,
	    NULL, "none"));
	// A row with w and m both 0 compares no address bytes, so it takes every IPv4 address.
	EXPECT_EQ(1u, QPI_acl_table(&c, addr("203.0.113.9").get(), 1, 20,
	    all4.b, NULL, "none"));
	// Finding no row is an ordinary result and does not fail the call.
	EXPECT_EQ(0u, c.qpi->handling);

	// Several disjoint rows of both families, sorted.
	uint8_t tbl[5 * 20];
	// The order is by family, then by address bytes. Each row has its own result, so a probe shows
	// which row it hit.
	row20 rows[5] = {
		row20(3, 1, 0, 2, { 10 }),
		row20(4, 2, 0xc0, 2, { 172, 16, 0x40 }),
		row20(5, 4, 0, 2, { 192, 0, 2, 1 }),
		row20(6, 4, 0, 10, { 0x20, 0x01, 0x0d, 0xb8 }),
		row20(7, 16, 0, 10, { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0,
		    0, 0, 0, 0, 1 }),
	};
	for (int i = 0; i < 5; i++)
		memcpy(tbl + 20 * i, rows[i].b, 20);
	struct { const char *a; unsigned r; } probes[] = {
		{ "10.200.0.1", 3 }, { "172.16.64.1", 4 }, { "172.16.128.1", 0 },
		{ "192.0.2.1", 5 }, { "192.0.2.2", 0 }, { "2001:db8::5", 6 },
		{ "fe80::1", 7 }, { "fe80::2", 0 }, { "9.255.255.255", 0 },
	};
	for (const auto &p : probes)
		EXPECT_EQ(p.r, QPI_acl_table(&c, addr(p.a).get(), 5, 20, tbl,
		    NULL, "none")) << p.a;

	// A null address failed the call in the dissection; nothing matches.
	EXPECT_EQ(0u, QPI_acl_table(&c, NULL, 1, 20, all4.b, NULL, "none"));
	EXPECT_EQ(QCL_RET_FAIL, c.qpi->handling);
}

TEST_F(Acl, RowsWiderThanTheirAddressAreABrokenProgram)
{
	// In this style each child starts the test binary anew and runs this test again up to its own
	// death statement, so the setup above those statements must be repeatable.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct qrt_ctx c = ctx();
	row20 w5(1, 5, 0, 2, { 1, 2, 3, 4, 5 });
	row20 w4m(1, 4, 0x80, 2, { 1, 2, 3, 4, 0x80 });
	row20 w17(1, 17, 0, 10, {});
	row20 w16(1, 16, 0, 10, {});

	// Each child's own log directory goes with it.
	EXPECT_DEATH((QAS_Fail_Func = qsl_test_rm_dir,
	    QPI_acl_table(&c, addr("1.2.3.4").get(), 1, 20, w5.b, NULL,
	    "none")), "");
	EXPECT_DEATH((QAS_Fail_Func = qsl_test_rm_dir,
	    QPI_acl_table(&c, addr("1.2.3.4").get(), 1, 20, w4m.b, NULL,
	    "none")), "");
	EXPECT_DEATH((QAS_Fail_Func = qsl_test_rm_dir,
	    QPI_acl_table(&c, addr("::1").get(), 1, 20, w17.b, NULL,
	    "none")), "");
	// Exactly as wide is fine; another family's row is not compared.
	EXPECT_EQ(1u, QPI_acl_table(&c, addr("::").get(), 1, 20, w16.b, NULL,
	    "none"));
	EXPECT_EQ(0u, QPI_acl_table(&c, addr("::1").get(), 1, 20, w5.b, NULL,
	    "none"));
}

// Match function for the qrt_acl below: one row for 10/8, with texts, so a hit and a miss each
// leave a record.
int
match_10(const struct qrt_ctx *ctx, const struct suckaddr *sua)
{
	static const uint8_t r[20] = { 1, 1, 0, 2, 10 };
	static const char *texts[] = { "in 10/8" };

	return ((int)QPI_acl_table(ctx, sua, 1, 20, r, texts, "not in 10/8"));
}

TEST_F(Acl, AclMatchAndNulls)
{
	const struct qrt_acl acl = { QRT_ACL_MAGIC, match_10, "ten" };
	struct qrt_ctx c = ctx();

	EXPECT_EQ(1u, QRT_acl_match(&c, &acl, addr("10.1.1.1").get()));
	EXPECT_EQ(0u, QRT_acl_match(&c, &acl, addr("11.1.1.1").get()));
	EXPECT_EQ(std::vector<qrt_logrec>({{SLT_QCL_acl, "in 10/8"},
	    {SLT_QCL_acl, "not in 10/8"}}), qrt_buffered(env.req->qsl));

	struct row { const struct qrt_acl *a; bool ip; const char *msg; }
	rows[] = {
		{ NULL, true, "Cannot match a null ACL" },
		{ &acl, false, "Cannot match a null IP address" },
	};
	for (const row &r : rows) {
		// A new context for each row, as the log must hold that row's message alone.
		c = ctx();
		sua_ptr ip = addr("10.0.0.1");
		EXPECT_EQ(0u, QRT_acl_match(&c, r.a, r.ip ? ip.get() : NULL));
		EXPECT_EQ(QCL_RET_FAIL, c.qpi->handling);
		EXPECT_EQ(std::vector<qrt_logrec>({{SLT_QCL_Error, r.msg}}),
		    qrt_buffered(env.req->qsl));
	}
}

TEST_F(Acl, CompareAndDissect)
{
	struct qrt_ctx c = ctx();
	const unsigned char *p = NULL;

	// Only the ports differ, and they do not take part in the comparison.
	EXPECT_EQ(0, QRT_ipcmp(&c, addr("192.0.2.1", 80).get(),
	    addr("192.0.2.1", 8080).get()));
	EXPECT_NE(0, QRT_ipcmp(&c, addr("192.0.2.1").get(),
	    addr("192.0.2.2").get()));
	// An IPv4 address and its IPv6-mapped form are different addresses here.
	EXPECT_NE(0, QRT_ipcmp(&c, addr("192.0.2.1").get(),
	    addr("::ffff:192.0.2.1").get()));
	// Held in variables because p is read after the call that set it.
	sua_ptr a4 = addr("192.0.2.7"), a6 = addr("2001:db8::1");
	EXPECT_EQ(2, QRT_QSA_GetPtr(&c, a4.get(), &p));
	ASSERT_NE(nullptr, p);
	EXPECT_EQ(0, memcmp(p, "\xc0\x00\x02\x07", 4));
	EXPECT_EQ(10, QRT_QSA_GetPtr(&c, a6.get(), &p));
	EXPECT_EQ(0, memcmp(p, "\x20\x01\x0d\xb8", 4));
	EXPECT_EQ(0u, c.qpi->handling);

	EXPECT_EQ(1, QRT_ipcmp(&c, NULL, addr("192.0.2.1").get()));
	EXPECT_EQ(QCL_RET_FAIL, c.qpi->handling);
	c = ctx();
	EXPECT_EQ(-1, QRT_QSA_GetPtr(&c, NULL, &p));
	// p still pointed at the IPv6 bytes from before, so the failing call itself has cleared it.
	EXPECT_EQ(nullptr, p);
	EXPECT_EQ(std::vector<qrt_logrec>({{SLT_QCL_Error,
	    "QRT_QSA_GetPtr: Illegal IP"}}), qrt_buffered(env.req->qsl));
	c = ctx();
	(void)QRT_ipcmp(&c, addr("192.0.2.1").get(), NULL);
	EXPECT_EQ(std::vector<qrt_logrec>({{SLT_QCL_Error,
	    "QRT_ipcmp: Illegal IP"}}), qrt_buffered(env.req->qsl));
}

TEST_F(Acl, EndpointClone)
{
	sua_ptr v4 = addr("192.0.2.1", 80), v6 = addr("2001:db8::1", 443);
	// Ten bytes with a zero in the middle: a copy that went by string length would stop after
	// three.
	static const char pre[] = "PRE\0AMBLE";
	const struct qrt_blob preamble = { 0x1234, sizeof pre, pre };
	const struct qrt_blob empty = { 0x1234, 0, pre };
	struct qrt_endpoint ep;

	memset(&ep, 0, sizeof ep);
	ep.magic = QRT_ENDPOINT_MAGIC;
	ep.uds_path = "/run/backend.sock";
	ep.preamble = &empty;
	struct qrt_endpoint *c = QRT_Endpoint_Clone(&ep);
	ASSERT_NE(nullptr, c);
	EXPECT_EQ(QRT_ENDPOINT_MAGIC, c->magic);
	EXPECT_EQ(nullptr, c->ipv4);
	EXPECT_EQ(nullptr, c->ipv6);
	// A preamble of length 0 is left out of the copy, even though its blob pointer is set.
	EXPECT_EQ(nullptr, c->preamble);
	EXPECT_STREQ("/run/backend.sock", c->uds_path);
	EXPECT_NE(ep.uds_path, c->uds_path);
	free(c);

	memset(&ep, 0, sizeof ep);
	ep.magic = QRT_ENDPOINT_MAGIC;
	ep.ipv4 = v4.get();
	ep.ipv6 = v6.get();
	ep.preamble = &preamble;
	c = QRT_Endpoint_Clone(&ep);
	ASSERT_NE(nullptr, c);
	// Everything inside the one allocation.
	const char *b = reinterpret_cast<const char *>(c);
	// End of the expected allocation: the struct, two addresses, the blob header and the ten
	// preamble bytes.
	const char *e = b + sizeof *c + 2 * qsa_suckaddr_len +
	    sizeof(struct qrt_blob) + sizeof pre;
	for (const void *p : { static_cast<const void *>(c->ipv4),
	    static_cast<const void *>(c->ipv6),
	    static_cast<const void *>(c->preamble), c->preamble->blob }) {
		EXPECT_GE(static_cast<const char *>(p), b);
		EXPECT_LT(static_cast<const char *>(p), e);
	}
	EXPECT_EQ(0, QSA_Compare(c->ipv4, v4.get()));
	EXPECT_EQ(0, QSA_Compare(c->ipv6, v6.get()));
	EXPECT_EQ(0x1234u, c->preamble->type);
	ASSERT_EQ(sizeof pre, c->preamble->len);
	EXPECT_EQ(0, memcmp(pre, c->preamble->blob, sizeof pre));
	// The preamble bytes come last and end exactly at the computed size.
	EXPECT_EQ(e, static_cast<const char *>(c->preamble->blob) +
	    sizeof pre);
	EXPECT_EQ(nullptr, c->uds_path);
	// The originals may go: the copy stands alone.
	v4.reset();
	v6.reset();
	EXPECT_TRUE(QSA_Sane(c->ipv4));
	free(c);
}

TEST_F(Acl, FormatProxy)
{
	struct qsb *qsb = QSB_new_auto();

	QRT_Format_Proxy(qsb, 1, addr("192.0.2.1", 1111).get(),
	    addr("198.51.100.2", 80).get(), NULL);
	ASSERT_EQ(0, QSB_finish(qsb));
	EXPECT_STREQ("PROXY TCP4 192.0.2.1 198.51.100.2 1111 80\r\n",
	    QSB_data(qsb));
	QSB_destroy(&qsb);

	qsb = QSB_new_auto();
	QRT_Format_Proxy(qsb, 2, addr("192.0.2.1", 1111).get(),
	    addr("198.51.100.2", 80).get(), NULL);
	ASSERT_EQ(0, QSB_finish(qsb));
	// Version 2 over IPv4 needs a 16-byte header and 12 bytes for two addresses and two ports.
	ASSERT_GE(QSB_len(qsb), 28);
	// Compared by length since the signature contains a zero byte. After its 12 bytes, 0x21 is
	// version 2 with the PROXY command and 0x11 is TCP over IPv4.
	EXPECT_EQ(0, memcmp(QSB_data(qsb),
	    "\r\n\r\n\0\r\nQUIT\n\x21\x11", 14));
	QSB_destroy(&qsb);
}

// Runs the Python reader as a separate process on the test directory and returns what it prints,
// so the counters are seen from outside.
std::string
segment_index(void)
{
	std::string cmd = "python3 '" QUORLAN_SOURCE_DIR
	    "/tests/support/qsm_reader.py' index '" + qsl_test_dir + "'";
	std::string out;
	char buf[512];
	FILE *f = popen(cmd.c_str(), "r");

	if (f == NULL)
		abort();
	while (fgets(buf, sizeof buf, f) != NULL)
		out += buf;
	// Reached after reading to the end of the output, so the script is not cut off while writing;
	// a nonzero exit of the script fails the test here.
	EXPECT_EQ(0, pclose(f));
	return (out);
}

TEST_F(Acl, CounterClusterSeenByTheReader)
{
	struct qrt_ctx c = ctx();

	EXPECT_EQ(std::string::npos, segment_index().find("QSC_cluster"));
	struct qsmw_cluster *qc = QRT_QSM_Cluster_New(&c, 4096);
	ASSERT_NE(nullptr, qc);
	EXPECT_NE(std::string::npos, segment_index().find("QSC_cluster"));
	// Takes the pointer's address and sets the caller's copy to null.
	QRT_QSM_Cluster_Destroy(&c, &qc);
	EXPECT_EQ(nullptr, qc);
	EXPECT_EQ(std::string::npos, segment_index().find("QSC_cluster"));
}

}  // namespace
