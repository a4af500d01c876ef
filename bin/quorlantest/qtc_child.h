/* What the actors for programs and peers share: an environment built before
 * the fork, reports a child writes between fork and exec, directories made
 * and removed without a shell, option arguments and "~"/"!~" matches. */
#ifndef QTC_CHILD_H
#define QTC_CHILD_H

#include <cstddef>

/* One change to the environment: value NULL removes name; otherwise name is
 * set to value, replacing a variable already set only with overwrite. */
struct qtc_envent {
	const char	*name;
	const char	*value;
	int		overwrite;
};

/* A NULL-terminated copy of the current environment with the changes
 * applied, for execve; free it with qtc_env_free. */
char **qtc_env_build(const struct qtc_envent *ents, size_t n);
void qtc_env_free(char ***envpp);

/* Between fork and exec: appends "what failed: errno N\n" to buf (size
 * len, used *pos bytes), or writes it to fd when buf is NULL. Only
 * async-signal-safe calls. */
void qtc_child_note(int fd, char *buf, size_t len, size_t *pos,
    const char *what, int err);

/* Removes path and everything below it, never following a symbolic link;
 * 0, or -1 with errno. A missing path is no error. */
int qtc_remove_tree(const char *path);

/* Makes the directory path and its missing parents (mode 0777 less the
 * umask); 0, or -1 with errno. */
int qtc_make_dirs(const char *path);

/* Creates path empty when missing (as touch does); 0, or -1 with errno. */
int qtc_touch(const char *path);

struct qtclog;


/* Whether text (len bytes) matches pattern as op ("~" must match, "!~"
 * must not) wants: 1 when it holds, 0 when not; -1 with the engine's error
 * text in err and the offset in *eo when the pattern is bad, or -2 for an
 * unknown op. */
int qtc_re_holds(const char *op, const char *pattern, const char *text,
    size_t len, char *err, size_t errlen, int *eo);

#endif /* QTC_CHILD_H */
