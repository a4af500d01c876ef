// The critbit back-end's cleaner, one pass at a time: what its thread runs
// between two sleeps, callable directly where no thread runs it.
#pragma once

struct worker;

// Frees what retired at least one pass ago and retires what was removed
// from the tree since the last pass.
void hcb_clean_pass(struct worker *wrk);

// Set before the back-end starts: no cleaner thread is started, passes run
// only when called.
extern int hcb_no_cleaner_thread;
