// Everything of the output layer in one include.
//
// Thread safety: the output layer is process-wide and every function of it
// may be called from any thread (each line goes out whole); Configure runs
// before the threads that output start; comm/testing.h only while no other
// thread outputs.
#pragma once

#include "comm/consumer.h"
#include "comm/interact.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "comm/table.h"
