// Helpers of the actors that fork programs: the environment is built before
// the fork so that the child only calls execve, a child's set-up failures
// travel as bytes to the parent, which logs them, and no shell ever sees a
// path.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qre.h"
#include "qtc.h"
#include "qtc_child.h"

// Gives actors the pieces they need around starting a program: a private environment array,
// failure notes from a child, file tree helpers and checks on arguments and patterns. The
// functions keep no state between calls. qtc_env_build hands its caller an array of heap strings
// that goes back through qtc_env_free, while qtc_child_note works only in stack memory and the
// caller's buffer.
extern char **environ;

static size_t
qtc_name_len(const char *entry)
{
	const char *eq = strchr(entry, '=');

	return (eq != nullptr ? (size_t)(eq - entry) : strlen(entry));
}

static bool
qtc_env_is(const char *entry, const char *name)
{
	size_t l = strlen(name);

	// Comparing lengths as well keeps "PATH" from matching an entry such as "PATHS=x".
	return (qtc_name_len(entry) == l && !strncmp(entry, name, l));
}

// Copies the entries that no change drops, then adds each change whose name is still absent. With
// PATH already set, a change without overwrite leaves the old entry and is skipped; with overwrite
// the old one is dropped and the new one added. If a name is given two values, the first one added
// stays.
char **
qtc_env_build(const struct qtc_envent *ents, size_t n)
{
	size_t cnt = 0, u, k, i;
	char **envp, *s;
	bool drop, have;

	while (environ != nullptr && environ[cnt] != nullptr)
		cnt++;
	// Room for the worst case: every current entry kept, every change added, and the terminating
	// NULL.
	envp = static_cast<char **>(calloc(cnt + n + 1, sizeof *envp));
	QCHECK_NN(envp);
	k = 0;
	for (u = 0; u < cnt; u++) {
		drop = false;
		for (i = 0; i < n; i++)
			if (qtc_env_is(environ[u], ents[i].name) &&
			    (ents[i].value == nullptr || ents[i].overwrite))
				drop = true;
		if (drop)
			continue;
		envp[k] = strdup(environ[u]);
		QCHECK_NN(envp[k]);
		k++;
	}
	for (i = 0; i < n; i++) {
		if (ents[i].value == nullptr)
			continue;
		have = false;
		for (u = 0; u < k; u++)
			if (qtc_env_is(envp[u], ents[i].name))
				have = true;
		if (have)
			continue;
		QCHECK(asprintf(&s, "%s=%s", ents[i].name,
		    ents[i].value) > 0);
		envp[k++] = s;
	}
	envp[k] = nullptr;
	return (envp);
}

void
qtc_env_free(char ***envpp)
{
	char **envp = *envpp;

	*envpp = nullptr;
	if (envp == nullptr)
		return;
	for (char **e = envp; *e != nullptr; e++)
		free(*e);
	free(envp);
}

void
qtc_child_note(int fd, char *buf, size_t len, size_t *pos, const char *what,
    int err)
{
	char num[16], line[256];
	size_t l = 0, d = 0, wl;
	unsigned v = err < 0 ? 0U : (unsigned)err;

	// Digits come out lowest first, 13 as '3' then '1', and are written back in reverse below.
	do {
		num[d++] = (char)('0' + v % 10);
		v /= 10;
	} while (v > 0 && d < sizeof num);
	wl = strlen(what);
	// Cuts what to 216 bytes, leaving 40 for the fixed 15, at most 10 digits and the newline.
	if (wl > sizeof line - 40)
		wl = sizeof line - 40;
	memcpy(line, what, wl);
	l = wl;
	memcpy(line + l, " failed: errno ", 15);
	l += 15;
	while (d > 0)
		line[l++] = num[--d];
	line[l++] = '\n';
	if (buf == nullptr) {
		(void)!write(fd, line, l);
		return;
	}
	// A note that does not fit is left out whole, so buf never ends in half a line.
	if (*pos + l > len)
		return;
	memcpy(buf + *pos, line, l);
	*pos += l;
}

static int
qtc_remove_one(const char *path, const struct stat *, int flag, struct FTW *)
{
	if (flag == FTW_DP)
		return (rmdir(path));
	return (unlink(path));
}

int
qtc_remove_tree(const char *path)
{
	struct stat st;

	if (lstat(path, &st) != 0)
		return (errno == ENOENT ? 0 : -1);
	// FTW_DEPTH visits a directory after its contents, so rmdir finds it empty; FTW_PHYS reports
	// links themselves, so unlink removes the link and not its target.
	return (nftw(path, qtc_remove_one, 16, FTW_DEPTH | FTW_PHYS));
}

int
qtc_make_dirs(const char *path)
{
	char *p, *s;
	int r = 0;

	p = strdup(path);
	QCHECK_NN(p);
	// Starts past the first character so that a leading slash is not taken as an empty name:
	// "/a/b" makes "/a", then "/a/b".
	for (s = p + 1; r == 0; s++) {
		if (*s != '/' && *s != '\0')
			continue;
		char c = *s;
		*s = '\0';
		if (mkdir(p, 0777) != 0 && errno != EEXIST)
			r = -1;
		*s = c;
		if (c == '\0')
			break;
	}
	free(p);
	return (r);
}

int
qtc_touch(const char *path)
{
	int fd;

	// Without O_TRUNC an existing file keeps its contents.
	fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0)
		return (-1);
	QCHECK_Z(close(fd));
	return (0);
}

void
qtc_need_args(struct qtclog *vl, char *const *av, int n)
{
	for (int u = 1; u <= n; u++)
		if (av[u] == nullptr)
			qtc_fatal(vl, "Missing argument for %s", av[0]);
}

int
qtc_re_holds(const char *op, const char *pattern, const char *text,
    size_t len, char *err, size_t errlen, int *eo)
{
	qre_t *re;
	int m;

	if (strcmp(op, "~") && strcmp(op, "!~"))
		return (-2);
	re = qtc_re_compile(pattern, err, errlen, eo);
	if (re == nullptr)
		return (-1);
	m = QRE_match(re, text, len, 0, nullptr) >= 0;
	QRE_free(&re);
	// Both sides are 0 or 1: for "!~" without a match, 0 == 0 holds and gives 1.
	return (m == !strcmp(op, "~"));
}
