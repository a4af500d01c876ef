// Instance names: the working directory that belongs to a "-n" name.
#include <cstdlib>
#include <cstring>

#include "qas.h"
#include "qin.h"
#include "qsb.h"

char *
QIN_n_Arg(const char *name)
{
	struct qsb *sb;
	char *p;

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	if (name == NULL || *name == '\0') {
		QSB_cat(sb, "/var/run");
		QSB_cat(sb, "/quorland");
	} else if (*name == '/') {
		QSB_cat(sb, name);
	} else {
		QSB_cat(sb, "/var/run");
		QSB_cat(sb, "/");
		QSB_cat(sb, name);
	}
	QCHECK_Z(QSB_finish(sb));
	p = strdup(QSB_data(sb));
	QSB_destroy(&sb);
	return (p);
}
