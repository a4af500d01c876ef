/* A tiny extension for the -E tests: once a worker has loaded it with global
 * symbols, its greeting is found by name anywhere in the process. */

const char *qext_hello_greeting(void);

const char *
qext_hello_greeting(void)
{
	return ("Hello from an extension");
}
