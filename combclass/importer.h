#pragma once
// The model lines that combmine expands: one per (support vector, binary
// problem) with a non-zero coefficient, "PROBLEM WEIGHT ITEM...", the weight
// being the coefficient times the kernel's scale, written with 17 significant
// digits so that it reads back as the same double, the items the vector's
// feature indices in ascending order.

#include <cstdio>

#include "svm_model.h"

// 0, or -1 when a write fails.
int write_combmine_model(const SvmModel& model, std::FILE* out);
