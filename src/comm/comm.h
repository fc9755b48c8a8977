// Everything of the output layer in one include.
#pragma once

#include "comm/consumer.h"
#include "comm/interact.h"
#include "comm/output.h"
#include "comm/progress.h"
