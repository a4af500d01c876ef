/* The example module: one of each thing a module can offer, small enough
 * that tests can say exactly what each call returns. */
#include <stdlib.h>
#include <string.h>

#include "qmod_example_if.h"

/* Set by qmod_obj__init and cleared by qmod_obj__fini; the object's methods refuse an instance
   that does not carry it. */
#define EXAMPLE_OBJ_MAGIC	0x6d0a3e51U

struct qmod_example_obj {
	unsigned		magic;
	const char		*greeting;
};

/* Events this module saw, by kind; the program reads them back. */
static QCL_INT example_events[4];

/* Counts the event and returns 0 for any kind, counted or not. */
int
qmod_example_event(const struct qrt_ctx *ctx, struct qmod_priv *priv,
    enum qcl_event_e ev)
{
	(void)ctx;
	(void)priv;
	/* The cast turns a negative kind into a large number, so one comparison guards both ends of
	   the array. */
	if ((unsigned)ev < 4)
		example_events[ev]++;
	return (0);
}

QCL_INT
qmod_events(const struct qrt_ctx *ctx, QCL_ENUM which)
{
	(void)ctx;
	if (which == qmod_enum_LOAD)
		return (example_events[QCL_EVENT_LOAD]);
	if (which == qmod_enum_WARM)
		return (example_events[QCL_EVENT_WARM]);
	if (which == qmod_enum_COLD)
		return (example_events[QCL_EVENT_COLD]);
	if (which == qmod_enum_DISCARD)
		return (example_events[QCL_EVENT_DISCARD]);
	return (-1);
}

QCL_STRING
qmod_hello(const struct qrt_ctx *ctx, QCL_STRING who)
{
	(void)ctx;
	return (who);
}

/* Returns second only if n was given as 2 and second was given too; n of 3, or 2 without a second,
   yields first. */
QCL_STRING
qmod_pick(const struct qrt_ctx *ctx, struct arg_example_pick *a)
{
	(void)ctx;
	if (a->valid_n && a->n == 2 && a->valid_second)
		return (a->second);
	return (a->first);
}

/* Counts the calls of one task in its slot, and those of the program in
 * the program's. */
QCL_INT
qmod_task_count(const struct qrt_ctx *ctx, struct qmod_priv *task,
    struct qmod_priv *qcl)
{
	(void)ctx;
	/* Leaves before either counter changes, so a call without a task slot is not counted for the
	   program. */
	if (task == NULL)
		return (-1);
	/* len serves as a plain counter here, not as the length of any data. */
	task->len++;
	qcl->len++;
	return ((QCL_INT)task->len);
}

QCL_BOOL
qmod_client_only(const struct qrt_ctx *ctx)
{
	(void)ctx;
	return (1);
}

QCL_BOOL
qmod_fail(const struct qrt_ctx *ctx, QCL_STRING why)
{
	/* The text goes in as an argument, not as the format, so percent signs in it stay literal. */
	QRT_fail(ctx, "example.fail: %s", why != NULL ? why : "(null)");
	return (0);
}

void
qmod_obj__init(const struct qrt_ctx *ctx, struct qmod_example_obj **op,
    const char *name, QCL_STRING greeting)
{
	struct qmod_example_obj *o;

	(void)name;
	/* An occupied slot is refused, since overwriting it would lose the instance it holds. */
	if (op == NULL || *op != NULL) {
		QRT_fail(ctx, "example.obj: bad instance slot");
		return;
	}
	o = calloc(1, sizeof *o);
	if (o == NULL) {
		QRT_fail(ctx, "example.obj: out of memory");
		return;
	}
	o->magic = EXAMPLE_OBJ_MAGIC;
	/* Only the pointer is kept, so the string has to outlive the object. */
	o->greeting = greeting;
	*op = o;
}

/* Clears the slot, which makes a second call do nothing. The greeting is not freed, as the object
   does not own it. */
void
qmod_obj__fini(struct qmod_example_obj **op)
{
	struct qmod_example_obj *o;

	if (op == NULL || *op == NULL)
		return;
	o = *op;
	*op = NULL;
	o->magic = 0;
	free(o);
}

QCL_STRING
qmod_obj_greeting(const struct qrt_ctx *ctx, struct qmod_example_obj *o)
{
	if (o == NULL || o->magic != EXAMPLE_OBJ_MAGIC) {
		QRT_fail(ctx, "example.obj: not an instance");
		return (NULL);
	}
	return (o->greeting);
}

/* The count lives in the task's slot, not in the object, which is only checked. */
QCL_INT
qmod_obj_calls(const struct qrt_ctx *ctx, struct qmod_example_obj *o,
    struct qmod_priv *task)
{
	if (o == NULL || o->magic != EXAMPLE_OBJ_MAGIC) {
		QRT_fail(ctx, "example.obj: not an instance");
		return (0);
	}
	task->len++;
	return ((QCL_INT)task->len);
}
