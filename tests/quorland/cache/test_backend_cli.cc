// backend.list and backend.set_health through a CLI server of the test's
// own, as the worker serves them: the table and JSON listings (the JSON
// read by Python's json), flags and arguments, health states and when the
// change time moves.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "qcls.h"

#include "qwcli.h"

#include "director_env.h"

namespace {

struct cli_reply {
	unsigned	status;
	std::string	body;
};

class BackendCli : public DirectorBed {
protected:
	struct QCLS	*cs = nullptr;
	struct cli	*cli = nullptr;
	int		fd[2] = { -1, -1 };
	struct tdir	tfull, tprobed, tplain, tgone;
	QCL_BACKEND	be1 = nullptr, full = nullptr, probed = nullptr;
	QCL_BACKEND	plain = nullptr, gone = nullptr;

	void SetUp() override {
		static volatile unsigned limit = 65536;
		static bool registered;

		DirectorBed::SetUp();
		if (!registered)
			QDI_Init();
		registered = true;
		cs = QCLS_New(NULL);
		QCLS_SetLimit(cs, &limit);
		CLI_AttachKept(cs);
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
		cli = QCLS_AddFd(cs, fd[1], fd[1], NULL, NULL);
		// As the worker's: the manager has checked who may send what,
		// and a refused command does not end the session.
		cli->auth = 255;

		// The program's own director is of a kind with neither list
		// nor healthy.
		be1 = qcl_counts(prog)->be;
		full = add(&td_full, &tfull, "full");
		probed = add(&td_probed, &tprobed, "probed");
		plain = add(&td_plain, &tplain, "plain");
		gone = add(&td_plain, &tgone, "gone");
		QRT_DisableDirector(gone);
		tfull.summary = "2/3\thealthy";
		tfull.jsummary = "[2, 3, \"healthy\"]";
		tfull.details = " detail line";
		tprobed.healthy = 0;
		// Fixed change times, so listings are the same every run.
		be1->qdir->health_changed = 1700000000.;
		full->qdir->health_changed = 1700000001.25;
		probed->qdir->health_changed = 1700000002.5;
		plain->qdir->health_changed = 1700000003.;
		gone->qdir->health_changed = 1700000004.;
	}
	void TearDown() override {
		CLI_AttachKept(NULL);
		QCLS_Destroy(&cs);
		close(fd[0]);
		DirectorBed::TearDown();
	}

	cli_reply run(const std::string &cmd) {
		std::string line = cmd + "\n";
		unsigned st = 0;
		char *p = nullptr;

		QCHECK(write(fd[0], line.data(), line.size()) ==
		    (ssize_t)line.size());
		(void)QCLS_Poll(cs, cli, 1000);
		QCHECK(QCLI_ReadResult(fd[0], &st, &p, 60.0) == 0);
		cli_reply r{ st, p != nullptr ? p : "" };
		free(p);
		return (r);
	}

	// Python's reading of a JSON listing: each director's name and
	// members in order, and whether the head is what it should be.
	std::string py_json(const std::string &body, const std::string &args) {
		std::string path = qsl_test_dir + "/list.json";
		std::ofstream(path) << body;
		std::string cmd = "python3 -c '"
		    "import json, sys\n"
		    "d = json.load(open(sys.argv[1]))\n"
		    "assert len(d) == 4, d\n"
		    "assert d[0] == 3, d[0]\n"
		    "assert d[1] == sys.argv[2].split(), d[1]\n"
		    "assert isinstance(d[2], float), d[2]\n"
		    "for n, v in d[3].items():\n"
		    "  print(n, json.dumps(v))\n"
		    "' " + path + " '" + args + "' 2>&1";
		std::string out;
		char buf[512];
		FILE *f = popen(cmd.c_str(), "r");
		QCHECK_NN(f);
		while (fgets(buf, sizeof buf, f) != NULL)
			out += buf;
		out += "exit " + std::to_string(pclose(f));
		return (out);
	}
};

/*--------------------------------------------------------------------
 * backend.list
 */

// Deleted directors are left out; a kind without list shows "0/0" and its
// health; the list method fills both columns and, with -p, the details.
TEST_F(BackendCli, ListText)
{
	plain->qdir->admin_health = QDI_AH_SICK;
	cli_reply r = run("backend.list");
	EXPECT_EQ(200u, r.status);
	EXPECT_EQ(
	    "Backend name   Admin     Probe   Health    Last change\n"
	    "dp.be1         healthy   0/0     healthy   "
	    "Tue, 14 Nov 2023 22:13:20 GMT\n"
	    "dp.full        probe     2/3     healthy   "
	    "Tue, 14 Nov 2023 22:13:21 GMT\n"
	    "dp.probed      probe     0/0     sick      "
	    "Tue, 14 Nov 2023 22:13:22 GMT\n"
	    "dp.plain       sick      0/0     healthy   "
	    "Tue, 14 Nov 2023 22:13:23 GMT\n", r.body);

	r = run("backend.list -p full");
	EXPECT_EQ(200u, r.status);
	EXPECT_EQ(
	    "Backend name   Admin   Probe   Health    Last change\n"
	    "dp.full        probe   2/3     healthy   "
	    "Tue, 14 Nov 2023 22:13:21 GMT detail line\n", r.body);

	// The probe asked by the listing, not the override.
	EXPECT_EQ(1u, tprobed.n_healthy);
}

TEST_F(BackendCli, ListJson)
{
	plain->qdir->admin_health = QDI_AH_HEALTHY;
	cli_reply r = run("backend.list -j");
	EXPECT_EQ(200u, r.status);
	EXPECT_EQ(
	    "dp.be1 {\"type\": \"fixture\", \"admin_health\": \"healthy\", "
	    "\"probe_message\": [0, 0, \"healthy\"], "
	    "\"last_change\": 1700000000.0}\n"
	    "dp.full {\"type\": \"full\", \"admin_health\": \"probe\", "
	    "\"probe_message\": [2, 3, \"healthy\"], "
	    "\"last_change\": 1700000001.25}\n"
	    "dp.probed {\"type\": \"probed\", \"admin_health\": \"probe\", "
	    "\"probe_message\": [0, 0, \"sick\"], "
	    "\"last_change\": 1700000002.5}\n"
	    "dp.plain {\"type\": \"plain\", \"admin_health\": \"healthy\", "
	    "\"probe_message\": [0, 0, \"healthy\"], "
	    "\"last_change\": 1700000003.0}\n"
	    "exit 0", py_json(r.body, "backend.list -j"));

	// Details only where there is a list method; flags after -j and a
	// pattern.
	r = run("backend.list -j -p *l*");
	EXPECT_EQ(200u, r.status);
	EXPECT_EQ(
	    "dp.full {\"type\": \"full\", \"admin_health\": \"probe\", "
	    "\"probe_message\": [2, 3, \"healthy\"], "
	    "\"probe_details\": {\"details\": \" detail line\"}, "
	    "\"last_change\": 1700000001.25}\n"
	    "dp.plain {\"type\": \"plain\", \"admin_health\": \"healthy\", "
	    "\"probe_message\": [0, 0, \"healthy\"], "
	    "\"last_change\": 1700000003.0}\n"
	    "exit 0", py_json(r.body, "backend.list -j -p *l*"));

	// Nothing found, or only a deleted one: an empty object.
	for (const char *pat : { "none", "gone" }) {
		r = run(std::string("backend.list -j ") + pat);
		EXPECT_EQ(200u, r.status);
		EXPECT_EQ("exit 0", py_json(r.body,
		    std::string("backend.list -j ") + pat));
	}
}

TEST_F(BackendCli, ListFlagsAndArguments)
{
	const std::string plain_only = run("backend.list full").body;
	const std::string with_p = run("backend.list -p full").body;
	ASSERT_NE(plain_only, with_p);

	struct row {
		const char	*cmd;
		unsigned	status;
		std::string	body;
	} rows[] = {
		{ "backend.list -x", 106, "Invalid flag x" },
		{ "backend.list -px full", 106, "Invalid flag x" },
		{ "backend.list -j -q", 106, "Invalid flag q" },
		{ "backend.list full plain", 106, "Too many arguments" },
		{ "backend.list full -p", 106, "Too many arguments" },
		{ "backend.list -j full plain", 106, "Too many arguments" },
		// p toggles; a bare "-" sets nothing.
		{ "backend.list -pp full", 200, plain_only },
		{ "backend.list -p -p", 200, run("backend.list").body },
		{ "backend.list - full", 200, plain_only },
		{ "backend.list -p full", 200, with_p },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.cmd);
		cli_reply got = run(r.cmd);
		EXPECT_EQ(r.status, got.status);
		EXPECT_EQ(r.body, got.body);
	}

	// j in any flag argument gives JSON.
	cli_reply r = run("backend.list -pj full");
	EXPECT_EQ(200u, r.status);
	EXPECT_NE(std::string::npos, r.body.find("\"probe_details\""));
}

/*--------------------------------------------------------------------
 * backend.set_health
 */

TEST_F(BackendCli, SetHealthStates)
{
	struct row {
		const char			*cmd;
		unsigned			status;
		const char			*body;
		const struct qdi_ahealth	*full_after;
	} rows[] = {
		{ "backend.set_health full HEALTHY", 200, "", QDI_AH_HEALTHY },
		{ "backend.set_health full Sick", 200, "", QDI_AH_SICK },
		{ "backend.set_health full deleted", 106,
		    "Invalid state deleted", QDI_AH_SICK },
		{ "backend.set_health full maybe", 106, "Invalid state maybe",
		    QDI_AH_SICK },
		{ "backend.set_health nothing sick", 106,
		    "No Backends matches", QDI_AH_SICK },
		// Found, though nothing changes.
		{ "backend.set_health gone healthy", 200, "", QDI_AH_SICK },
		{ "backend.set_health dp.f* auto", 200, "", QDI_AH_AUTO },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.cmd);
		cli_reply got = run(r.cmd);
		EXPECT_EQ(r.status, got.status);
		EXPECT_EQ(r.body, got.body);
		EXPECT_EQ(r.full_after, full->qdir->admin_health);
		EXPECT_EQ(QDI_AH_DELETED, gone->qdir->admin_health);
	}
	EXPECT_EQ(1700000004., gone->qdir->health_changed);

	// Too few or too many words never reach the command.
	EXPECT_EQ(104u, run("backend.set_health full").status);
	EXPECT_EQ(105u, run("backend.set_health full sick x").status);
}

// The override answers for the probe until set back to auto; only a
// change of state moves the change time.
TEST_F(BackendCli, SetHealthOverridesTheProbe)
{
	tprobed.healthy = 1;
	qtim_real before = QTIM_real();
	ASSERT_EQ(200u, run("backend.set_health * sick").status);
	for (QCL_BACKEND d : { be1, full, probed, plain }) {
		SCOPED_TRACE(d->qcl_name);
		EXPECT_EQ(QDI_AH_SICK, d->qdir->admin_health);
		EXPECT_LE(before, d->qdir->health_changed);
		EXPECT_EQ(0u, QRT_Healthy(NULL, d, NULL));
	}
	EXPECT_EQ(0u, tprobed.n_healthy);

	probed->qdir->health_changed = 5.;
	ASSERT_EQ(200u, run("backend.set_health probed sick").status);
	EXPECT_EQ(5., probed->qdir->health_changed);

	ASSERT_EQ(200u, run("backend.set_health probed auto").status);
	EXPECT_LE(before, probed->qdir->health_changed);
	EXPECT_EQ(1u, QRT_Healthy(NULL, probed, NULL));
	EXPECT_EQ(1u, tprobed.n_healthy);
	EXPECT_STREQ("probe", QDI_Ahealth(probed));
}

// Fetch threads ask for health and raise change times while the CLI thread
// overrides and lists: none of them takes a lock. Two threads raising the
// same director's time lose neither's highest value.
TEST_F(BackendCli, HealthReadWhileTheOperatorSetsIt)
{
	const unsigned rounds = 2000;
	std::atomic<unsigned> ready{0};

	auto fetcher = [&](unsigned parity) {
		ready++;
		while (ready.load() < 3)
			std::this_thread::yield();
		for (unsigned u = 0; u < rounds; u++) {
			(void)QRT_Healthy(NULL, full, NULL);
			(void)QDI_Ahealth(full);
			QRT_SetChanged(plain, 2e9 + 2 * u + parity);
		}
	};
	std::thread even(fetcher, 0), odd(fetcher, 1);
	ready++;
	for (unsigned u = 0; u < 20; u++) {
		EXPECT_EQ(200u, run(u % 2 ? "backend.set_health full auto" :
		    "backend.set_health full sick").status);
		EXPECT_EQ(200u, run("backend.list -j").status);
		EXPECT_EQ(200u, run("backend.list").status);
	}
	even.join();
	odd.join();
	EXPECT_EQ(2e9 + 2 * rounds - 1, plain->qdir->health_changed);
	EXPECT_EQ(QDI_AH_AUTO, full->qdir->admin_health);
}

} // namespace
