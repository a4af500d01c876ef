// Commands of QTC that belong to no actor: the title, shell, filewrite,
// setenv, delay, include and feature.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qfil.h"
#include "qnum.h"
#include "qre.h"
#include "qsa.h"
#include "qss.h"
#include "qtc.h"
#include "qtcp.h"
#include "qtim.h"
#include "qus.h"

// Runs script commands that act on the test itself or its surroundings and keep no object between
// calls. The commands take the word vector av, with their own name in av[0], and return at once
// when av is null, the call that cmd_process answers by tearing its processes down. Bad usage and
// unmet expectations end in qtc_fatal or a QCHECK, while cmd_feature turns an unmet requirement
// into a skip by setting qtc_stop. It looks words up in the features table, whose probes either
// try the system or return a constant of this build.
static void
cmd_title(const char *word, char *const *av)
{
	QCHECK(!strcmp(av[0], word));
	QCHECK_NN(av[1]);
	QCHECK(av[2] == nullptr);
	qtc_log(vltop, 1, "QTEST %s", av[1]);
}

void
cmd_quorlantest(char *const *av, void *priv, struct qtclog *vl)
{
	(void)priv;
	(void)vl;
	if (av != nullptr)
		cmd_title("quorlantest", av);
}

void
cmd_qtest(char *const *av, void *priv, struct qtclog *vl)
{
	(void)priv;
	(void)vl;
	if (av != nullptr)
		cmd_title("qtest", av);
}

/* shell --------------------------------------------------------------*/

void
cmd_shell(char *const *av, void *priv, struct qtclog *vl)
{
	const char *expect = nullptr, *match = nullptr;
	int err = 0, exit_expect = 0, r, erroffset;
	struct qsb *cmd, *out;
	char etxt[256];
	qre_t *re = nullptr;
	char buf[4096];
	size_t n;
	FILE *fp;

	(void)priv;
	if (av == nullptr)
		return;
	for (av++; *av != nullptr; av++) {
		if (!strcmp(*av, "-err")) {
			err = 1;
		} else if (!strcmp(*av, "-exit")) {
			qtc_need_args(vl, av, 1);
			exit_expect = atoi(*++av);
		} else if (!strcmp(*av, "-expect")) {
			// The two checks mirror each other, so the pair is refused in whichever order the
			// options come.
			if (match != nullptr)
				qtc_fatal(vl, "Cannot use -expect with -match");
			qtc_need_args(vl, av, 1);
			expect = *++av;
		} else if (!strcmp(*av, "-match")) {
			if (expect != nullptr)
				qtc_fatal(vl, "Cannot use -match with -expect");
			qtc_need_args(vl, av, 1);
			match = *++av;
		} else {
			// The first word that is no option ends the loop and is the command line.
			break;
		}
	}
	QCHECK_NN(*av);

	if (match != nullptr) {
		// Compiled before the command runs, so a bad pattern fails the test before the command has
		// had any effect.
		re = qtc_re_compile(match, etxt, sizeof etxt, &erroffset);
		if (re == nullptr)
			qtc_fatal(vl, "shell_match invalid regexp (\"%s\" at %d)",
			    etxt, erroffset);
	}

	cmd = QSB_new_auto();
	QCHECK_NN(cmd);
	// Freed however the checks below end the thread.
	qtc_qsb_holder h{ QSB_new_auto() };
	out = h.qsb;
	QCHECK_NN(out);
	// popen captures standard output only, so the shell first points its own standard error there;
	// the output of "echo a; echo b >&2" is then both lines.
	QSB_printf(cmd, "exec 2>&1 ; %s", *av);
	QCHECK_Z(QSB_finish(cmd));
	qtc_dump(vl, 4, "shell_cmd", QSB_data(cmd), -1);
	fp = popen(QSB_data(cmd), "r");
	if (fp == nullptr)
		qtc_fatal(vl, "popen fails: %s", strerror(errno));
	while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
		QSB_bcat(out, buf, (ssize_t)n);
	// pclose waits for the shell and returns its wait status, which the W macros below take apart.
	r = pclose(fp);
	QCHECK_Z(QSB_finish(out));
	QSB_destroy(&cmd);
	qtc_dump(vl, 4, "shell_out", QSB_data(out), (int)QSB_len(out));
	qtc_log(vl, 4, "shell_status = 0x%04x", WEXITSTATUS(r));
	if (WIFSIGNALED(r))
		qtc_log(vl, 4, "shell_signal = %d", WTERMSIG(r));

	// With -err, death by a signal counts as failure just like a nonzero exit, and the value given
	// to -exit is not looked at.
	if (err) {
		if (WIFEXITED(r) && WEXITSTATUS(r) == 0)
			qtc_fatal(vl, "shell did not fail as expected");
	} else if (WEXITSTATUS(r) != exit_expect) {
		qtc_fatal(vl, "shell_exit not as expected: "
		    "got 0x%04x wanted 0x%04x", WEXITSTATUS(r), exit_expect);
	}

	if (expect != nullptr) {
		// A plain substring search over the whole output; line breaks and regexp characters in the
		// expected text stand for themselves.
		if (strstr(QSB_data(out), expect) == nullptr)
			qtc_fatal(vl, "shell_expect not found: (\"%s\")", expect);
		qtc_log(vl, 4, "shell_expect found");
	} else if (match != nullptr) {
		if (QRE_match(re, QSB_data(out), (size_t)QSB_len(out), 0,
		    nullptr) < 0)
			qtc_fatal(vl, "shell_match failed: (\"%s\")", match);
		qtc_log(vl, 4, "shell_match succeeded");
		QRE_free(&re);
	}
}

/* filewrite, setenv, delay, include ----------------------------------*/

void
cmd_filewrite(char *const *av, void *priv, struct qtclog *vl)
{
	const char *mode = "w";
	FILE *fp;

	(void)priv;
	if (av == nullptr)
		return;
	if (av[1] != nullptr && !strcmp(av[1], "-a")) {
		mode = "a";
		// Dropping one word puts the file name in av[1] for both forms of the command.
		av++;
	}
	if (av[1] == nullptr)
		qtc_fatal(vl, "Need filename");
	fp = fopen(av[1], mode);
	if (fp == nullptr)
		qtc_fatal(vl, "Cannot open %s: %s", av[1], strerror(errno));
	// The words are written back to back with no separator or final newline: "a" "b" gives the two
	// bytes ab. With no words at all, mode "w" still leaves an empty file.
	for (av += 2; *av != nullptr; av++)
		QCHECK(fputs(*av, fp) >= 0);
	// stdio buffers the text, so a full disk may show only when fclose flushes it.
	QCHECK_Z(fclose(fp));
}

void
cmd_setenv(char *const *av, void *priv, struct qtclog *vl)
{
	int force = 1;

	(void)priv;
	if (av == nullptr)
		return;
	QCHECK_NN(av[1]);
	if (!strcmp(av[1], "-ifunset")) {
		// With overwrite 0, setenv leaves a variable that already exists alone and still reports
		// success.
		force = 0;
		av++;
		QCHECK_NN(av[1]);
	}
	QCHECK_NN(av[2]);
	if (av[3] != nullptr)
		qtc_fatal(vl, "CMD setenv: Unexpected argument '%s'", av[3]);
	if (setenv(av[1], av[2], force))
		qtc_log(vl, 0, "CMD setenv %s=\"%s\" failed: %s",
		    av[1], av[2], strerror(errno));
}

void
cmd_delay(char *const *av, void *priv, struct qtclog *vl)
{
	double f;

	(void)priv;
	if (av == nullptr)
		return;
	QCHECK_NN(av[1]);
	QCHECK(av[2] == nullptr);
	f = QNUM(av[1]);
	// QNUM signals a malformed number with NaN, which compares unequal to everything and so needs
	// isnan.
	if (std::isnan(f))
		qtc_fatal(vl, "Syntax error in number (%s)", av[1]);
	qtc_log(vl, 3, "delaying %g second(s)", f);
	QTIM_sleep(f);
}

void
cmd_include(char *const *av, void *priv, struct qtclog *vl)
{
	char *spec;

	if (av == nullptr)
		return;
	if (av[1] == nullptr)
		qtc_fatal(vl, "CMD include: At least 1 argument required");
	for (av++; *av != nullptr; av++) {
		spec = QFIL_readfile(nullptr, *av, nullptr);
		if (spec == nullptr)
			qtc_fatal(vl, "CMD include: Unable to read file '%s' (%s)",
			    *av, strerror(errno));
		qtc_log(vl, 2, "Begin include '%s'", *av);
		// The file's commands run here, with the same log and priv as the include itself, before
		// the next file is read; the text must therefore live until this returns.
		parse_string(vl, priv, spec);
		qtc_log(vl, 2, "End include '%s'", *av);
		free(spec);
	}
}

/* feature ------------------------------------------------------------*/

// Under our control only where an operator maps it: a reserved test name
// that resolves nowhere else, so the probe never passes by accident.
#define FEATURE_DNS_NAME	"dns-probe.quorlan.test"

static int
probe_bind(const char *host)
{
	struct suckaddr *sua;
	int fd;

	// Port 0 lets the kernel pick a free port, so the probe cannot collide with a server already
	// listening on a fixed one.
	sua = QSS_ResolveOne(nullptr, host, "0", AF_UNSPEC, SOCK_STREAM,
	    AI_PASSIVE);
	if (sua == nullptr)
		return (0);
	fd = QTCP_bind(sua, nullptr);
	free(sua);
	if (fd < 0)
		return (0);
	QCHECK_Z(close(fd));
	return (1);
}

static int
feature_ipv4(void)
{
	return (probe_bind("127.0.0.1"));
}

static int
feature_ipv6(void)
{
	return (probe_bind("[::1]"));
}

static int
feature_64bit(void)
{
	return (sizeof(void *) == 8);
}

static int
feature_disable_aslr(void)
{
	// The argument 0xffffffff asks for the current persona without changing it.
	int p = personality(0xffffffff);

	if (p == -1)
		return (0);
	// The flag is added to the persona just read, so the other bits survive. This probe also acts:
	// the setting stays on this process and is inherited by the children it starts later, whose
	// address layout is then fixed.
	return (personality((unsigned long)p | ADDR_NO_RANDOMIZE) != -1);
}

static int
feature_dns(void)
{
	struct suckaddr *sua;
	char abuf[64];

	// Three things must hold: the name has an IPv4 address, it is exactly the one compared below,
	// and the name has no IPv6 address.
	sua = QSS_ResolveOne(nullptr, FEATURE_DNS_NAME, "0", AF_INET,
	    SOCK_STREAM, 0);
	if (sua == nullptr)
		return (0);
	QTCP_name(sua, abuf, sizeof abuf, nullptr, 0);
	free(sua);
	if (strcmp(abuf, "192.0.2.255"))
		return (0);
	sua = QSS_ResolveOne(nullptr, FEATURE_DNS_NAME, "0", AF_INET6,
	    SOCK_STREAM, 0);
	free(sua);
	return (sua == nullptr);
}

static int
feature_topbuild(void)
{
	return (iflg);
}

static int
feature_root(void)
{
	return (geteuid() == 0);
}

static int
feature_user_quorlan(void)
{
	return (getpwnam("quorlan") != nullptr);
}

static int
feature_user_qcache(void)
{
	return (getpwnam("qcache") != nullptr);
}

static int
feature_group_quorlan(void)
{
	return (getgrnam("quorlan") != nullptr);
}

static int
uds_bind_cb(void *priv, const struct sockaddr_un *uds)
{
	int fd;

	(void)priv;
	fd = QUS_bind(uds, nullptr);
	if (fd < 0)
		return (-1);
	QCHECK_Z(close(fd));
	// This 1 is the value that feature_abstract_uds looks for in the result of QUS_resolver.
	return (1);
}

static int
feature_abstract_uds(void)
{
	const char *err;

	return (QUS_resolver("@qtc.feature.abstract_uds", uds_bind_cb,
	    nullptr, &err) == 1);
}

// Properties of this build, from the CMake options.
#define BUILT(name, def)						\
	static int feature_##name(void) { return (def); }
#ifdef QTC_BUILT_ASAN
// Each use defines a function named feature_ plus the word, which is the name that the F macro of
// the table below refers to.
BUILT(asan, 1)
#else
BUILT(asan, 0)
#endif
#ifdef QTC_BUILT_TSAN
BUILT(tsan, 1)
#else
BUILT(tsan, 0)
#endif
#ifdef QTC_BUILT_UBSAN
BUILT(ubsan, 1)
#else
BUILT(ubsan, 0)
#endif
#ifdef QTC_BUILT_SANITIZER
BUILT(sanitizer, 1)
#else
BUILT(sanitizer, 0)
#endif
#ifdef QUORLAN_WS_EMU
BUILT(workspace_emulator, 1)
#else
BUILT(workspace_emulator, 0)
#endif
// No build option gives these yet.
BUILT(persistent_storage, 0)
BUILT(coverage, 0)
BUILT(msan, 0)
#undef BUILT

static const struct feature {
	// The word used in scripts. F makes it from the same token as the function name, so a new
	// feature needs a feature_ function and one F line; the null name ends the search.
	const char	*name;
	int		(*probe)(void);
} features[] = {
#define F(n) { #n, feature_##n },
	F(ipv4)
	F(ipv6)
	F(64bit)
	F(disable_aslr)
	F(dns)
	F(topbuild)
	F(root)
	F(user_quorlan)
	F(user_qcache)
	F(group_quorlan)
	F(persistent_storage)
	F(coverage)
	F(asan)
	F(msan)
	F(tsan)
	F(ubsan)
	F(sanitizer)
	F(workspace_emulator)
	F(abstract_uds)
#undef F
	{ nullptr, nullptr }
};

void
cmd_feature(char *const *av, void *priv, struct qtclog *vl)
{
	const struct feature *f;
	const char *feat;
	int neg, good, r;

	(void)priv;
	if (av == nullptr)
		return;
	// The words form a conjunction: the first one that does not hold marks the test as skipped and
	// returns, and the words after it are neither probed nor run.
	for (av++; *av != nullptr; av++) {
		feat = *av;
		neg = 0;
		if (*feat == '!') {
			neg = 1;
			feat++;
		}
		if (!strcmp(feat, "cmd")) {
			// The word cmd takes the following word as its command line, so the loop steps over
			// two words.
			av++;
			if (*av == nullptr)
				qtc_fatal(vl, "Missing the command-line");
			r = system(*av);
			// A system() failure of -1 does not decode as a normal exit, so it counts as not good,
			// as does death by a signal.
			good = WIFEXITED(r) && WEXITSTATUS(r) == 0;
		} else if (!strcmp(feat, "ignore_unknown_macro")) {
			// This word is a switch rather than a question: it sets the global flag and always
			// holds.
			ign_unknown_macro = 1;
			good = 1;
		} else {
			for (f = features; f->name != nullptr; f++)
				if (!strcmp(f->name, feat))
					break;
			if (f->name == nullptr)
				qtc_fatal(vl, "FAIL test, unknown feature: %s",
				    feat);
			good = f->probe();
		}
		// Run as root, "root" gives good 1 against !neg 1 and goes on, while "!root" gives 1
		// against 0 and skips the test.
		if (good == !neg)
			continue;
		qtc_stop = 2;
		if (neg)
			qtc_log(vl, 1,
			    "SKIPPING test, conflicting feature: %s", feat);
		else
			qtc_log(vl, 1, "SKIPPING test, lacking feature: %s",
			    feat);
		return;
	}
}
